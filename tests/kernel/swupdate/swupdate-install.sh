# SWUpdate updates slot group B (mtd5 kernel, mtd7 rootfs) of a system booted
# from A, through contrib/swupdate: the Lua handler "nandtool", which streams
# each image into `nandtool write <device> - <sha256>`, and the sw-description
# with copyA/copyB and BOOT_ORDER in bootenv. The collection is chosen from
# BOOT_ORDER as a board's update script would.
#   good installs (and with bad blocks in both target slots): exactly the
#   inactive slots hold the new images, BOOT_ORDER is "B A";
#   refused before any write (a foreign signature): nothing changes, the
#   environment included, nandtool never runs;
#   a damaged payload and a wrong digest: nandtool ends with status 1 at the
#   end of the stream, SWUpdate fails, BOOT_ORDER and group A stay;
#   a device named by partition name: nandtool says why it refuses (255);
#   nandtool killed part-way through the rootfs write: SWUpdate fails, A stays
#   first, and the next install succeeds;
#   a 32 MiB rootfs streamed: RAM held in files grows by less than 1 MiB.
kernel_only || return 0
E=/suite/swupdate
. "$E/guest-lib.sh"
engine_setup
mkdir -p /etc/swupdate
cp "$E/cert.pem" /etc/swupdate/cert.pem
echo "nandtool-board 1.0" >/etc/hwrevision

# swu_install NAME: swupdate on $E/swu/NAME.swu into the group BOOT_ORDER
# doesn't boot first; its output in $R/install.$CASE, the environment after it
# in $R/env.$CASE; snapshot $CASE.1.
swu_install() {
    local first target t0 t1
    first=$(fw_printenv -n BOOT_ORDER | cut -c1)
    case $first in A) target=copyB ;; *) target=copyA ;; esac
    check "$CASE: the file $1.swu is there" [ -s "$E/swu/$1.swu" ]
    t0=$(now)
    swupdate -v -k /etc/swupdate/cert.pem -B uboot -e "stable,$target" -i "$E/swu/$1.swu" \
        >"$R/install.$CASE" 2>&1 </dev/null
    SWU_STATUS=$?
    t1=$(now)
    echo "$CASE: swupdate -e stable,$target $1.swu: exit $SWU_STATUS, $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s" >>"$R/times"
    fw_printenv >"$R/env.$CASE" 2>&1
    snap "$CASE.1"
}
installed() { [ "$SWU_STATUS" -eq 0 ] || { tail -n 30 "$R/install.$CASE"; return 1; }; }
refused() { [ "$SWU_STATUS" -ne 0 ] || { tail -n 30 "$R/install.$CASE"; return 1; }; }
log_has() { grep -qF -- "$1" "$R/install.$CASE" || { echo "no line: $1"; return 1; }; }
no_nandtool_ran() { [ ! -s /tmp/nandtool-calls ] || { cat /tmp/nandtool-calls; return 1; }; }
errors() { grep 'ERROR' "$R/install.$CASE" | sed 's/.*ERROR : //' | head -n "${1:-4}" | tr '\n' ' '; }

good_checks() {
    check "$CASE: swupdate exits 0" installed
    new_slot_checks "$@"
    check "$CASE: the handler streamed both images into nandtool" \
        [ "$(grep -c '^write /dev/mtd[57] - [0-9a-f]\{64\}$' /tmp/nandtool-calls)" = 2 ]
    check "$CASE: nandtool's line is in SWUpdate's log" log_has "nandtool: write stream: $(file_bytes "${1:-rootfs.img}") bytes, mtdsize: $(part_bytes 7)"
}

# --- good installs ---------------------------------------------------------------
fresh good
swu_install good
good_checks
note "$CASE: left in /tmp after the install: $(ls /tmp | tr '\n' ' ')"

fresh badblocks bad mtd5:1 bad mtd7:2 bad mtd7:5
swu_install good
good_checks

# Without installed-directly the handler gets SWUpdate's staged copy: the
# install works the same, and the RAM it takes shows what streaming saves.
fresh staged
ram_watch_start
swu_install staged
ram_watch_stop
good_checks
note "$CASE: RAM in files (Shmem) grew by at most $RAM_PEAK_KIB KiB with the images staged ($(($(file_bytes kernel.img) + $(file_bytes rootfs.img))) bytes)"

