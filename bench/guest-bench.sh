# Runs in the guest (see kernel-bench.sh): nandtool against the mtd-utils and
# against the data floor on one 64 MiB partition of nandsim, 2 KiB pages.
# Every repetition runs every job once, in turn, so that a slow spell of the
# host weighs on all of them alike; the best of $kt_reps counts.
#
# $1/bench/results, one line per job:   NAME SECONDS PEAK_RSS_KIB STATUS
# $1/bench/calls, one line per job:     NAME DEVICE_CALLS IOCTL LSEEK READ WRITE OUT_WRITES OUT_BYTES PAGES
#   counted in one more run under strace, by descriptor: DEVICE_CALLS are the
#   calls on /dev/mtdN descriptors (ioctl, lseek, read, write, pread, pwrite),
#   OUT_WRITES and OUT_BYTES the write() and writev() calls into files the job created,
#   PAGES the pages of the flash the run covered.
. /suite/scenarios/lib.sh
. /suite/scenarios/platform-kernel.sh
reps=${kt_reps:-3}
out=$1/bench
mkdir -p "$out" /tmp/b
cd /tmp/b || exit 1
R=$out
: >"$out/results"
: >"$out/calls"
N=/suite/nandtool
K=/suite/mtdkit
# Each SHA-256 engine this CPU runs, and the restore's fingerprint.
[ ! -x /suite/bench/sha256-bench ] || /suite/bench/sha256-bench 64 >"$out/sha256" 2>&1

# 128 MiB chip with 2 KiB pages; mtd9, the last 512 blocks, is the 64 MiB
# partition. mtd8 takes what's left so that exactly ten partitions exist;
# mtd0 holds the 512 KiB boot region, as restore and verify of a dump need.
geom_set lp
IDBYTES=0x20,0xf1,0x00,0x15
PARTS="4 1 1 1 1 1 1 1 501 512"
GEOM=bench
chip || exit 1
pages=$((64 * 1024 * 1024 / 2048))
all_pages=$((128 * 1024 * 1024 / 2048))
pattern 64 $((64 * 1024 * 1024)) img || exit 1
floors_all="" i=0
while [ $i -le 9 ]; do floors_all="$floors_all /dev/mtd$i fl$i.bin"; i=$((i + 1)); done

# mtd9 holding the image, as a partition being updated or backed up does.
filled() { flash_erase -q /dev/mtd9 0 0 && nandwrite -p -q /dev/mtd9 img; }

# job NAME BEFORE COMMAND AFTER [DIR]: BEFORE and AFTER are not timed; the
# command runs in DIR (default: here). $kt_jobs, when set, names the jobs to
# run, separated by commas.
JOBS=""
only=$(echo "${kt_jobs:-}" | tr , ' ')
job() {
    case " ${only:-$1} " in *" $1 "*) ;; *) return 0 ;; esac
    eval "before_$1=\$2 cmd_$1=\$3 after_$1=\$4 dir_$1=\${5:-.}"
    JOBS="$JOBS $1"
}
wanted() { case " $JOBS " in *" $1 "*) return 0 ;; esac; return 1; }
job write filled_old "$N write mtd9 img" ""
job peers_write "" "sh -c 'flash_erase -q /dev/mtd9 0 0 && nandwrite -p -q /dev/mtd9 img && nanddump -q -f wb.bin /dev/mtd9 && cmp img wb.bin'" "rm -f wb.bin"
job nandwrite "flash_erase -q /dev/mtd9 0 0" "nandwrite -p -q /dev/mtd9 img" ""
job floor "" "$K floor /dev/mtd9 fl.bin" "rm -f fl.bin"
job floor_pages "" "$K floor --pages /dev/mtd9 fl.bin" "rm -f fl.bin"
job read "" "$N read mtd9 0 rd.bin" "rm -f rd.bin"
job nanddump "" "nanddump --oob -q -f nd.bin /dev/mtd9" "rm -f nd.bin"
job floor_all "" "$K floor $floors_all" "rm -f fl*.bin"
job dump "" "$N dump" "rm -f ./*.mem"
job nanddump_all "" "sh /suite/bench/nanddump-all.sh" "rm -f nd*.mem"
job nanddump_sums "" "sh /suite/bench/nanddump-all.sh --sums" "rm -f nd*.mem ndSUMS"
job erase filled "$N erase mtd9" ""
job flash_erase filled "flash_erase -q /dev/mtd9 0 0" ""
# The whole dump (in rs/, made below) written back and checked, against the
# peers' way to the same: per partition flash_erase, nandwrite --oob -k,
# nanddump --oob and cmp with the file (bench/peers-restore.sh). mtd9 holds
# another image first, so that the restore has its 64 MiB to write (the
# erased partitions it finds erased already).
job restore filled_old "$N restore" "" rs
job peers_restore filled_old "sh /suite/bench/peers-restore.sh rs" ""
# The same, the pages of 0xFF programmed too (nandwrite without -k).
job peers_restore_all filled_old "sh /suite/bench/peers-restore.sh rs ''" ""

