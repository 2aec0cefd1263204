#!/usr/bin/env bash
# Debian's arm64 kernel is built without raw NAND (no nand.ko, no nandsim.ko,
# and the software Hamming ECC left out of nandcore.ko). This builds the three
# modules the suite needs, ecc-sw-hamming, nand and nandsim, as external
# modules from the same version's Debian sources, and puts them into the
# guest's module tree (lib/modules/KVER/extra, then depmod -b):
#
#   build-nand-modules.sh --cache DIR --kver KVER [--jobs N]
#
# DIR is run-suite.sh's arm64 cache: root/ (the guest's unpacked packages),
# debs/ (the kernel package, for its version) and apt/ (apt lists of its own
# for arm64). Fetched with apt-get download and unpacked with dpkg-deb -x into
# DIR/nand-build: linux-source-6.1 (only drivers/mtd/nand/ is taken out of its
# tarball), linux-headers-KVER and its -common part (arm64), and the host's own
# linux-kbuild-6.1 (modpost and fixdep run on the host); cross-compiled with
# aarch64-linux-gnu-gcc-12, the compiler Debian built the kernel with. Nothing
# is installed on the host. The modules are kept in DIR/nand-modules/KVER with
# a stamp, so a cache builds them once per kernel version.
#
# Progress goes to stderr. Exit status 0 when the guest's tree has the modules;
# 77 when they can't be had, with one line on stdout saying why.
set -uo pipefail

cache="" kver="" jobs=4
while [ $# -gt 0 ]; do
    case $1 in
        --cache) cache=$2 ;;
        --kver) kver=$2 ;;
        --jobs) jobs=$2 ;;
        *) echo "build-nand-modules.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
[ -n "$cache" ] && [ -n "$kver" ] || { echo "build-nand-modules.sh: --cache and --kver are needed" >&2; exit 2; }

cant() {
    echo "nandsim for the arm64 kernel $kver can't be built: $*"
    exit 77
}

modules="ecc-sw-hamming nand nandsim"
kept=$cache/nand-modules/$kver
extra=$cache/root/lib/modules/$kver/extra

# Copies the kept modules into the guest's tree, depmod only when they changed.
install_modules() {
    local m changed=0
    mkdir -p "$extra" || cant "can't create $extra"
    for m in $modules; do
        cmp -s "$kept/$m.ko" "$extra/$m.ko" && continue
        cp "$kept/$m.ko" "$extra/$m.ko" || cant "can't copy $m.ko into $extra"
        changed=1
    done
    if [ "$changed" = 1 ] || [ ! -s "$cache/root/lib/modules/$kver/modules.dep" ]; then
        depmod -b "$cache/root" "$kver" || cant "depmod -b $cache/root $kver failed"
    fi
    exit 0
}

[ -f "$kept/stamp" ] && [ "$(cut -d" " -f1 "$kept/stamp")" = "$kver" ] && install_modules

# --- what the build needs on the host -----------------------------------------
# On an arm64 host: the host's compiler and apt lists.
cross=aarch64-linux-gnu-
arm64_apt=(-o APT::Architecture=arm64 -o APT::Architectures=arm64
    -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache=$cache/apt/cache"
    -o "Dir::State::Status=$cache/apt/status")
if [ "$(dpkg --print-architecture 2>/dev/null)" = arm64 ]; then
    cross="" arm64_apt=()
fi
for t in make "${cross}gcc-12" "${cross}ld" dpkg-deb apt-get tar xz depmod; do
    command -v "$t" >/dev/null || cant "$t is not installed"
done

# The kernel package's version names the sources and headers of the same
# build: the downloaded package says it, or else the cache's apt lists.
image_deb=$(ls "$cache"/debs/linux-image-"$kver"_*.deb 2>/dev/null | head -n1)
if [ -n "$image_deb" ]; then
    ver=$(dpkg-deb -f "$image_deb" Version)
