# Mender (standalone `mender install`) updates slot group B (mtd5 kernel, mtd7
# rootfs) of a system booted from A, through contrib/mender's update module
# nandtool-ab: each payload streamed from stream-next into `nandtool write
# <device> - <sha256>`, the digest from the artifact's meta-data; with
# STREAM=no, from files/ after Mender stored and checked them.
#   good installs (streamed, from files/, with bad blocks in both target
#   slots): exactly the inactive slots hold the new images, BOOT_ORDER is
#   "B A", and `mender commit` keeps it; `mender rollback` puts back "A B";
#   refused before any write (a foreign signature; a damaged payload when
#   Mender stores it first): nothing changes, nandtool never runs;
#   a damaged payload and a wrong digest, streamed: nandtool ends with status
#   1, the install fails, BOOT_ORDER and group A stay;
#   nandtool killed part-way through the rootfs write: the install fails, A
#   stays first, and the next install succeeds;
#   a 32 MiB rootfs streamed: RAM held in files grows by less than 1 MiB.
kernel_only || return 0
E=/suite/mender
. "$E/guest-lib.sh"
engine_setup
mkdir -p /etc/mender /data/mender
cp "$E/mender.conf" /etc/mender/mender.conf
cp "$E/artifact-verify-key.pem" /etc/mender/artifact-verify-key.pem
echo "artifact_name=release-1" >/etc/mender/artifact_info
echo "device_type=nandtool-board" >/var/lib/mender/device_type

# mender_run LOG ARGS...: mender standalone; its status in MENDER_STATUS.
mender_run() {
    local log=$1 t0 t1
    shift
    t0=$(now)
    mender --no-syslog "$@" >"$log" 2>&1 </dev/null
    MENDER_STATUS=$?
    t1=$(now)
    echo "$CASE: mender $*: exit $MENDER_STATUS, $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s" >>"$R/times"
}
# m_install NAME: mender install $E/artifacts/NAME.mender, from a store
# without an earlier deployment; output in $R/install.$CASE; snapshot $CASE.1.
m_install() {
    rm -rf /data/mender/mender-store* /data/mender/modules
    check "$CASE: the artifact $1.mender is there" [ -s "$E/artifacts/$1.mender" ]
    mender_run "$R/install.$CASE" install "$E/artifacts/$1.mender"
    fw_printenv >"$R/env.$CASE" 2>&1
    snap "$CASE.1"
}
installed() { [ "$MENDER_STATUS" -eq 0 ] || { tail -n 30 "$R/install.$CASE"; return 1; }; }
refused() { [ "$MENDER_STATUS" -ne 0 ] || { tail -n 30 "$R/install.$CASE"; return 1; }; }
log_has() { grep -qF -- "$1" "${2:-$R/install.$CASE}" || { echo "no line: $1"; return 1; }; }
no_nandtool_ran() { [ ! -s /tmp/nandtool-calls ] || { cat /tmp/nandtool-calls; return 1; }; }
errors() { grep 'level=error' "$R/install.$CASE" | sed 's/.*msg="//; s/"$//' | head -n "${1:-3}" | tr '\n' ' '; }
streamed() { [ "$(grep -c '^write /dev/mtd[57] - [0-9a-f]\{64\}$' /tmp/nandtool-calls)" = 2 ] || { cat /tmp/nandtool-calls; return 1; }; }
committed() {
    mender_run "$R/commit.$CASE" commit
    [ "$MENDER_STATUS" -eq 0 ] || { cat "$R/commit.$CASE"; return 1; }
    boot_order_is "B A"
}

# --- good installs ---------------------------------------------------------------
fresh good
m_install good
check "$CASE: mender install exits 0" installed
new_slot_checks
check "$CASE: the module streamed both images into nandtool" streamed
check "$CASE: nandtool's line is in Mender's log" log_has "write stream: $(file_bytes rootfs.img) bytes, mtdsize: $(part_bytes 7)"
check "$CASE: Mender asks for the reboot into B" log_has "At least one payload requested a reboot of the device it updated."
check "$CASE: mender commit exits 0, BOOT_ORDER stays B A" committed

fresh rollback
m_install good
check "$CASE: mender install exits 0" installed
mender_run "$R/rollback.$CASE" rollback
check "$CASE: mender rollback exits 0" [ "$MENDER_STATUS" -eq 0 ]
referee "$CASE: BOOT_ORDER is A B again" boot_order_is "A B"
snap "$CASE.2"
check "$CASE: group A and mtd0-2, mtd8-9 untouched" unchanged_between "$CASE.0" "$CASE.2" 0 1 2 4 6 8 9

fresh badblocks bad mtd5:1 bad mtd7:2 bad mtd7:5
m_install good
check "$CASE: mender install exits 0" installed
new_slot_checks
check "$CASE: the module streamed both images into nandtool" streamed
check "$CASE: mender commit exits 0, BOOT_ORDER stays B A" committed