# --- verify, and writes that leave alone the blocks already right -----------
# A first write finds mtd9 holding another image; a second one the image
# itself, as a rerun of a finished update does. The whole-dump verify compares
# a dump made with mtd9 holding the image (mtd9 is refilled the same way, the
# same bytes and the same ECC, before each run) against the peers' way to the
# same answer: nanddump --oob of each partition and cmp with its file, then
# sha256sum -c.
pattern 65 $((64 * 1024 * 1024)) old.img || exit 1
filled_old() { flash_erase -q /dev/mtd9 0 0 && nandwrite -p -q /dev/mtd9 old.img; }
filled
mkdir -p vd && (cd vd && $N dump >/dev/null 2>&1)
job verify filled "$N verify mtd9 img" ""
job verify_all filled "sh -c 'cd vd && $N verify'" ""
job peers_verify_all filled "sh -c 'cd vd && sh /suite/bench/nanddump-verify.sh'" ""
job write_again filled "$N write mtd9 img" ""
# The health report reads every good block of every partition, ECC on.
job info filled "$N info" ""
job info_mtd9 filled "$N info mtd9" ""
# The same scan as Prometheus' text format, as the collector's timer runs it.
job metrics filled "$N metrics" ""

# The same outputs as the peers' (checked once, before the timing).
nandwrite -p -q /dev/mtd9 img
$N read mtd9 0 rd.bin >/dev/null 2>&1
nanddump --oob -q -f nd.bin /dev/mtd9
cmp -s nd.bin rd.bin && echo "same read_vs_nanddump" >>"$out/results"
rm -f rd.bin nd.bin
$N dump >/dev/null 2>&1
sh /suite/bench/nanddump-all.sh
same=1
for n in 0 1 2 3 4 5 6 7 8 9; do
    f=$(set -- boot loader_0 loader_1 uboot_env kernel_0 kernel_1 rootfs_0 rootfs_1 app_0 app_1; shift $n; echo "$1").mem
    cmp -s "$f" nd$n.mem || same=0
done
[ $same = 1 ] && echo "same dump_vs_nanddump" >>"$out/results"
rm -f ./*.mem
# The dump that restore and the peers write back: the tool's own, of the chip
# with mtd9 holding the image.
mkdir -p rs
(cd rs && $N dump >"$out/dump.log" 2>&1) || echo "bench: dump for the restore failed"
if wanted restore || wanted peers_restore; then
    # Both ways give the flash back as dumped (checked once, before the timing).
    sh /suite/bench/peers-restore.sh rs && echo "same peers_restore_vs_dump" >>"$out/results"
    (cd rs && $N restore >"$out/restore.log" 2>&1) && sh /suite/bench/nanddump-all.sh && {
        same=1 n=0
        for f in boot loader_0 loader_1 uboot_env kernel_0 kernel_1 rootfs_0 rootfs_1 app_0 app_1; do
            cmp -s rs/$f.mem nd$n.mem || same=0
            n=$((n + 1))
        done
        [ $same = 1 ] && echo "same restore_vs_dump" >>"$out/results"
    }
    rm -f nd*.mem
fi

field() { eval "echo \"\$$1_$2\""; }

i=0
while [ $i -lt "$reps" ]; do
    i=$((i + 1))
    for j in $JOBS; do
        b=$(field before "$j")
        [ -z "$b" ] || eval "$b" >/dev/null 2>&1
        cd "$(field dir "$j")" || exit 1
        eval "$K time /tmp/b/t.txt $(field cmd "$j")" >/dev/null 2>&1
        cd /tmp/b || exit 1
        echo "$j $(cat t.txt)" >>times.txt
        a=$(field after "$j")
        [ -z "$a" ] || eval "$a"
    done
    echo "bench: repetition $i of $reps done $(now)"
done

# Best time, highest peak memory, the last run's status.
for j in $JOBS; do
    awk -v j="$j" '$1 == j { if (best == "" || $2 < best) best = $2; if ($3 > rss) rss = $3; st = $4 }
        END { printf "%s %s %d %d\n", j, best, rss, st }' times.txt >>"$out/results"
done
cp times.txt "$out/times"

# Where the time of a restore goes: one more run of each under busybox time,
# its user time (the tool's own work: the checksums, copies and compares) apart
# from the system time (the kernel's: the driver's ECC, nandsim's copies).
split() {
    wanted "$1" || return 0
    eval "$2" >/dev/null 2>&1
    (cd "$3" && eval "busybox time $4" >/dev/null 2>"/tmp/b/split.txt")
    echo "$1 $(awk '$1 == "real" || $1 == "user" || $1 == "sys" { sub(/s$/, "", $3); v = $3; sub(/m.*/, "", $2); printf "%s %.2f ", $1, $2 * 60 + v }' split.txt)" >>"$out/split"
}
split restore filled rs "$N restore"
split peers_restore filled . "sh /suite/bench/peers-restore.sh rs"
split peers_restore_all filled . "sh /suite/bench/peers-restore.sh rs ''"

