# Host side shared by the update-engine scenarios (SWUpdate, Mender): Debian
# packages fetched once into the kernel cache and unpacked, the engine's
# programs copied into the guest's tree with the libraries they name, and
# test keys made for the run. Sourced by bash scripts that set:
#   ENGINE        the scenario's name (cache folder amd64-$ENGINE, messages)
#   TOP_PACKAGES  the packages to fetch; every library package they depend on
#                 comes along
#   out           the scenario's output folder
# and provide skip and fail.

triplet=x86_64-linux-gnu

# The top packages and every library package they depend on, followed through
# libraries only. libelogind0 provides libsystemd0 too, and would shadow
# libsystemd.so.0: left out.
package_closure() {
    local want=$TOP_PACKAGES frontier=$TOP_PACKAGES new p
    while [ -n "$frontier" ]; do
        new=$(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
                --no-replaces --no-enhances $frontier 2>/dev/null |
            awk '$1 ~ /Depends:$/ && $2 ~ /^lib/ && $2 != "libelogind0" { sub(/:.*/, "", $2); print $2 }' | sort -u)
        frontier=""
        for p in $new; do
            case " $want " in *" $p "*) ;; *) want="$want $p" frontier="$frontier $p" ;; esac
        done
    done
    echo "$want"
}

engine_apt_updated=""
engine_apt_update_once() {
    [ -z "$engine_apt_updated" ] && [ "$(id -u)" -eq 0 ] || return 1
    engine_apt_updated=1
    echo "$ENGINE scenario: apt-get update"
    apt-get update -qq >/dev/null 2>&1
}

# fetch_engine FIRST_PACKAGE PROGRAM: the packages into $cache/root, unless
# the cache already holds them (the list of top packages is the key).
fetch_engine() {
    local first=$1 program=$2 pkgs d
    engine_cache=${NANDTOOL_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nandtool-kernel}/amd64-$ENGINE
    mkdir -p "$engine_cache" || fail "can't create $engine_cache"
    exec 8>"$engine_cache/.lock"
    flock 8
    if [ "$(head -n1 "$engine_cache/ok" 2>/dev/null)" != "$TOP_PACKAGES" ] || [ ! -x "$engine_cache/root$program" ]; then
        apt-cache show "$first" >/dev/null 2>&1 || { engine_apt_update_once; apt-cache show "$first" >/dev/null 2>&1; } ||
            skip "apt knows no package $first"
        pkgs=$(package_closure)
        rm -rf "$engine_cache/debs" "$engine_cache/root" "$engine_cache/ok"
        mkdir -p "$engine_cache/debs" "$engine_cache/root"
        echo "$ENGINE scenario: downloading $(echo $pkgs | wc -w) packages ($TOP_PACKAGES and their libraries)"
        if ! (cd "$engine_cache/debs" && apt-get download $pkgs >/dev/null 2>"$engine_cache/download.log"); then
            engine_apt_update_once && (cd "$engine_cache/debs" && apt-get download $pkgs >/dev/null 2>"$engine_cache/download.log") ||
                { tail -n 5 "$engine_cache/download.log"; skip "apt-get download of $ENGINE's packages failed"; }
        fi
        for d in "$engine_cache"/debs/*.deb; do
            dpkg-deb -x "$d" "$engine_cache/root" || fail "dpkg-deb -x $d"
        done
        [ -x "$engine_cache/root$program" ] || skip "the $first package holds no $program"
        { echo "$TOP_PACKAGES"; echo "$pkgs"; } >"$engine_cache/ok"
    fi
    exec 8>&-
    root=$engine_cache/root
    libpath=$root/lib/$triplet:$root/usr/lib/$triplet
}

# host_run PROGRAM ARGS...: a fetched program on the host, through the fetched
# loader and libraries.
host_run() { "$root/lib64/ld-linux-x86-64.so.2" --library-path "$libpath" "$root$1" "${@:2}"; }

# start_tree: the guest's tree for the engine ($extra/$ENGINE/root, copied
# over / in the guest), with the C library and its loader, so that they match
# each other whatever the kernel suite's cache holds.
start_tree() {
    extra=$out/extra
    rm -rf "$extra"
    tree=$extra/$ENGINE/root
    mkdir -p "$tree/lib/$triplet" "$tree/lib64" "$tree/usr/bin" || fail "mkdir $tree"
    cp -L "$root/lib64/ld-linux-x86-64.so.2" "$tree/lib64/" || fail "no loader"
    # libc's own companions, loaded by name at run time (user and group lookups).
    local lib
    for lib in libnss_files.so.2 libresolv.so.2; do
        [ -e "$root/lib/$triplet/$lib" ] && cp -L "$root/lib/$triplet/$lib" "$tree/lib/$triplet/"
    done
}

# copy_with_libs FILE: a program or library of the fetched packages into the
# tree, with every library it names, and theirs.
copy_with_libs() {
    mkdir -p "$tree$(dirname "$1")"
    cp -L "$root$1" "$tree$1" || return 1
    local queue="$root$1" cur lib d
    while [ -n "$queue" ]; do
        set -- $queue
        cur=$1
        shift
        queue="$*"
        for lib in $(readelf -d "$cur" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            [ -e "$tree/lib/$triplet/$lib" ] && continue
            for d in lib/$triplet usr/lib/$triplet; do
                if [ -e "$root/$d/$lib" ]; then
                    cp -L "$root/$d/$lib" "$tree/lib/$triplet/$lib"
                    queue="$queue $root/$d/$lib"
                    continue 2
                fi
            done
            echo "$ENGINE scenario: $cur needs $lib, which no fetched package holds"
            return 1
        done
    done
}

# flip_byte FILE OFFSET: inverts one byte in place.
flip_byte() {
    local b
    b=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "\\$(printf %03o $((255 - b)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# marker FILE: where the first damage marker lies in FILE.
marker() { grep -obUa 'nandtool-engine-damage-here' "$1" | head -n1 | cut -d: -f1; }

# make_images DIR: the images the guest compares with (mtdkit pattern files,
# which it can make again from their seeds): kernel.img (700001 bytes),
# rootfs.img (1.7 MB holding a damage marker), big.img (32 MiB, seed 505).
make_images() {
    "$mtdkit" pattern 501 700001 "$1/kernel.img" &&
        "$mtdkit" pattern 502 800000 "$1/rootfs.head" &&
        "$mtdkit" pattern 503 900003 "$1/rootfs.tail" &&
        "$mtdkit" pattern 505 33554432 "$1/big.img" || fail "mtdkit pattern"
    printf 'nandtool-engine-damage-here' | cat "$1/rootfs.head" - "$1/rootfs.tail" >"$1/rootfs.img"
    rm -f "$1/rootfs.head" "$1/rootfs.tail"
}

# run_guest SCRIPT_DIR: the guest, lp geometry (2 MiB kernel slots, 4 MiB
# rootfs slots, 128 KiB blocks), the scenario's guest-main.sh in place of the
# suite's, $extra as more files for /suite.
run_guest() {
    local start end rc
    start=$(date +%s.%N)
    bash "$1/../run-suite.sh" --arch amd64 --nandtool "$nandtool" --mtdkit "$mtdkit" --out "$out/guest" \
        --geoms lp --guest-main "$1/guest-main.sh" --extra "$extra" --memory 1536 --timeout "$limit"
    rc=$?
    end=$(date +%s.%N)
    echo "$ENGINE scenario: $(du -sh "$out/guest/initrd.cpio" 2>/dev/null | cut -f1) initramfs, guest run $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')s"
    [ $rc -eq 0 ] && touch "$out/passed"
    return $rc
}