# Streams off: Mender stores the payloads in files/ (checking its own
# checksums), the module writes them in ArtifactInstall.
echo "STREAM=no" >/etc/mender/nandtool-ab.conf
fresh files
ram_watch_start
m_install good
ram_watch_stop
check "$CASE: mender install exits 0" installed
new_slot_checks
check "$CASE: the module wrote both images from files/" \
    [ "$(grep -c '^write /dev/mtd[57] /.*/files/[a-z]*\.img [0-9a-f]\{64\}$' /tmp/nandtool-calls)" = 2 ]
note "$CASE: RAM in files (Shmem) grew by at most $RAM_PEAK_KIB KiB with the payloads in files/ ($(($(file_bytes kernel.img) + $(file_bytes rootfs.img))) bytes)"
check "$CASE: mender commit exits 0, BOOT_ORDER stays B A" committed

fresh files-damaged
m_install damaged
check "$CASE: mender install fails" refused
check "$CASE: no partition changed, mtd3 included" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 3 4 5 6 7 8 9
check "$CASE: nandtool never ran" no_nandtool_ran
note "$CASE: $(errors)"
rm -f /etc/mender/nandtool-ab.conf

# --- a foreign signature: refused before anything is written ---------------------
fresh foreign
m_install foreign
check "$CASE: mender install fails" refused
check "$CASE: no partition changed, mtd3 included" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 3 4 5 6 7 8 9
check "$CASE: nandtool never ran" no_nandtool_ran
note "$CASE: $(errors)"

# --- streamed, a damaged payload or a wrong digest: found at the stream's end ------
for c in damaged wrongdigest; do
    fresh $c
    m_install $c
    check "$CASE: mender install fails" refused
    old_slot_checks
    check "$CASE: nandtool refused the rootfs stream (status 1)" log_has "nandtool-ab: nandtool write /dev/mtd7: status 1"
    check "$CASE: nandtool's reason is in the log" log_has "- does not match its SHA-256"
    # (With the wrong digest the bytes are the image's: written, not trusted.)
    [ $c = wrongdigest ] || referee "$CASE: mtd7 holds neither image" neither_image 7 rootfs.img oldB.rootfs
    note "$CASE: $(errors)"
done

# --- nandtool killed part-way through the rootfs write ---------------------------
fresh count
touch /run/nandtool-trace
m_install good
rm -f /run/nandtool-trace
check "$CASE: a traced install exits 0" installed
cp /tmp/nandtool.trace "$R/count.trace" 2>/dev/null
rm -f /tmp/nandtool.trace
kill_at=$(kill_point "$R/count.trace")
check "$CASE: the rootfs write made several flash writes" [ -n "$kill_at" ]
note "$CASE: killed at the ${kill_at:-?}-th write()"

fresh killed
echo "${kill_at:-1}" >/run/nandtool-kill
m_install good
rm -f /run/nandtool-kill
cp /tmp/nandtool-kill.trace "$R/killed.trace" 2>/dev/null
check "$CASE: mender install fails" refused
check "$CASE: nandtool was killed" grep -q 'killed by SIGKILL' "$R/killed.trace"
check "$CASE: the module reports the kill" log_has "nandtool-ab: nandtool write /dev/mtd7: status 137"
old_slot_checks
referee "$CASE: mtd7 holds neither image (the kill came part-way)" neither_image 7 rootfs.img oldB.rootfs
note "$CASE: $(errors)"
CASE=after-kill
: >/tmp/nandtool-calls
snap "$CASE.0"
m_install good
check "$CASE: mender install exits 0" installed
referee "$CASE: mtd7 holds the new rootfs (nanddump)" written_as_in_nanddump 7 rootfs.img
referee "$CASE: BOOT_ORDER is B A" boot_order_is "B A"
check "$CASE: group A and mtd0-2, mtd8-9 untouched" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 4 6 8 9
note "$CASE: $(grep 'already held' "$R/install.$CASE" | sed 's/.*): //; s/"$//' | tr '\n' ' ')"

# --- 32 MiB streamed: the RAM it takes in files ----------------------------------
big_chip
fresh big
ram_watch_start
m_install big
ram_watch_stop
check "$CASE: mender install exits 0" installed
check "$CASE: RAM in files grew by less than 1 MiB during the install" ram_below 1024
note "$CASE: RAM in files (Shmem) grew by at most $RAM_PEAK_KIB KiB during the 32 MiB install"
pattern 505 33554432 big.img
referee "$CASE: mtd7 holds the 32 MiB image (nanddump)" written_as_in_nanddump 7 big.img
referee "$CASE: BOOT_ORDER is B A" boot_order_is "B A"
rm -f big.img
lp_chip

note "$(tr '\n' ';' <"$R/times")"
