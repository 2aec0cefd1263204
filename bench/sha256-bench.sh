#!/bin/sh
# Builds bench/sha256-bench.cpp with the tool's SHA-256 the way the release
# builds compile it, and runs it natively, under qemu-x86_64 and, where the
# cross compiler and qemu-arm are installed, as the armhf static build under
# qemu-arm. A debug build (-O0, as the test suites' binaries are) runs
# natively too.
#
# qemu-x86_64 (user mode) is only a proxy for the benchmark guest's TCG: its
# memory accesses skip the guest's software TLB, so it understates what loads
# and stores cost there, and a change can gain in one and lose in the other.
# The binary runs unchanged in the guest (`x86-static MIB PIECE`) for the
# final word.
#
#   bench/sha256-bench.sh [MIB [PIECE]]
#
# SHA_SRC  the sha256.cpp to build (default: this tree's), e.g. an earlier
#          version from `git show REV:src/common/sha256.cpp > old.cpp`
# SHA_FLAGS  the options its release builds add for it; keep the default equal
#          to the per-file options in src/CMakeLists.txt
# OUT      where the binaries go (default: build/sha256-bench)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
src=${SHA_SRC:-$root/src/common/sha256.cpp}
sha_flags=${SHA_FLAGS--O2 -fno-tree-vectorize -fno-tree-slp-vectorize}
out=${OUT:-$root/build/sha256-bench}
mib=${1:-64}
piece=${2:-2112}
mkdir -p "$out"

# The static preset: MinSizeRel (-Os -DNDEBUG), sections for --gc-sections,
# the product's -fno-exceptions -fno-rtti; the per-file options come last, as
# CMake puts them.
common="-std=c++20 -Wall -Wextra -Wpedantic -Werror -fno-exceptions -fno-rtti -I$root/src"
release="-Os -DNDEBUG -ffunction-sections -fdata-sections"

build() {  # build NAME CXX BUILD_FLAGS SHA_FLAGS LINK_FLAGS
    # shellcheck disable=SC2086
    $2 $common $3 $4 -c "$src" -o "$out/$1-sha256.o"
    # shellcheck disable=SC2086
    $2 $common $3 -c "$root/bench/sha256-bench.cpp" -o "$out/$1-main.o"
    for f in sha256_x86 sha256_arm fingerprint; do
        # shellcheck disable=SC2086
        $2 $common $3 -O2 -c "$root/src/common/$f.cpp" -o "$out/$1-$f.o"
    done
    # shellcheck disable=SC2086
    $2 $5 "$out/$1-main.o" "$out/$1-sha256.o" "$out/$1-sha256_x86.o" "$out/$1-sha256_arm.o" \
        "$out/$1-fingerprint.o" -o "$out/$1"
}

run() {  # run LABEL COMMAND...
    label=$1
    shift
    printf '%-22s %s\n' "$label" "$("$@" "$mib" "$piece")"
}

build x86-static g++ "$release" "$sha_flags" "-static -Wl,--gc-sections"
build x86-debug g++ "-g" "" ""
run "native static" "$out/x86-static"
run "native debug" "$out/x86-debug"
if command -v qemu-x86_64 >/dev/null; then
    run "qemu-x86_64 static" qemu-x86_64 "$out/x86-static"
else
    echo "qemu-x86_64: not installed (apt-get install qemu-user)"
fi
if command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null; then
    build armhf-static arm-linux-gnueabihf-g++ "$release" "$sha_flags" "-static -Wl,--gc-sections"
    run "qemu-arm armhf static" qemu-arm "$out/armhf-static"
else
    echo "qemu-arm armhf: needs arm-linux-gnueabihf-g++ and qemu-user"
fi