# --- a foreign signature: refused before anything is written ---------------------
fresh foreign
swu_install foreign
check "$CASE: swupdate fails" refused
check "$CASE: no partition changed, mtd3 included" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 3 4 5 6 7 8 9
check "$CASE: nandtool never ran" no_nandtool_ran
check "$CASE: SWUpdate names the signature" log_has "Authentication of all signatures failed"
note "$CASE: $(errors)"

# --- a damaged payload, a wrong digest: found at the end of the stream -----------
# The kernel image comes first in the .swu and is written whole; the rootfs
# stream ends in nandtool's digest check (status 1): mtd7 holds no trusted
# image, and SWUpdate doesn't apply bootenv.
for c in damaged wrongdigest; do
    fresh $c
    swu_install $c
    check "$CASE: swupdate fails" refused
    old_slot_checks
    check "$CASE: nandtool refused the rootfs stream (status 1)" log_has "nandtool handler: /dev/mtd7: nandtool exit 1"
    check "$CASE: nandtool's reason is in the log" log_has "nandtool: - does not match its SHA-256"
    # (With the wrong digest the bytes are the image's: written, not trusted.)
    [ $c = wrongdigest ] || referee "$CASE: mtd7 holds neither image" neither_image 7 rootfs.img oldB.rootfs
    note "$CASE: $(errors 6)"
    note "$CASE: environment after: $(grep -v '^BOOT_\|^bootdelay' "$R/env.$CASE" | tr '\n' ' ')"
done

# --- a device word that is no partition ---------------------------------------------
fresh byname
swu_install byname
check "$CASE: swupdate fails" refused
old_slot_checks
check "$CASE: nandtool's reason is in the log" log_has "nandtool: rootfs_b is not an MTD partition (mtdN or /dev/mtdN)"
check "$CASE: the handler reports status 255" log_has "nandtool handler: rootfs_b: nandtool exit 255"
check "$CASE: mtd7 unchanged" unchanged_between "$CASE.0" "$CASE.1" 7

# --- nandtool killed part-way through the rootfs write ---------------------------
# The write() calls of a rootfs write, counted under SWUpdate (stdin a pipe,
# stdout a pipe, as in the killed run); the kill comes at the middle one that
# programs flash.
fresh count
touch /run/nandtool-trace
swu_install good
rm -f /run/nandtool-trace
check "$CASE: a traced install exits 0" installed
cp /tmp/nandtool.trace "$R/count.trace" 2>/dev/null
rm -f /tmp/nandtool.trace
kill_at=$(kill_point "$R/count.trace")
check "$CASE: the rootfs write made several flash writes" [ -n "$kill_at" ]
note "$CASE: killed at the ${kill_at:-?}-th write()"

fresh killed
echo "${kill_at:-1}" >/run/nandtool-kill
swu_install good
rm -f /run/nandtool-kill
cp /tmp/nandtool-kill.trace "$R/killed.trace" 2>/dev/null
check "$CASE: swupdate fails" refused
check "$CASE: nandtool was killed" grep -q 'killed by SIGKILL' "$R/killed.trace"
check "$CASE: the handler reports the kill" log_has "nandtool handler: /dev/mtd7: nandtool killed by signal 9"
old_slot_checks
referee "$CASE: mtd7 holds neither image (the kill came part-way)" neither_image 7 rootfs.img oldB.rootfs
note "$CASE: $(errors 6)"
CASE=after-kill
: >/tmp/nandtool-calls
snap "$CASE.0"
swu_install good
check "$CASE: swupdate exits 0" installed
referee "$CASE: mtd7 holds the new rootfs (nanddump)" written_as_in_nanddump 7 rootfs.img
referee "$CASE: BOOT_ORDER is B A" boot_order_is "B A"
check "$CASE: group A and mtd0-2, mtd8-9 untouched" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 4 6 8 9
note "$CASE: $(grep 'already held' "$R/install.$CASE" | sed 's/.*nandtool: //' | tr '\n' ' ')"

# --- 32 MiB streamed: the RAM it takes in files ----------------------------------
big_chip
fresh big
ram_watch_start
swu_install big
ram_watch_stop
check "$CASE: swupdate exits 0" installed
check "$CASE: RAM in files grew by less than 1 MiB during the install" ram_below 1024
note "$CASE: RAM in files (Shmem) grew by at most $RAM_PEAK_KIB KiB during the 32 MiB install"
pattern 505 33554432 big.img
referee "$CASE: mtd7 holds the 32 MiB image (nanddump)" written_as_in_nanddump 7 big.img
referee "$CASE: BOOT_ORDER is B A" boot_order_is "B A"
rm -f big.img
lp_chip

note "$(tr '\n' ';' <"$R/times")"
