# RAUC updates slot group B (mtd5 kernel, mtd7 rootfs) of a system booted from
# A, through contrib/rauc: system.conf, fw_env.config and the bundle's
# nandtool-hook. nanddump of the slots is the referee of what was written, and
# fw_printenv of what RAUC's U-Boot backend left in the environment.
#   good installs (plain and verity bundles, the hook's switch at either
#   position, bad blocks in both target slots): exactly the inactive slots
#   hold the new images, BOOT_ORDER is "B A", group A and the other
#   partitions are untouched;
#   refused bundles (bad signature, foreign key, damaged payload, truncated):
#   no partition changes, the environment included, and the hook never runs;
#   a verity bundle with a damaged rootfs image: the rootfs slot is never
#   erased (the digest check, nandtool's or the hook's, stops first), A
#   stays first; nandtool alone on the mounted bundle meets the damage after
#   erasing the slot;
#   nandtool killed part-way through the rootfs write: RAUC reports failure,
#   A stays first, and the next install succeeds.
kernel_only || return 0
B=/suite/rauc
mkdir -p /etc/rauc /data/rauc /run
cp "$B/system.conf" /etc/rauc/system.conf
cp "$B/keyring.pem" /etc/rauc/keyring.pem
cp "$B/fw_env.config" /etc/fw_env.config
cp "$B/nandtool-wrapper.sh" /usr/sbin/nandtool
chmod +x /usr/sbin/nandtool
grep -q '^root:' /etc/passwd 2>/dev/null || echo 'root:x:0:0:root:/:/bin/sh' >>/etc/passwd
grep -q '^root:' /etc/group 2>/dev/null || echo 'root:x:0:' >>/etc/group

# contrib's fw_env.config is written for this geometry: 128 KiB blocks, a
# 512 KiB mtd3.
check "fw_env.config names mtd3's erase block and block count" \
    [ "$(awk '$1 == "/dev/mtd3" { print $4 " " $5 }' /etc/fw_env.config)" = "$(hex "$BLOCK") $(part_blocks 3)" ]

pattern 601 900001 oldA.kernel
pattern 602 1900002 oldA.rootfs
pattern 603 800003 oldB.kernel
pattern 604 1700004 oldB.rootfs
cp "$B/images/kernel.img" "$B/images/rootfs.img" .

# fresh LABEL [chip faults...]: a new chip, both groups holding old images
# (written with nandtool), the environment booting A first; snapshot LABEL.0.
fresh() {
    CASE=$1
    shift
    chip "$@" || return 1
    local ok=1
    "$NANDTOOL" write mtd4 oldA.kernel >/dev/null 2>&1 || ok=0
    "$NANDTOOL" write mtd6 oldA.rootfs >/dev/null 2>&1 || ok=0
    "$NANDTOOL" write mtd5 oldB.kernel >/dev/null 2>&1 || ok=0
    "$NANDTOOL" write mtd7 oldB.rootfs >/dev/null 2>&1 || ok=0
    printf 'BOOT_ORDER=A B\nBOOT_A_LEFT=3\nBOOT_B_LEFT=3\nbootdelay=1\n' | "$NANDTOOL" write mtd3 - >/dev/null 2>&1 || ok=0
    check "$CASE: the old images and the environment written" [ $ok = 1 ]
    : >/tmp/nandtool-calls
    rm -f /tmp/nandtool.trace /tmp/nandtool-kill.trace
    snap "$CASE.0"
}

# rauc_install BUNDLE: rauc install; its output in $R/install.$CASE, the service's
# lines of this install in $R/service.$CASE, the environment after it in
# $R/env.$CASE; snapshot $CASE.1.
rauc_install() {
    local from t0 t1
    check "$CASE: the bundle $1.raucb is there" [ -s "$B/bundles/$1.raucb" ]
    from=$(($(wc -l <"$R/service.log") + 1))
    t0=$(now)
    rauc install "$B/bundles/$1.raucb" >"$R/install.$CASE" 2>&1
    RAUC_STATUS=$?
    t1=$(now)
    # The service's last line of the install may come just after the client's.
    local n=0
    until tail -n +"$from" "$R/service.log" | grep -q "installing \`.*\` \(succeeded\|failed\)"; do
        n=$((n + 1))
        [ $n -lt 100 ] || break
        sleep 0.1
    done
    tail -n +"$from" "$R/service.log" >"$R/service.$CASE"
    echo "$CASE: rauc install $1.raucb: exit $RAUC_STATUS, $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s" >>"$R/times"
    fw_printenv >"$R/env.$CASE" 2>&1
    snap "$CASE.1"
}

