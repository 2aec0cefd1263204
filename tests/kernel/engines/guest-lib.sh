# Guest side shared by the update-engine scenarios (SWUpdate, Mender), in the
# lp geometry: slot group A is mtd4 (kernel) and mtd6 (rootfs), B is mtd5 and
# mtd7, U-Boot's environment in mtd3 (contrib/rauc/fw_env.config). The system
# is booted from A; nanddump is the referee of what was written, fw_printenv
# of BOOT_ORDER. Sourced by a scenario after lib.sh, with E set to the
# engine's folder under /suite.

engine_setup() {
    mkdir -p /run /etc
    cp "$E/fw_env.config" /etc/fw_env.config
    cp "$E/nandtool-wrapper.sh" /usr/sbin/nandtool
    chmod +x /usr/sbin/nandtool
    grep -q '^root:' /etc/passwd 2>/dev/null || echo 'root:x:0:0:root:/:/bin/sh' >>/etc/passwd
    grep -q '^root:' /etc/group 2>/dev/null || echo 'root:x:0:' >>/etc/group
    pattern 601 900001 oldA.kernel
    pattern 602 1900002 oldA.rootfs
    pattern 603 800003 oldB.kernel
    pattern 604 1700004 oldB.rootfs
    cp "$E/kernel.img" "$E/rootfs.img" .
}

# The chip of the 32 MiB install: 256 MiB, rootfs slots of 34 MiB.
big_chip() { IDBYTES=0x20,0xaa,0x00,0x15 PARTS="8 4 4 4 16 16 272 272 8 1444"; }
lp_chip() { geom_set lp; }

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
    rm -f /tmp/nandtool.trace /tmp/nandtool-kill.trace /run/nandtool-kill /run/nandtool-trace
    snap "$CASE.0"
}

boot_order_is() {
    local v
    v=$(fw_printenv -n BOOT_ORDER 2>&1)
    [ "$v" = "$1" ] || { echo "BOOT_ORDER is '$v'"; return 1; }
}
# The environment's other variables are kept, and nandtool still reads it.
env_readable() {
    "$NANDTOOL" read mtd3 0 env.txt >env.out 2>&1 || { cat env.out; return 1; }
    grep -qx 'bootdelay=1' env.txt || { cat env.txt; return 1; }
}
neither_image() { ! written_as_in_nanddump "$1" "$2" >/dev/null && ! written_as_in_nanddump "$1" "$3" >/dev/null; }

# What the board boots is as before: BOOT_ORDER A B, group A and the
# partitions outside the slots untouched (snapshots $CASE.0 and $CASE.1).
old_slot_checks() {
    referee "$CASE: BOOT_ORDER is still A B" boot_order_is "A B"
    check "$CASE: group A and mtd0-2, mtd8-9 untouched" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 4 6 8 9
    referee "$CASE: mtd4 still holds A's kernel" written_as_in_nanddump 4 oldA.kernel
    referee "$CASE: mtd6 still holds A's rootfs" written_as_in_nanddump 6 oldA.rootfs
    check "$CASE: nandtool reads the environment" env_readable
}

# A good install: exactly group B written, A and the rest untouched.
new_slot_checks() {
    referee "$CASE: mtd5 holds the new kernel (nanddump)" written_as_in_nanddump 5 kernel.img
    referee "$CASE: mtd7 holds the new rootfs (nanddump)" written_as_in_nanddump 7 "${1:-rootfs.img}"
    check "$CASE: group A and mtd0-2, mtd8-9 untouched" unchanged_between "$CASE.0" "$CASE.1" 0 1 2 4 6 8 9
    referee "$CASE: mtd4 still holds A's kernel" written_as_in_nanddump 4 oldA.kernel
    referee "$CASE: mtd6 still holds A's rootfs" written_as_in_nanddump 6 oldA.rootfs
    referee "$CASE: BOOT_ORDER is B A" boot_order_is "B A"
    check "$CASE: nandtool reads the environment the engine wrote" env_readable
}

# RAM held in files: tmpfs and the initramfs's root (Shmem, KiB), sampled
# every 50 ms while a command runs. ram_watch_start; CMD; ram_watch_stop
# leaves the growth over the value before in RAM_PEAK_KIB.
shmem_kib() { awk '$1 == "Shmem:" { print $2 }' /proc/meminfo; }
ram_watch_start() {
    sync
    RAM_BASE_KIB=$(shmem_kib)
    rm -f /tmp/ram.peak
    (
        peak=0
        while [ ! -e /tmp/ram.stop ]; do
            v=$(shmem_kib)
            [ "$v" -gt "$peak" ] && peak=$v && echo "$peak" >/tmp/ram.peak
            usleep 50000
        done
    ) &
    RAM_WATCH=$!
}
ram_watch_stop() {
    touch /tmp/ram.stop
    wait "$RAM_WATCH"
    rm -f /tmp/ram.stop
    RAM_PEAK_KIB=$(($(cat /tmp/ram.peak 2>/dev/null || echo "$RAM_BASE_KIB") - RAM_BASE_KIB))
}
ram_below() { [ "$RAM_PEAK_KIB" -lt "$1" ] || { echo "RAM in files grew by $RAM_PEAK_KIB KiB"; return 1; }; }

# kill_point TRACE: the middle write() of a traced rootfs write that
# programmed flash (one of at least a page), as strace counts them.
kill_point() {
    local writes n
    writes=$(grep '^write(' "$1" 2>/dev/null | awk -F'= ' '{ if ($NF + 0 >= 2048) print NR }')
    n=$(echo $writes | wc -w)
    [ "$n" -ge 4 ] || return 1
    echo $writes | tr ' ' '\n' | sed -n "$((n / 2 + 1))p"
}
