#!/usr/bin/env bash
# Benchmark, not a test: nandtool against the mtd-utils on a 64 MiB nandsim
# partition, in one QEMU guest (TCG) of the kernel test bed.
#
#   bash bench/kernel-bench.sh [REPS] [--arch amd64|arm64] [--nandtool BIN] [--jobs JOB,JOB...]
#   bash bench/kernel-bench.sh --report RESULTS   (the table again, from a run's results)
#
# --arch arm64 runs the same jobs in the arm64 guest (qemu-system-aarch64
# -cpu max, whose emulated CPU has the SHA2 instructions) with the tool as it
# ships for aarch64 (preset aarch64-static); results in build/bench/kernel-arm64.
# Each guest also reports the SHA-256 throughput of every engine its CPU runs
# (bench/sha256-bench.cpp, built for the guest).
#
# --nandtool runs another static build (an older commit's, say) instead of
# this tree's; --jobs only the named jobs of bench/guest-bench.sh (e.g.
# restore,peers_restore), whose rows alone are then filled in.
#
# Builds the size-optimised static nandtool (preset static), boots the guest
# with tests/kernel/run-suite.sh and runs bench/guest-bench.sh there: each job
# timed to the microsecond (best of REPS, default 3, the jobs taking turns),
# its peak memory, and its calls on the MTD devices counted by descriptor
# under strace. Prints a Markdown table of the ratios nandtool / peer and
# nandtool / data floor (below 1.0: nandtool is faster), with the goals the
# product is judged by, and the stripped sizes.
#
# The data floor is what reading the page data costs at the least: read() of
# whole erase blocks of the same partitions into files on the same tmpfs.
# The peers' way to a verified write is flash_erase, nandwrite -p, nanddump of
# the data (no OOB) and cmp against the image, in one shell.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reps=3
case ${1:-} in [0-9]*) reps=$1; shift ;; esac
arch=amd64
if [ "${1:-}" = --arch ]; then arch=$2; shift 2; fi
case $arch in
    amd64) out=$root/build/bench/kernel cxx=g++ preset=static sha_x86=-fno-schedule-insns2 ;;
    arm64) out=$root/build/bench/kernel-arm64 cxx=aarch64-linux-gnu-g++ preset=aarch64-static sha_x86= ;;
    *) echo "kernel-bench.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
mkdir -p "$out"
res=$out/run/results/bench/results
tool="" jobs=""
if [ "${1:-}" = --report ]; then
    reps=--report
    res=$2
else
    while [ $# -gt 0 ]; do
        case $1 in
            --nandtool) tool=$(realpath "$2") ;;
            --jobs) jobs=$2 ;;
            *) echo "kernel-bench.sh: unknown argument $1" >&2; exit 2 ;;
        esac
        shift 2
    done
    cmake --preset "$preset" -S "$root" >/dev/null
    cmake --build --preset "$preset" >/dev/null
    cmake --preset release -S "$root" >/dev/null
    cmake --build --preset release >/dev/null
    "$cxx" -std=c++20 -O2 -static -o "$out/mtdkit" "$root/tests/kernel/mtdkit.cpp"

    extra=$out/extra
    rm -rf "$extra"
    mkdir -p "$extra/bench"
    cp "$root/bench/nanddump-all.sh" "$root/bench/peers-restore.sh" "$root/bench/nanddump-verify.sh" "$extra/bench/"
    # The engines built as the product builds them (see src/CMakeLists.txt).
    "$cxx" -std=c++20 -Os -static -fno-exceptions -fno-rtti -I"$root/src" -o "$extra/bench/sha256-bench" \
        "$root/bench/sha256-bench.cpp" "$root/src/common/sha256.cpp" "$root/src/common/sha256_x86.cpp" \
        "$root/src/common/sha256_arm.cpp" "$root/src/common/fingerprint.cpp" -O2 -fno-tree-vectorize -fno-tree-slp-vectorize $sha_x86

    # kt_reps reaches the guest's environment through the kernel command line.
    bash "$root/tests/kernel/run-suite.sh" --arch "$arch" --nandtool "${tool:-$root/build/$preset/src/nandtool}" \
        --mtdkit "$out/mtdkit" --out "$out/run" --guest-main "$root/bench/guest-bench.sh" \
        --extra "$extra" --memory 2048 --timeout 1800 --env "kt_reps=$reps" ${jobs:+--env "kt_jobs=$jobs"} >"$out/run.log" 2>&1 || {
        cat "$out/run.log"
        exit 1
    }
    [ -s "$res" ] || { cat "$out/run.log"; echo "no results"; exit 1; }