installed() { [ "$RAUC_STATUS" -eq 0 ] || { cat "$R/install.$CASE"; return 1; }; }
refused() { [ "$RAUC_STATUS" -ne 0 ] || { cat "$R/install.$CASE"; return 1; }; }
boot_order_is() {
    local v
    v=$(fw_printenv -n BOOT_ORDER 2>&1)
    [ "$v" = "$1" ] || { echo "BOOT_ORDER is '$v'"; return 1; }
}
a_first() {
    local v
    v=$(fw_printenv -n BOOT_ORDER 2>&1)
    case $v in A | "A "*) ;; *) echo "BOOT_ORDER is '$v'"; return 1 ;; esac
}
service_has() { grep -qF -- "$1" "$R/service.$CASE" || { echo "no line: $1"; return 1; }; }
neither_image() { ! written_as_in_nanddump "$1" "$2" >/dev/null && ! written_as_in_nanddump "$1" "$3" >/dev/null; }
# No MEMERASE in the calls of nandtool on mtd7 (no calls at all when the hook
# stopped before running it).
not_erased() {
    [ ! -e /tmp/nandtool.trace ] || ! grep MEMERASE /tmp/nandtool.trace
}
no_hook_ran() { [ ! -s /tmp/nandtool-calls ] || { cat /tmp/nandtool-calls; return 1; }; }
# The environment's other variables are kept, and nandtool still reads it.
env_readable() {
    "$NANDTOOL" read mtd3 0 env.txt >env.out 2>&1 || { cat env.out; return 1; }
    grep -qx 'bootdelay=1' env.txt || { cat env.txt; return 1; }
}

# A good install: exactly group B written, A and the rest untouched.
good_install_checks() {
    check "$CASE: rauc install exits 0" installed
    check "$CASE: the hook wrote the kernel slot" service_has "Updating /dev/mtd5 with 'install' slot hook"
    check "$CASE: the hook wrote the rootfs slot" service_has "Updating /dev/mtd7 with 'install' slot hook"
    referee "$CASE: mtd5 holds the new kernel (nanddump)" written_as_in_nanddump 5 kernel.img
    referee "$CASE: mtd7 holds the new rootfs (nanddump)" written_as_in_nanddump 7 rootfs.img
    check "$CASE: group A and mtd0-2, mtd8-9 untouched" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 4 6 8 9
    referee "$CASE: mtd4 still holds A's kernel" written_as_in_nanddump 4 oldA.kernel
    referee "$CASE: mtd6 still holds A's rootfs" written_as_in_nanddump 6 oldA.rootfs
    referee "$CASE: BOOT_ORDER is B A" boot_order_is "B A"
    check "$CASE: nandtool reads the environment RAUC wrote" env_readable
}

# A refused bundle: nothing changes, the environment included.
refused_checks() {
    check "$CASE: rauc install fails" refused
    check "$CASE: no partition changed, mtd3 included" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 3 4 5 6 7 8 9
    check "$CASE: the hook never ran nandtool" no_hook_ran
    referee "$CASE: BOOT_ORDER is A B" boot_order_is "A B"
}

# --- the session bus and the RAUC service ------------------------------------
fresh start
dbus-daemon --session --fork --nopidfile --address=unix:path=/run/rauc-bus >"$R/dbus.log" 2>&1
check "the session bus started" [ $? -eq 0 ]
export DBUS_SESSION_BUS_ADDRESS=unix:path=/run/rauc-bus DBUS_STARTER_BUS_TYPE=session
rauc service >"$R/service.log" 2>&1 &
service=$!
n=0
until rauc status >"$R/status.txt" 2>&1; do
    n=$((n + 1))
    [ $n -lt 100 ] && kill -0 "$service" 2>/dev/null || break
    sleep 0.2
done
check "rauc service answers on the bus" rauc status
check "RAUC sees slot A booted" grep -q 'Booted from: rootfs.0 (A)' "$R/status.txt"

# --- good installs ---------------------------------------------------------------
fresh good
rauc_install good
good_install_checks
check "$CASE: the hook passed the device path and the digest" \
    grep -qx "write /dev/mtd7 /run/rauc/bundle/rootfs.img $(sha256sum rootfs.img | cut -d' ' -f1)" /tmp/nandtool-calls

fresh verity
rauc_install verity
good_install_checks

# The hook's other position: sha256sum in the hook, mtdN to nandtool.
fresh hookcheck
rauc_install hookcheck
good_install_checks
check "$CASE: the hook passed mtdN and no digest" grep -qx "write mtd7 /run/rauc/bundle/rootfs.img" /tmp/nandtool-calls

fresh badblocks bad mtd5:1 bad mtd7:2 bad mtd7:5
rauc_install good
good_install_checks

