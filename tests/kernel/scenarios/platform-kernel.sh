# The QEMU guest: nandsim gives /dev/mtd0../dev/mtd9; the peers' tools are here.
PLATFORM=kernel
PEERS=1
NANDTOOL=/suite/nandtool
MTDKIT=/suite/mtdkit
WORKDIR=/tmp/work

on_flash() { "$@"; }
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
        ${grave:+gravepages=$grave} || { echo "nandsim did not load"; return 1; }
    local i=0
    for b in $PARTS; do
        [ -c /dev/mtd$i ] || { echo "no /dev/mtd$i"; return 1; }
        local size=$(cat /sys/class/mtd/mtd$i/size)
        [ "$size" -eq $((b * BLOCK)) ] || { echo "mtd$i is $size bytes"; return 1; }
        i=$((i + 1))
    done
    [ ! -e /dev/mtd10 ] || { echo "nandsim made more than ten partitions"; return 1; }
}