fi

sha=$(dirname "$res")/sha256
[ ! -s "$sha" ] || { echo "SHA-256 in this guest ($arch), bench/sha256-bench 64 MiB:"; sed 's/^/    /' "$sha"; echo; }
calls=$(dirname "$res")/calls
[ -s "$calls" ] || { echo "no call counts beside $res"; exit 1; }
val() { awk -v n="$1" -v f="$2" '$1 == n { print $f; found = 1 } END { if (!found) print 0 }' "$3"; }
secs() { val "$1" 2 "$res"; }
rss() { val "$1" 3 "$res"; }
# Device requests per page of flash covered, from the traced run.
perpage() { awk -v n="$1" '$1 == n { printf "%.2f", $2 / $9; found = 1 } END { if (!found) printf "-" }' "$calls"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

for j in $(awk 'NF == 4 && $4 != 0 { print $1 }' "$res"); do
    echo "WARNING: the last timed run of $j ended with status $(val "$j" 4 "$res")"
done

# row LABEL TOOL PEER PEER_CALLS FLOOR GOAL
row() {
    local f=-
    [ "$5" = - ] || f=$(ratio "$(secs "$2")" "$(secs "$5")")
    printf '| %s | %.2f s | %.2f s | %s | %s | %s / %s | %s / %s MiB | %s |\n' "$1" "$(secs "$2")" "$(secs "$3")" \
        "$(ratio "$(secs "$2")" "$(secs "$3")")" "$f" "$(perpage "$2")" "$(perpage "$4")" \
        "$(mib "$(rss "$2")")" "$(mib "$(rss "$3")")" "$6"
}
echo "| job | nandtool | peer | × peer | × floor | device requests per page (tool / peer) | peak RSS (tool / peer) | goal |"
echo "|---|---|---|---|---|---|---|---|"
row "read mtd9 0 vs \`nanddump --oob\`" read nanddump nanddump floor "≤ 0.60 × peer, ≤ 1.00 × floor, ≤ 0.05 requests"
row "dump vs \`nanddump --oob\` of each partition" dump nanddump_all nanddump floor_all "≤ 0.60 × peer, ≤ 1.00 × floor, ≤ 0.05 requests"
row "dump vs \`nanddump --oob\` of each partition + \`sha256sum\` of the files" dump nanddump_sums nanddump floor_all "shown beside"
row "info (all ten partitions) vs \`nanddump --oob\` of each partition" info nanddump_all nanddump floor_all "≤ 1.00 × floor"
row "info mtd9 vs \`nanddump --oob\`" info_mtd9 nanddump nanddump floor "≤ 1.00 × floor"
row "metrics (all ten partitions) vs \`nanddump --oob\` of each partition" metrics nanddump_all nanddump floor_all "≤ 1.00 × floor"
row "erase mtd9 vs \`flash_erase\`" erase flash_erase flash_erase - "≤ 0.50 × peer"
row "write mtd9 (erase, program, verify) vs \`flash_erase\` + \`nandwrite -p\` + \`nanddump\` + \`cmp\`" write peers_write - - "≤ 0.75 × peer"
row "write mtd9 vs \`nandwrite -p\` alone (erased first)" write nandwrite nandwrite - "shown beside"
row "restore of the whole dump vs per partition \`flash_erase\` + \`nandwrite --oob -k\` + \`nanddump --oob\` + \`cmp\`" restore peers_restore peers_restore - "≤ 0.30 × peer"
row "restore vs the same without \`-k\` (pages of 0xFF programmed too)" restore peers_restore_all peers_restore - "shown beside"
row "verify mtd9 <image> vs the data floor" verify floor floor floor "≤ 1.00 × floor"
row "verify of a whole dump vs \`nanddump --oob\` + \`cmp\` of each partition + \`sha256sum -c\`" verify_all peers_verify_all nanddump floor_all "≤ 0.60 × peer"
row "write mtd9 of the image already there vs the first write" write_again write write - "≤ 0.60 × first"
printf '| data floor: `read()` of whole blocks, data only: mtd9 / all ten | %.2f s | %.2f s | | | %s / %s | %s / %s MiB | |\n' \
    "$(secs floor)" "$(secs floor_all)" "$(perpage floor)" "$(perpage floor)" "$(mib "$(rss floor)")" "$(mib "$(rss floor_all)")"
echo
echo "For scale: \`read()\` of mtd9 page by page, data only, $(printf %.2f "$(secs floor_pages)") s ($(ratio "$(secs floor_pages)" "$(secs floor)") × the floor);" \
    "read mtd9 0 is $(ratio "$(secs read)" "$(secs floor_pages)") × that; nanddump --oob $(ratio "$(secs nanddump)" "$(secs floor)") × the floor."
echo "The peers' device requests are counted on the first 8 MiB of mtd9 (nanddump of the data alone: $(perpage nanddump_data) per page); the write's peer column is the erase, program, read-back chain, whose requests are those of its parts."
awk '$1 == "read" || $1 == "dump" || $1 == "info" || $1 == "metrics" || $1 == "write" || $1 == "erase" || $1 == "restore" {
        printf "nandtool %-5s: %d device requests (%.3f per page: ioctl %d, lseek %d, read %d, write %d); output %d write() or writev() calls, %.0f KiB each\n",
            $1, $2, $2 / $9, $3, $4, $5, $6, $7, ($7 > 0 ? $8 / $7 / 1024 : 0) }' "$calls"