# --- refused bundles ----------------------------------------------------------------
# Each with the reason RAUC gives. (lib.sh's helpers use b, f, n and s as
# loop variables of their own.)
for refusal in "badsig:signature verification failed" \
    "foreign:unable to get local issuer certificate" \
    "damaged:signature verification failed" \
    "truncated:Invalid bundle format"; do
    fresh "${refusal%%:*}"
    rauc_install "${refusal%%:*}"
    refused_checks
    check "$CASE: RAUC says: ${refusal#*:}" grep -qF "${refusal#*:}" "$R/install.$CASE"
done

# --- a verity bundle whose rootfs image is damaged ---------------------------------
# The signature covers the manifest, and dm-verity refuses the damaged block
# only when it is read: the hook's digest check reads it first.
# Both positions of the hook's switch: nandtool checks the digest, or the
# hook does (hookcheck-damaged).
for bundle_name in verity-damaged hookcheck-damaged; do
    fresh "$bundle_name"
    touch /run/nandtool-trace
    rauc_install "$bundle_name"
    rm -f /run/nandtool-trace
    check "$CASE: rauc install fails" refused
    check "$CASE: the rootfs image refused (status 255)" \
        service_has "Failed updating slot rootfs.1: failed to run slot hook: Child process exited with code 255"
    check "$CASE: mtd7 was never erased (strace)" not_erased
    check "$CASE: mtd7 unchanged (nanddump)" unchanged_between "$CASE.0" "$CASE.1" 7
    check "$CASE: group A and mtd0-2, mtd8-9 untouched" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 4 6 8 9
    referee "$CASE: A stays first in BOOT_ORDER" a_first
    note "$CASE: $(grep 'nandtool-hook\|SHA-256\|failed' "$R/service.$CASE" | grep -v rauc- | tr '\n' ' ')"
done

# The same bundle with nandtool alone, no digest check: the damaged block is
# met only part-way through the write, after the slot was erased. (What the
# case above owes to the check.)
fresh verity-damaged-unchecked
rauc mount "$B/bundles/verity-damaged.raucb" >"$R/mount.$CASE" 2>&1
check "$CASE: rauc mount of the bundle" [ $? -eq 0 ]
mp=$(awk '$2 ~ "^/run/rauc/" { print $2; exit }' /proc/mounts)
cat /proc/mounts >>"$R/mount.$CASE"
nt write mtd7 "$mp/rootfs.img"
check "$CASE: nandtool write fails part-way (status 1)" status_is 1
snap "$CASE.1"
check "$CASE: ... after mtd7 was erased" not unchanged_between "$CASE.0" "$CASE.1" 7
[ -z "$mp" ] || umount "$mp"

# --- nandtool killed part-way through the rootfs write -----------------------------
# The write() calls of a whole rootfs write, counted under RAUC (stdout a pipe,
# as in the killed run); the kill comes at the middle one that programs flash.
fresh count
touch /run/nandtool-trace
rauc_install good
rm -f /run/nandtool-trace
check "$CASE: a traced install exits 0" installed
cp /tmp/nandtool.trace "$R/count.trace" 2>/dev/null
flash_writes=$(grep '^write(' "$R/count.trace" 2>/dev/null | awk -F'= ' '$NF + 0 >= 2048 { print NR }')
nflash=$(echo $flash_writes | wc -w)
kill_at=$(echo $flash_writes | tr ' ' '\n' | sed -n "$((nflash / 2 + 1))p")
check "$CASE: the rootfs write made several flash writes" [ "$nflash" -ge 4 ]
note "$CASE: $(grep -c '^write(' "$R/count.trace" 2>/dev/null) write() calls, $nflash to the flash; killed at the ${kill_at:-?}-th"

fresh killed
echo "${kill_at:-1}" >/run/nandtool-kill
rauc_install good
rm -f /run/nandtool-kill
cp /tmp/nandtool-kill.trace "$R/killed.trace" 2>/dev/null
check "$CASE: rauc install fails" refused
check "$CASE: nandtool was killed" grep -q 'killed by SIGKILL' "$R/killed.trace"
check "$CASE: RAUC reports the killed hook" service_has "Failed updating slot rootfs.1: failed to run slot hook: Child process killed by signal 9"
referee "$CASE: A stays first in BOOT_ORDER" a_first
check "$CASE: group A and mtd0-2, mtd8-9 untouched" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 4 6 8 9
referee "$CASE: mtd7 holds neither image (the kill came part-way)" neither_image 7 rootfs.img oldB.rootfs
note "$CASE: service: $(grep -i 'fail\|error' "$R/service.$CASE" | head -n 3 | tr '\n' ' ')"
CASE=after-kill
: >/tmp/nandtool-calls
rm -f /tmp/nandtool.trace
snap "$CASE.0"
rauc_install good
good_install_checks

kill "$service" 2>/dev/null
wait "$service" 2>/dev/null
note "$(tr '\n' ';' <"$R/times")"
