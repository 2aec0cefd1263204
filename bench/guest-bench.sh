# Runs in the guest (see kernel-bench.sh): nandtool against the mtd-utils on
# one 64 MiB partition of nandsim. Writes one line per measurement to
# $1/bench/results:  NAME SECONDS MAXRSS_KIB SYSCALLS IOCTL LSEEK READ WRITE
. /suite/scenarios/lib.sh
. /suite/scenarios/platform-kernel.sh
reps=${kt_reps:-3}
out=$1/bench
mkdir -p "$out" /tmp/b
cd /tmp/b || exit 1
R=$out
: >"$out/results"

# 128 MiB chip with 2 KiB pages; mtd9, the last 512 blocks, is the 64 MiB
# partition. mtd8 takes what's left so that exactly ten partitions exist.
geom_set lp
IDBYTES=0x20,0xf1,0x00,0x15
PARTS="1 1 1 1 1 1 1 1 504 512"
GEOM=bench
chip || exit 1
pattern 64 $((64 * 1024 * 1024)) img || exit 1

secs() { cut -d' ' -f1 /proc/uptime; }

# measure NAME CMD...: wall time and peak memory of CMD (best of $reps).
measure() {
    local name=$1 best="" rss=0 i t0 t1 d r
    shift
    for i in $(seq "$reps"); do
        [ -z "${BEFORE:-}" ] || eval "$BEFORE" >/dev/null 2>&1
        t0=$(secs)
        busybox time -v "$@" >/dev/null 2>time.txt
        t1=$(secs)
        d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
        r=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
        if [ -z "$best" ] || awk -v a="$d" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$d; fi
        [ "${r:-0}" -gt "$rss" ] && rss=$r
    done
    # One more run under strace, for the system calls.
    [ -z "${BEFORE:-}" ] || eval "$BEFORE" >/dev/null 2>&1
    strace -f -c -o strace.txt "$@" >/dev/null 2>&1
    count() { awk -v s="$1" '$NF == s { n = $4 } END { print n + 0 }' strace.txt; }
    local calls=$(count total)
    echo "$name $best $rss ${calls:-0} $(count ioctl) $(count lseek) $(count read) $(count write)" >>"$out/results"
    cp strace.txt "$out/strace.$name"
    echo "bench: $name ${best}s"
}


BEFORE="flash_erase -q /dev/mtd9 0 0"
measure nandwrite nandwrite -p -q /dev/mtd9 img
BEFORE=""
measure write /suite/nandtool write mtd9 img
measure nanddump nanddump --oob -q -f nd.bin /dev/mtd9
measure read /suite/nandtool read mtd9 0 rd.bin
cmp -s nd.bin rd.bin && echo "same read_vs_nanddump" >>"$out/results"
rm -f nd.bin rd.bin
measure nanddump_all sh -c '. /suite/bench/nanddump-all.sh' 
rm -f nd*.mem
measure dump /suite/nandtool dump
rm -f ./*.mem
BEFORE="/suite/nandtool write mtd9 img"
measure flash_erase flash_erase -q /dev/mtd9 0 0
measure erase /suite/nandtool erase mtd9
echo "bench: done"
