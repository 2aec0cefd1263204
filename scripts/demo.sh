#!/usr/bin/env bash
# Builds nandtool and runs it on a simulated flash with the device's ten
# partitions, so you can see what each command does without NAND hardware.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build test
cmake --preset debug -S "$root" >/dev/null
cmake --build --preset debug -j "$(nproc)" >/dev/null
bin="$root/build/debug"
tool="$bin/src/nandtool"
sim="$bin/flashsim/flashsim"
demo="$bin/demo"
rm -rf "$demo" && mkdir -p "$demo/work"
cd "$demo/work"

say() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
run() {
  say "nandtool $*"
  set +e
  "$sim" run "$demo/flash" -- "$tool" "$@"
  local rc=$?
  set -e
  echo "(exit status $rc)"
}

say "flashsim create $demo/flash --page 2048"
"$sim" create "$demo/flash" --page 2048
"$sim" fault "$demo/flash" mtd4 bad 2
"$sim" info "$demo/flash"

head -c 300000 /dev/urandom > kernel.img
{ printf 'HDR'; head -c 131072 /dev/urandom; } > boot.img
printf 'bootdelay=3\nbootcmd=nand read 0x80000000 0x200000 0x400000; bootm\nipaddr=192.168.1.10\n' > env.txt

run erase mtd5
run write mtd4 kernel.img
run verify mtd4 kernel.img
say "(the same image again: nothing to erase or program)"
run write mtd4 kernel.img
run read mtd4 0 kernel.back
run write mtd0 boot.img
run verify mtd0 boot.img
run read mtd0 0 boot.back
run write mtd3 env.txt
run read mtd3 0 env.back
printf 'bootdelay=0\nbootcmd=nand read 0x80000000 0x200000 0x400000; bootm\nserverip=192.168.1.1\n' > env.new
run verify mtd3 env.new
say "cat env.back"; cat env.back
run dump
say "ls -l"; ls -l

# A backup that can be checked, and its restore.
say "cat MANIFEST (part)"; sed -n '1,18p' MANIFEST
say "sha256sum -c SHA256SUMS"; sha256sum -c SHA256SUMS
for n in 0 1 2 3 4 5 6 7 8 9; do "$sim" run "$demo/flash" -- "$tool" erase "mtd$n" >/dev/null; done
say "(all ten partitions erased)"
run restore
run verify
mkdir -p again && cd again
"$sim" run "$demo/flash" -- "$tool" dump >/dev/null
say "cmp the second dump with the first"
for f in ../*.mem ../MANIFEST ../SHA256SUMS; do cmp "$f" "$(basename "$f")"; done && echo "identical"
cd ..
run restore mtd5 kernel_0.mem
say "nandtool read mtd4 0 - | gzip > kernel.gz"
"$sim" run "$demo/flash" -- "$tool" read mtd4 0 - 2>/dev/null | gzip > kernel.gz
gzip -dc kernel.gz | cmp - kernel.back && echo "the same bytes as kernel.back"

# A block changed behind the tool's back (a byte of its cells changed in the
# simulator's state): verify names it, a rerun of the write rewrites that
# block alone, and the image verifies again.
say "(a byte of page 70 of mtd4 changed behind the tool's back)"
printf '\000' | dd of="$demo/flash/mtd4.data" bs=1 seek=$((70 * 2048 + 5)) conv=notrunc status=none
run verify mtd4 kernel.img
run write mtd4 kernel.img
run verify mtd4 kernel.img

# Wear: a block of kernel 0 whose reads need corrections, found by info and
# rewritten from its image by refresh.
"$sim" fault "$demo/flash" mtd4 bitflips 70 1
say "(a bitflip in mtd4's block 1)"
run info mtd4
run refresh mtd4 kernel.img
