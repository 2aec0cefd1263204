#!/usr/bin/env bash
# Benchmark, not a test: nandtool against the mtd-utils on a 64 MiB nandsim
# partition, in one QEMU guest (TCG) of the kernel test bed.
#
#   bash bench/kernel-bench.sh [REPS]
#   bash bench/kernel-bench.sh --report RESULTS   (the table again, from a run's results)
#
# Builds the size-optimised static nandtool (preset static), boots the guest
# with tests/kernel/run-suite.sh, times each job (best of REPS, default 3),
# counts its system calls with strace, takes its peak memory, and prints the
# ratios nandtool / peer (below 1.0: nandtool is faster) and the stripped sizes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reps=${1:-3}
out=$root/build/bench/kernel
mkdir -p "$out"
res=$out/run/results/bench/results
if [ "$reps" = --report ]; then
    res=$2
else
    cmake --preset static -S "$root" >/dev/null
    cmake --build --preset static >/dev/null
    cmake --preset release -S "$root" >/dev/null
    cmake --build --preset release >/dev/null
    g++ -std=c++20 -O2 -static -o "$out/mtdkit" "$root/tests/kernel/mtdkit.cpp"

    extra=$out/extra
    rm -rf "$extra"
    mkdir -p "$extra/bench"
    cp "$root/bench/nanddump-all.sh" "$extra/bench/"

    # kt_reps reaches the guest's environment through the kernel command line.
    bash "$root/tests/kernel/run-suite.sh" --arch amd64 --nandtool "$root/build/static/src/nandtool" \
        --mtdkit "$out/mtdkit" --out "$out/run" --guest-main "$root/bench/guest-bench.sh" \
        --extra "$extra" --memory 2048 --timeout 1800 --env "kt_reps=$reps" >"$out/run.log" 2>&1 || {
        cat "$out/run.log"
        exit 1
    }
    [ -s "$res" ] || { cat "$out/run.log"; echo "no results"; exit 1; }
fi

pages=$((64 * 1024 * 1024 / 2048))
all_pages=$((128 * 1024 * 1024 / 2048))
row() { awk -v n="$1" '$1 == n' "$res"; }
printf '%-10s %-14s %8s %8s %6s   %-9s %s\n' job peer "nandtool" peer ratio "calls/page" "(nandtool: ioctl lseek read write per page; peer total)"
for pair in "write nandwrite $pages" "read nanddump $pages" "dump nanddump_all $all_pages" "erase flash_erase $pages"; do
    set -- $pair
    row "$1" >"$out/.a"
    row "$2" >"$out/.b"
    paste -d' ' "$out/.a" "$out/.b" | awk -v p="$3" -v peer="$2" '{
        printf "%-10s %-14s %7.2fs %7.2fs %6.2f   %5.2f vs %5.2f   (%.2f %.2f %.2f %.2f)  peak %d KiB vs %d KiB\n",
            $1, peer, $2, $10, ($10 > 0 ? $2 / $10 : 0), $4 / p, $12 / p, $5 / p, $6 / p, $7 / p, $8 / p, $3, $11 }'
done
grep -q '^same read_vs_nanddump' "$res" && echo "read mtd9 0 output is byte-identical with nanddump --oob"
for f in "$root/build/release/src/nandtool" "$root/build/static/src/nandtool"; do
    strip -o "$out/stripped" "$f"
    echo "stripped $(realpath --relative-to="$root" "$f"): $(stat -c %s "$out/stripped") bytes"
done
[ "$reps" = --report ] || echo "command: bash bench/kernel-bench.sh $reps   (raw results: $res, strace summaries beside it)"
