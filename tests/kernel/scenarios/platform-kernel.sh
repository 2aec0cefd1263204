# The QEMU guest: nandsim gives /dev/mtd0../dev/mtd9; the peers' tools are here.
PLATFORM=kernel
PEERS=1
NANDTOOL=/suite/nandtool
MTDKIT=/suite/mtdkit
WORKDIR=/tmp/work

# As root, or as the unprivileged user of readonly_devices.
on_flash() {
    if [ -n "${AS_USER:-}" ]; then
        su "$AS_USER" -s /bin/sh -c "cd '$PWD' && $*"
    else
        "$@"
    fi
}
now() { cut -d' ' -f1 /proc/uptime; }

# nandsim counts blocks and pages from the start of the chip.
chip_blocks() {
    local out="" f p
    for f in $1; do
        p=${f%%:*}
        out="$out,$(($(part_first "${p#mtd}") + ${f#*:}))"
    done
    echo "${out#,}"
}

chip_pages() {
    local out="" f p
    for f in $1; do
        p=${f%%:*}
        out="$out,$(($(part_first "${p#mtd}") * PPB + ${f#*:}))"
    done
    echo "${out#,}"
}

# A fault with a count of 0 fails every time.
with_count() { [ -n "$1" ] && echo "$1" | sed 's/[0-9][0-9]*/&:0/g'; }

platform_chip() {
    rmmod nandsim 2>/dev/null
    local sizes=$(echo "$PARTS" | cut -d' ' -f1-9 | tr ' ' ,)
    local bad=$(chip_blocks "$CHIP_BAD")
    local weakb=$(with_count "$(chip_blocks "$CHIP_ERASEFAIL")")
    local weakp=$(with_count "$(chip_pages "$CHIP_PROGFAIL")")
    local grave=$(with_count "$(chip_pages "$CHIP_GARBAGE")")
    insmod /lib/modules/nandsim.ko id_bytes="$IDBYTES" parts="$sizes" \
        ${bad:+badblocks=$bad} ${weakb:+weakblocks=$weakb} ${weakp:+weakpages=$weakp} \
        ${grave:+gravepages=$grave} ${CHIP_FLIPS:+bitflips=$CHIP_FLIPS} \
        ${NANDSIM_BCH:+bch=$NANDSIM_BCH} || { echo "nandsim did not load"; return 1; }
    if [ -n "$NANDSIM_BCH" ]; then
        [ "$(cat /sys/class/mtd/mtd0/ecc_strength)" = "$NANDSIM_BCH" ] ||
            { echo "nandsim's ECC is not $NANDSIM_BCH-bit BCH"; return 1; }
    fi
    local i=0
    for b in $PARTS; do
        # A scenario may have put another node in a device's place.
        if [ "$(stat -c '%t:%T' /dev/mtd$i 2>/dev/null)" != "5a:$(printf %x $((2 * i)))" ]; then
            rm -f /dev/mtd$i && mknod /dev/mtd$i c 90 $((2 * i))
        fi
        [ -c /dev/mtd$i ] || { echo "no /dev/mtd$i"; return 1; }
        local size=$(cat /sys/class/mtd/mtd$i/size)
        [ "$size" -eq $((b * BLOCK)) ] || { echo "mtd$i is $size bytes"; return 1; }
        i=$((i + 1))
    done
    [ ! -e /dev/mtd10 ] || { echo "nandsim made more than ten partitions"; return 1; }
}

# Raw bit flips: the page dumped without ECC, BITS set bits cleared in each
# step, programmed raw over itself. Programming only clears bits, so the page
# then holds exactly those flips under the ECC bytes of its old data.
flip() {
    local dev=/dev/$1 off=$(($2 * PAGE)) bits=$3 s
    shift 3
    nanddump --noecc --oob -q -s "$off" -l "$PAGE" -f flip.page "$dev" || return 1
    for s in "$@"; do "$MTDKIT" clearbits flip.page $((s * ECC_STEP)) "$bits" || return 1; done
    nandwrite --noecc --oob -q -s "$off" "$dev" flip.page || return 1
    rm -f flip.page
}

# Read-only as an unprivileged user sees it: the nodes 0444, the commands run
# as user op (su from busybox), in a working directory op may write.
readonly_devices() {
    grep -q '^op:' /etc/passwd 2>/dev/null || {
        grep -q '^root:' /etc/passwd 2>/dev/null || echo 'root:x:0:0:root:/:/bin/sh' >>/etc/passwd
        grep -q '^root:' /etc/group 2>/dev/null || echo 'root:x:0:' >>/etc/group
        echo 'op:x:1000:1000:operator:/tmp:/bin/sh' >>/etc/passwd
        echo 'op:x:1000:' >>/etc/group
    }
    chmod 0444 /dev/mtd[0-9]
    chmod 0777 "$PWD"
    AS_USER=op
}