# Calls on the devices, per process and descriptor.
count_calls() {
    awk -v j="$1" '
    {
        pid = 0
        if ($1 ~ /^[0-9]+$/) { pid = $1; sub(/^[0-9]+ +/, "") }
        if ($0 ~ /unfinished|resumed/ || !match($0, /^[a-z0-9_]+\(/)) next
        call = substr($0, 1, RLENGTH - 1)
        fd = substr($0, RLENGTH + 1) + 0
        ret = $0
        sub(/.*\) +=  */, "", ret)
        ret += 0
        if (call == "open" || call == "openat") {
            if (ret < 0 || !match($0, /"[^"]*"/)) next
            path = substr($0, RSTART + 1, RLENGTH - 2)
            if (path ~ /^\/dev\/mtd[0-9]+$/) dev[pid, ret] = 1
            else if ($0 ~ /O_CREAT/) file[pid, ret] = 1
            next
        }
        if (call == "close") { delete dev[pid, fd]; delete file[pid, fd]; next }
        if ((pid, fd) in dev) {
            total++
            if (call == "ioctl") io++
            else if (call == "lseek" || call == "_llseek") sk++
            else if (call == "read" || call == "pread64") rd++
            else if (call == "write" || call == "pwrite64") wr++
        } else if ((pid, fd) in file && (call == "write" || call == "writev")) { ow++; if (ret > 0) ob += ret }
    }
    END { printf "%s %d %d %d %d %d %d %d\n", j, total, io, sk, rd, wr, ow, ob }' "$2"
}
# trace NAME PAGES BEFORE CMD: one more run of CMD under strace. A traced call
# costs a lot under TCG and the peers make hundreds of thousands, so they are
# counted on the first 8 MiB; their requests per page don't change with size.
trace() {
    case " ${only:-$1} " in *" $1 "*) ;; *) return 0 ;; esac
    [ -z "$3" ] || eval "$3" >/dev/null 2>&1
    eval "strace -f -s 0 -o trace.txt -e trace=open,openat,close,ioctl,lseek,read,write,writev,pread64,pwrite64 $4" >/dev/null 2>&1
    echo "$(count_calls "$1" trace.txt) $2" >>"$out/calls"
    case $1 in erase | flash_erase | floor) cp trace.txt "$out/trace.$1" ;; esac
    rm -f trace.txt
}
head -c 8388608 img >img8
slice=$((8388608 / 2048))
trace read $pages "" "$N read mtd9 0 rd.bin"
rm -f rd.bin
trace dump $all_pages "" "$N dump"
rm -f ./*.mem
trace write $pages filled_old "$N write mtd9 img"
trace erase $pages filled "$N erase mtd9"
trace floor $pages "" "$K floor /dev/mtd9 fl.bin"
trace floor_pages $pages "" "$K floor --pages /dev/mtd9 fl.bin"
rm -f fl.bin
trace info $all_pages filled "$N info"
trace info_mtd9 $pages filled "$N info mtd9"
trace metrics $all_pages filled "$N metrics"
trace flash_erase $pages filled "flash_erase -q /dev/mtd9 0 0"
trace nandwrite $slice "flash_erase -q /dev/mtd9 0 0" "nandwrite -p -q /dev/mtd9 img8"
trace nanddump $slice filled "nanddump --oob -q -l 8388608 -f nd.bin /dev/mtd9"
trace nanddump_data $slice "" "nanddump -q -l 8388608 -f nd.bin /dev/mtd9"
rm -f nd.bin img8
cd rs || exit 1
trace restore $all_pages filled_old "$N restore"
cd /tmp/b || exit 1
# The peers' restore on the first 8 MiB of mtd9's file (pages of the image,
# all of them programmed).
head -c $((slice * 2112)) rs/app_1.mem >rs8
trace peers_restore $slice filled "sh -c 'flash_erase -q /dev/mtd9 0 64 && nandwrite -q --oob -k /dev/mtd9 rs8 && nanddump --oob -q -l 8388608 -f rb8 /dev/mtd9 && cmp -s rs8 rb8'"
rm -f rs8 rb8
trace verify $pages filled "$N verify mtd9 img"
trace verify_all $all_pages filled "sh -c 'cd vd && $N verify'"
trace write_again $pages filled "$N write mtd9 img"
# verify's answers, once: the image and the dump match, another image doesn't.
filled
$N verify mtd9 img >/dev/null 2>&1 && echo "same verify_image" >>"$out/results"
(cd vd && $N verify >/dev/null 2>&1) && echo "same verify_dump" >>"$out/results"
(cd vd && sh /suite/bench/nanddump-verify.sh) && echo "same peers_verify_dump" >>"$out/results"
$N verify mtd9 old.img >/dev/null 2>&1 || echo "differs verify_old_image" >>"$out/results"
echo "bench: done"
