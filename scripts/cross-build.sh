#!/usr/bin/env bash
# Builds the shipping binaries (amd64, armhf and aarch64, each dynamic and
# static) with warnings as errors, and prints their stripped sizes.
# Installs nothing: the cross compilers come from scripts/packages/ship.txt.
# Fails when a stripped dynamic binary is over 96 KiB: the room kept for it on
# the device's flash. (The first releases kept to 64 KiB; verify, info and
# refresh took the amd64 binary to 75 KiB; the stream write, metrics, the
# environment's lock wait and layout check, the per-block fingerprint and the
# SHA-256 engines to 87 KiB.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
limit=$((96 * 1024))
out=$root/build/stripped
mkdir -p "$out"

# arch  dynamic-preset  static-preset  strip-tool
targets=(
  "amd64   release  static          strip"
  "armhf   armhf    armhf-static    arm-linux-gnueabihf-strip"
  "aarch64 aarch64  aarch64-static  aarch64-linux-gnu-strip"
)

for t in "${targets[@]}"; do
  read -r _ _ _ tool <<<"$t"
  command -v "$tool" >/dev/null || {
    echo "cross-build: $tool not found; run scripts/install-deps.sh ship" >&2
    exit 1
  }
done

build() {
  local preset=$1 log=$root/build/cross-$1.log
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "cross-build: preset $preset failed" >&2
    exit 1
  fi
}

# Prints the stripped size in bytes and leaves the stripped copy in $out.
stripped_size() {
  local preset=$1 tool=$2
  "$tool" -o "$out/nandtool-$preset" "build/$preset/src/nandtool"
  stat -c %s "$out/nandtool-$preset"
}

machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }

kib() { echo "$1 B ($((($1 + 1023) / 1024)) KiB)"; }
printf '| %-7s | %-18s | %-18s | %s |\n' arch dynamic static machine
printf '|---------|--------------------|--------------------|---------|\n'
over=0
for t in "${targets[@]}"; do
  read -r arch dyn sta tool <<<"$t"
  build "$dyn"
  build "$sta"
  d=$(stripped_size "$dyn" "$tool")
  s=$(stripped_size "$sta" "$tool")
  printf '| %-7s | %18s | %18s | %s |\n' "$arch" "$(kib "$d")" "$(kib "$s")" \
    "$(machine "$out/nandtool-$dyn")"
  [ "$d" -le "$limit" ] || { echo "cross-build: $arch dynamic binary is over $((limit / 1024)) KiB" >&2; over=1; }
done
echo "stripped binaries: $out"
exit "$over"