else
    ver=$(apt-cache "${arm64_apt[@]}" show "linux-image-$kver" 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
fi
[ -n "$ver" ] || cant "the version of linux-image-$kver is unknown (no package in $cache/debs, not in its apt lists)"
common=${kver%-arm64}-common

work=$cache/nand-build
log=$cache/nand-build.log
rm -rf "$work"
mkdir -p "$work/debs" "$work/root" || cant "can't create $work"
: >"$log"
echo "kernel suite: building ecc-sw-hamming, nand and nandsim for $kver ($ver) from Debian's sources" >&2

# The arm64 and architecture-independent packages from the cache's own lists,
# the host's kbuild helpers from the host's lists; each list is refreshed once
# when it lacks this version.
download() { # download WHERE PACKAGE...
    local where=$1 opts=()
    shift
    [ "$where" = host ] || [ ${#arm64_apt[@]} -eq 0 ] || opts=("${arm64_apt[@]}")
    (cd "$work/debs" && apt-get "${opts[@]}" download "$@" >>"$log" 2>&1) && return 0
    if [ ${#opts[@]} -eq 0 ]; then
        [ "$(id -u)" -eq 0 ] || return 1
    else
        mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial"
        touch "$cache/apt/status"
    fi
    echo "kernel suite: apt-get update${opts:+ (own lists for arm64)}" >&2
    apt-get "${opts[@]}" update -qq >>"$log" 2>&1
    (cd "$work/debs" && apt-get "${opts[@]}" download "$@" >>"$log" 2>&1)
}
download arm64 "linux-source-6.1=$ver" "linux-headers-$kver=$ver" "linux-headers-$common=$ver" \
    || cant "apt-get download of linux-source-6.1, linux-headers-$kver and linux-headers-$common $ver failed (log: $log)"
download host "linux-kbuild-6.1=$ver" || cant "apt-get download of the host's linux-kbuild-6.1 $ver failed (log: $log)"

for d in "$work"/debs/*.deb; do
    dpkg-deb -x "$d" "$work/root" >>"$log" 2>&1 || cant "dpkg-deb -x $d failed"
done
rm -rf "$work/debs"

# Only the NAND drivers out of the source tarball (about 10 s: the whole
# archive is one xz stream).
src=$work/src
mkdir -p "$src"
tar -xJf "$work"/root/usr/src/linux-source-6.1.tar.xz -C "$src" --strip-components=1 \
    linux-source-6.1/drivers/mtd/nand/ >>"$log" 2>&1 || cant "drivers/mtd/nand/ is not in linux-source-6.1 $ver"
rm -f "$work"/root/usr/src/linux-source-6.1.tar.xz

# The headers' Makefile names its common part by the path it is installed at.
headers=$work/root/usr/src/linux-headers-$kver
[ -f "$headers/Makefile" ] && [ -d "$work/root/usr/src/linux-headers-$common" ] \
    || cant "linux-headers-$kver $ver has no Makefile or no common part"
sed -i "s|^include /usr/src/|include $work/root/usr/src/|" "$headers/Makefile"

# Kbuild files of our own: only these modules, whatever the kernel's config
# says of the other drivers in these folders. The software Hamming ECC is
# enabled for nand_base.c's sake (its header gives stubs otherwise).
nand=$src/drivers/mtd/nand
[ -f "$nand/ecc-sw-hamming.c" ] && [ -f "$nand/raw/nandsim.c" ] && grep -q '^nand-objs' "$nand/raw/Makefile" \
    || cant "linux-source-6.1 $ver has no ecc-sw-hamming.c, nandsim.c or nand-objs"
printf 'obj-m += ecc-sw-hamming.o\nobj-m += raw/\n' >"$nand/Kbuild"
{ echo 'obj-m += nand.o nandsim.o'; grep '^nand-objs' "$nand/raw/Makefile"; } >"$nand/raw/Kbuild"

if ! make -C "$headers" M="$nand" ARCH=arm64 CROSS_COMPILE="$cross" \
        KCFLAGS=-DCONFIG_MTD_NAND_ECC_SW_HAMMING_MODULE=1 -j "$jobs" modules >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    cant "the module build failed (log: $log)"
fi

rm -rf "$kept"
mkdir -p "$kept"
for m in $modules; do
    f=$(find "$nand" -name "$m.ko" | head -n1)
    [ -n "$f" ] || cant "the build made no $m.ko (log: $log)"
    cp "$f" "$kept/$m.ko" || cant "can't keep $m.ko in $kept"
done
echo "$kver $ver" >"$kept/stamp"
rm -rf "$work"
install_modules
