# nandsim's random bit flips (bitflips=1: one read in 1024 of a programmed
# page flips one bit, which the ECC always corrects): every read path ends
# with 0, names no uncorrectable page, reports the corrections the kernel
# counted (ECCGETSTATS), and saves the corrected data; the writes'
# verification passes. Reads into files take several blocks per request and
# read a request that met bitflips again block by block to name the blocks;
# a random flip need not come back in the second read, while the kernel
# counts both, so there the lines can tell of fewer flips than it counted,
# never of more, and of none when it counted none. The plain read is repeated until some 20000 pages were
# read, about 20 flips. Random, so on the kernel alone, and its console is
# kept as console.random, out of the comparisons between platforms.
kernel_only || return 0
chip bitflips 1
corrected_count() { "$MTDKIT" eccstats "/dev/mtd$1" | sed 's/corrected \([0-9]*\).*/\1/'; }
printed_corrections() { ecc_lines "$R/last" $1 | awk '$2 == "bitflips" { n += $1 } END { print n + 0 }'; }
all_counts() { for n in 0 1 2 3 4 5 6 7 8 9; do corrected_count $n; done | awk '{ s += $1 } END { print s }'; }
same_count() { [ "$1" -eq "$2" ] || { echo "printed $1, the kernel counted $2"; return 1; }; }
within_count() {
    [ "$1" -le "$2" ] && { [ "$2" -gt 0 ] || [ "$1" -eq 0 ]; } || { echo "printed $1, the kernel counted $2"; return 1; }
}

pattern 68 4194304 app.img
nt write mtd9 app.img
check "write mtd9 verifies under corrected bitflips" status_is 0
pattern 69 $((3 + 131072)) boot.img
nt write mtd0 boot.img
check "write mtd0 verifies under corrected bitflips" status_is 0
"$MTDKIT" swap32 boot.img 3 131072 boot.swapped
printf 'bootdelay=3\nipaddr=10.0.0.2\n' >env.txt
nt write mtd3 env.txt
check "write mtd3 verifies under corrected bitflips" status_is 0

reads=$(((20480 * PAGE + 4194303) / 4194304))
: >"$R/flips"
i=0
while [ $i -lt "$reads" ]; do
    before=$(corrected_count 9)
    nt read mtd9 4194304 app.bin
    after=$(corrected_count 9)
    records_data app.bin app.data
    cmp -s app.data app.img
    echo "exit $NT_STATUS unc $(grep -c '^uncorrectable' "$R/last") printed $(printed_corrections) counted $((after - before)) data $?" >>"$R/flips"
    i=$((i + 1))
done
rm -f app.bin app.data
note "read mtd9 $reads times: $(awk '{ n += $8 } END { print n }' "$R/flips") corrected bitflips"
check "every read of mtd9 exits 0" sh -c "! grep -v '^exit 0 ' '$R/flips'"
check "... names no uncorrectable page" sh -c "! grep -v ' unc 0 ' '$R/flips'"
check "... reports the corrections the kernel counted" awk '$6 > $8 { print; bad = 1 } END { exit bad }' "$R/flips"
check "... saves the corrected data" awk '$NF != 0 { print; bad = 1 } END { exit bad }' "$R/flips"
check "the kernel corrected bitflips" awk '{ n += $8 } END { exit !(n > 0) }' "$R/flips"

before=$(corrected_count 0)
nt read mtd0 0 region.bin
after=$(corrected_count 0)
check "boot region read exits 0" status_is 0
check "... all corrections reported" same_count "$(printed_corrections)" $((after - before))
check "... four copies" sh -c '
    for k in 0 1 2 3; do
        dd if=region.bin bs=131072 skip=$k count=1 2>/dev/null | cmp - boot.swapped || exit 1
    done'

before=$(corrected_count 3)
nt read mtd3 0 env.back
after=$(corrected_count 3)
check "environment read exits 0" status_is 0
check "... all corrections reported" same_count "$(printed_corrections)" $((after - before))
check "... the text comes back" cmp env.txt env.back

before=$(all_counts)
nt dump
after=$(all_counts)
check "dump exits 0" status_is 0
check "... names no uncorrectable page" not grep -q '^uncorrectable' "$R/last"
check "... corrections reported" within_count "$(printed_corrections)" $((after - before))
records_data app_1.mem app.data
check "... app_1.mem holds the image" sh -c "head -c 4194304 app.data | cmp - app.img"
note "dump: $((after - before)) corrected bitflips"
rm -f ./*.mem app.data
mv "$R/console" "$R/console.random"