split=$(dirname "$res")/split
[ ! -s "$split" ] || awk '{ printf "%s, one run under busybox time: real %s s, user %s s, system %s s\n", ($1 == "restore" ? "nandtool restore" : $1), $3, $5, $7 }' "$split"
grep -q '^same read_vs_nanddump' "$res" && echo "read mtd9 0 output is byte-identical with nanddump --oob"
grep -q '^same dump_vs_nanddump' "$res" && echo "dump's ten files are byte-identical with nanddump --oob of each partition"
grep -q '^same restore_vs_dump' "$res" && echo "after restore, nanddump --oob of each partition is byte-identical with the dump's file"
grep -q '^same peers_restore_vs_dump' "$res" && echo "the peers' restore read back the dump's ten files exactly"
grep -q '^same verify_image' "$res" && grep -q '^differs verify_old_image' "$res" &&
    echo "verify mtd9: success on the image written, failure on another image"
grep -q '^same verify_dump' "$res" && grep -q '^same peers_verify_dump' "$res" &&
    echo "verify of the dump and the peers' way agree: the flash holds the dump"
awk '$1 == "verify" || $1 == "verify_all" || $1 == "write_again" {
        printf "nandtool %-11s: %d device requests (%.3f per page: ioctl %d, lseek %d, read %d, write %d)\n",
            $1, $2, $2 / $9, $3, $4, $5, $6 }' "$calls"
for f in "$root/build/release/src/nandtool" "$root/build/static/src/nandtool"; do
    [ -f "$f" ] || continue
    strip -o "$out/stripped" "$f"
    echo "stripped $(realpath --relative-to="$root" "$f"): $(stat -c %s "$out/stripped") bytes"
done
[ "$reps" = --report ] || echo "command: bash bench/kernel-bench.sh $reps --arch $arch${tool:+ --nandtool $tool}${jobs:+ --jobs $jobs}   (raw results: $res, call counts and times beside it)"
