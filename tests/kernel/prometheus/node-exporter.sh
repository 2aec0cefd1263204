# node_exporter's textfile collector reads what contrib's collector script
# writes (as its timer runs it), and the guest scrapes node_exporter over its
# loopback:
#   a worn block of mtd4 shows as nand_blocks_to_refresh 1, an uncorrectable
#   page of mtd9 as nand_uncorrectable_pages 1, with node_textfile_scrape_error 0;
#   the counters are the kernel's after the scan (ECCGETSTATS);
#   the sizes and ECC facts are sysfs's;
#   a partition a writer holds is nand_scan_ok 0 and the file still scrapes;
#   the Mender inventory script tells the same facts.
kernel_only || return 0
P=/suite/prom
TEXTFILES=/var/lib/prometheus/node-exporter
mkdir -p "$TEXTFILES"
chip
pattern 90 $((3 * BLOCK)) kernel.img
nt write mtd4 kernel.img
on_flash "$MTDKIT" fill /dev/mtd9 91 $((2 * BLOCK))
flip mtd4 $((PPB + 2)) "$FLIP_COR" 0
flip mtd9 $((PPB + 5)) "$FLIP_UNC" 0

collect() {
    echo "\$ nandtool-metrics" >>"$R/console"
    NANDTOOL=$NANDTOOL NANDTOOL_TEXTFILE_DIR=$TEXTFILES sh "$P/nandtool-metrics" >>"$R/console" 2>&1
    NT_STATUS=$?
    echo "exit $NT_STATUS" >>"$R/console"
    cp "$TEXTFILES/nandtool.prom" "$R/nandtool.prom.$1" 2>/dev/null
}
scrape() { wget -q -O "$R/scrape.$1" http://127.0.0.1:9100/metrics; }
# sample FILE NAME DEVICE: the value of NAME for device="DEVICE".
sample() {
    awk -v n="$2" -v d="device=\"$3\"" 'index($0, n "{") == 1 && index($0, d) { print $NF; exit }' "$1"
}
# The same number: node_exporter writes large values in exponent form.
sample_is() {
    local v
    v=$(sample "$1" "$2" "$3")
    [ -n "$v" ] && awk -v a="$v" -v b="$4" 'BEGIN { exit !(a + 0 == b + 0) }' ||
        { echo "$2{$3} in $1: '$v', expected '$4'"; return 1; }
}
scrape_ok() {
    grep -qx 'node_textfile_scrape_error 0' "$1" || { grep '^node_textfile' "$1"; return 1; }
}

collect first
check "the collector script ends with status 0 over a worn block" status_is 0
check "... leaving only the textfile" [ "$(ls -A "$TEXTFILES")" = nandtool.prom ]

ifconfig lo 127.0.0.1 up || ip link set lo up
"$P/node_exporter" --web.listen-address=127.0.0.1:9100 --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$TEXTFILES" >"$R/node_exporter.log" 2>&1 &
exporter=$!
tries=0
until scrape first; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || break
    sleep 0.1
done
check "node_exporter answers on the loopback" [ -s "$R/scrape.first" ]
check "node_exporter read the file: node_textfile_scrape_error 0" scrape_ok "$R/scrape.first"
check "the worn block: nand_blocks_to_refresh of mtd4 is 1" sample_is "$R/scrape.first" nand_blocks_to_refresh mtd4 1
check "mtd5 has none" sample_is "$R/scrape.first" nand_blocks_to_refresh mtd5 0
check "mtd4's worst step needed $FLIP_COR" sample_is "$R/scrape.first" nand_max_bitflips mtd4 "$FLIP_COR"
check "the uncorrectable page of mtd9" sample_is "$R/scrape.first" nand_uncorrectable_pages mtd9 1
all_scanned() {
    local n=0
    while [ $n -le 9 ]; do sample_is "$R/scrape.first" nand_scan_ok mtd$n 1 || return 1; n=$((n + 1)); done
}
check "every partition scanned" all_scanned
eccstats_agree() {
    local n c f
    for n in 4 9; do
        set -- $("$MTDKIT" eccstats /dev/mtd$n | awk '{ print $2, $4 }')
        sample_is "$R/nandtool.prom.first" nand_ecc_corrected_total mtd$n "$1" || return 1
        sample_is "$R/nandtool.prom.first" nand_ecc_failed_total mtd$n "$2" || return 1
    done
    [ "$(sample "$R/nandtool.prom.first" nand_ecc_failed_total mtd9)" -ge 1 ] || { echo "no failure counted on mtd9"; return 1; }
}
check "the ECC counters are ECCGETSTATS's after the scan" eccstats_agree
sysfs_agrees() {
    local n
    for n in 0 3 4 9; do
        sample_is "$R/scrape.first" nand_size_bytes mtd$n "$(cat /sys/class/mtd/mtd$n/size)" || return 1
        sample_is "$R/scrape.first" nand_ecc_strength_bits mtd$n "$(cat /sys/class/mtd/mtd$n/ecc_strength)" || return 1
        sample_is "$R/scrape.first" nand_bitflip_threshold mtd$n "$(cat /sys/class/mtd/mtd$n/bitflip_threshold)" || return 1
        grep -qF "device=\"mtd$n\",name=\"$(cat /sys/class/mtd/mtd$n/name)\"" "$R/scrape.first" || { echo "no name label for mtd$n"; return 1; }
    done
}
check "sizes, ECC facts and names are sysfs's" sysfs_agrees

# An update holds mtd5: the file is still whole and scrapes, mtd5 not scanned.
mkfifo hold
"$MTDKIT" lock /dev/mtd5 sh -c ': >held; read x <hold' &
holder=$!
tries=0
while [ ! -e held ] && [ $tries -lt 250 ]; do usleep 20000; tries=$((tries + 1)); done
check "mtd5 is held" [ -e held ]
collect busy
check "the collector script ends with status 0 while mtd5 is busy" status_is 0
scrape busy
check "node_textfile_scrape_error 0 with a busy partition" scrape_ok "$R/scrape.busy"
check "mtd5: nand_scan_ok 0" sample_is "$R/scrape.busy" nand_scan_ok mtd5 0
check "mtd6 is still scanned" sample_is "$R/scrape.busy" nand_scan_ok mtd6 1
check "mtd4 still wears" sample_is "$R/scrape.busy" nand_blocks_to_refresh mtd4 1

# The Mender inventory, with mtd5 still held.
NANDTOOL=$NANDTOOL sh "$P/mender-inventory-nand" >"$R/inventory" 2>&1
inventory_has() { grep -qx "$1" "$R/inventory" || { cat "$R/inventory"; return 1; }; }
check "inventory: nand_status=attention" inventory_has nand_status=attention
check "inventory: nand_blocks_to_refresh=1" inventory_has nand_blocks_to_refresh=1
check "inventory: nand_uncorrectable_pages=1" inventory_has nand_uncorrectable_pages=1
check "inventory: nand_unscanned=mtd5" inventory_has nand_unscanned=mtd5
echo go >hold &
wait "$holder" 2>/dev/null

# info tells the same facts.
nt info
check "info: mtd4 needs a refresh, status 1" status_is 1
check "info: the worn block" console_has "mtd4 refresh $(hex "$BLOCK") bitflips $FLIP_COR"
kill "$exporter" 2>/dev/null
wait "$exporter" 2>/dev/null
return 0
