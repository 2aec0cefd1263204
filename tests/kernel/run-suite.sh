#!/usr/bin/env bash
# Boots Debian's own kernel under QEMU (TCG) with nandsim and runs the
# scenarios in scenarios/ against a static nandtool, with mtd-utils and the
# U-Boot environment tools as referees. The results come back on a raw virtio
# disk (a tar archive) and the status as marker lines on the serial console.
#
#   run-suite.sh --arch amd64|armhf|arm64 --nandtool BIN --mtdkit BIN --out DIR
#                [--geoms sp,lp,4k,bch4,bch8] [--scenarios 10-erase,...] [--timeout SECONDS]
#                [--extra DIR]   (more files for /suite in the guest)
#                [--guest-main FILE] (another script in place of guest-main.sh)
#                [--memory MiB] [--env NAME=VALUE] (for the guest's scripts)
#                [--one-guest]  (all geometries in one guest, not one guest each)
#                [--split N]    (N guests per geometry, the scenarios dealt out
#                                among them in turn: for a machine with cores
#                                to spare, so that no guest runs long alone)
#                [--modules "M..."] (more kernel modules, loaded at boot)
#                [--cpu MODEL] (QEMU's CPU for armhf or arm64, e.g. max: an
#                ARMv8 CPU with the SHA2 instructions for the armhf guest)
#
# The kernel and the guest's programs are Debian packages, fetched with
# apt-get download and unpacked with dpkg-deb -x into a cache folder that later
# runs reuse: $NANDTOOL_KERNEL_CACHE, or ~/.cache/nandtool-kernel. Nothing is
# installed on the host. Exit status: 0 all scenarios passed, 1 a failure,
# 77 skipped (QEMU, a host tool or a package can't be had).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cpu="" arch=amd64 nandtool="" mtdkit="" out="" geoms="" scenarios="" limit=600 extra="" guest_main="" memory=1024 guest_env="" split=1 more_modules="" guests_per_geom=1
while [ $# -gt 0 ]; do
    case $1 in
        --arch) arch=$2 ;;
        --nandtool) nandtool=$2 ;;
        --mtdkit) mtdkit=$2 ;;
        --out) out=$2 ;;
        --geoms) geoms=$2 ;;
        --scenarios) scenarios=$2 ;;
        --timeout) limit=$2 ;;
        --extra) extra=$2 ;;
        --guest-main) guest_main=$2 ;;
        --memory) memory=$2 ;;
        --env) guest_env="$guest_env $2" ;;
        --one-guest) split=0; shift; continue ;;
        --modules) more_modules=$2 ;;
        --cpu) cpu=$2 ;;
        --split) guests_per_geom=$2 ;;
        *) echo "run-suite.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
[ -n "$nandtool" ] && [ -n "$mtdkit" ] && [ -n "$out" ] || { echo "run-suite.sh: --nandtool, --mtdkit and --out are needed" >&2; exit 2; }

# Results of an earlier run must not outlive a run that is skipped or fails.
rm -rf "$out/passed" "$out/results"

skip() {
    echo "SKIPPED: the kernel suite can't run: $*"
    echo "         (scripts/install-deps.sh kernel installs what the host needs)"
    exit 77
}
fail() { echo "FAILED: $*"; exit 1; }

case $arch in
    amd64)
        qemu=qemu-system-x86_64 triplet=x86_64-linux-gnu image_pkg=linux-image-amd64
        guest_modules="virtio_pci virtio_blk mtd nand" console=ttyS0 ;;
    armhf)
        qemu=qemu-system-arm triplet=arm-linux-gnueabihf image_pkg=linux-image-armmp
        guest_modules="virtio_mmio virtio_blk" console=ttyAMA0 ;;
    arm64)
        qemu=qemu-system-aarch64 triplet=aarch64-linux-gnu image_pkg=linux-image-arm64
        guest_modules="virtio_mmio virtio_blk mtd nand" console=ttyAMA0 ;;
    *) fail "unknown architecture $arch" ;;
esac
host_arch=$(dpkg --print-architecture 2>/dev/null)
pkg_arch=""
[ "$arch" = "$host_arch" ] || pkg_arch=$arch

command -v "$qemu" >/dev/null || skip "$qemu is not installed"
for t in apt-get apt-cache dpkg-deb depmod modprobe cpio xz readelf timeout tar; do
    command -v "$t" >/dev/null || skip "$t is not installed"
done

cache=${NANDTOOL_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nandtool-kernel}/$arch
mkdir -p "$cache" "$out" || fail "can't create $cache or $out"

# --- the guest's packages, fetched once -------------------------------------
# A foreign architecture gets apt lists of its own in the cache, so the host's
# dpkg needs no new architecture.
apt_opts=()
if [ -n "$pkg_arch" ]; then
    mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial"
    touch "$cache/apt/status"
    apt_opts=(-o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
        -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache=$cache/apt/cache"
        -o "Dir::State::Status=$cache/apt/status")
fi

apt_update_once() {
    [ -z "${apt_updated:-}" ] || return 1
    apt_updated=1
    [ -n "$pkg_arch" ] || [ "$(id -u)" -eq 0 ] || return 1
    echo "kernel suite: apt-get update${pkg_arch:+ (own lists for $arch)}"
    apt-get "${apt_opts[@]}" update -qq >/dev/null 2>&1
}

kernel_package() {
    apt-cache "${apt_opts[@]}" depends "$image_pkg" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'
}

fetch_packages() {
    local kpkg
    [ -z "$pkg_arch" ] || apt_update_once
    kpkg=$(kernel_package)
    if [ -z "$kpkg" ] && apt_update_once; then kpkg=$(kernel_package); fi
    [ -n "$kpkg" ] || skip "apt knows no $image_pkg for $arch"
    kpkg=${kpkg%%:*}
    local pkgs="$kpkg busybox-static mtd-utils u-boot-tools libubootenv-tool libubootenv0.1 libc6 zlib1g strace libunwind8 liblzma5"
    rm -rf "$cache/debs" "$cache/root"
    mkdir -p "$cache/debs" "$cache/root"
    echo "kernel suite: downloading $pkgs ($arch)"
    if ! (cd "$cache/debs" && apt-get "${apt_opts[@]}" download $pkgs >/dev/null 2>"$cache/download.log"); then
        apt_update_once && (cd "$cache/debs" && apt-get "${apt_opts[@]}" download $pkgs >/dev/null 2>"$cache/download.log") \
            || { cat "$cache/download.log"; skip "apt-get download failed"; }
    fi
    for d in "$cache"/debs/*.deb; do
        dpkg-deb -x "$d" "$cache/root" || fail "dpkg-deb -x $d"
    done
    kver=$(ls "$cache/root/lib/modules" | head -n1)
    [ -n "$kver" ] || fail "no modules in $kpkg"
    depmod -b "$cache/root" "$kver" || fail "depmod"
    echo "$kver" >"$cache/kver"
}

# Runs side by side (ctest -j) share the cache: one fills it, the others wait.
exec 9>"$cache/.lock"
flock 9
[ -s "$cache/kver" ] && [ -d "$cache/root/lib/modules/$(cat "$cache/kver")" ] || fetch_packages
kver=$(cat "$cache/kver")
root=$cache/root

# Debian's arm64 kernel has no raw NAND: nandsim and what it needs are built
# from the same version's sources, once per cache.
if [ "$arch" = arm64 ]; then
    why=$(bash "$here/build-nand-modules.sh" --cache "$cache" --kver "$kver") || skip "$why"
fi

# --- the kernel image ---------------------------------------------------------
# amd64: the ELF vmlinux cut out of the bzImage and booted through QEMU's PVH
# entry saves the guest the xz decompression, seconds under TCG.
kernel=$root/boot/vmlinuz-$kver
if [ "$arch" = amd64 ]; then
    if [ ! -s "$cache/vmlinux" ]; then
        off=$(grep -abo $'\xfd7zXZ\x00' "$kernel" | head -n1 | cut -d: -f1)
        if [ -n "$off" ]; then
            tail -c +$((off + 1)) "$kernel" | xz -dc --single-stream >"$cache/vmlinux.tmp" 2>/dev/null
            if [ "$(head -c 4 "$cache/vmlinux.tmp" | od -An -c | tr -d ' ')" = '177ELF' ]; then
                mv "$cache/vmlinux.tmp" "$cache/vmlinux"
            fi
        fi
        rm -f "$cache/vmlinux.tmp"
    fi
    [ -s "$cache/vmlinux" ] && kernel=$cache/vmlinux
fi

exec 9>&-

# --- the initramfs ------------------------------------------------------------
stage=$out/.stage
rm -rf "$stage"
mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,lib/modules,etc,proc,sys,dev,tmp,suite} || fail "stage"

cp "$root/bin/busybox" "$stage/bin/busybox"
cp "$here/guest/init" "$stage/init"
chmod +x "$stage/init"

# Modules in load order, each once; nandsim itself is loaded by the scenarios.
modlist=$(for m in $guest_modules $more_modules nandsim; do
    modprobe -d "$root" -S "$kver" --show-depends "$m" 2>/dev/null | awk '$1 == "insmod" {print $2}'
done | awk '!seen[$0]++')
[ -n "$modlist" ] || fail "modprobe --show-depends found no modules"
: >"$stage/lib/modules/order"
for f in $modlist; do
    name=$(basename "$f" .ko)
    case $f in *.ko.xz) name=$(basename "$f" .ko.xz); xz -dc "$f" >"$stage/lib/modules/$name.ko" ;;
        *) cp "$f" "$stage/lib/modules/$name.ko" ;; esac
    [ "$name" = nandsim ] || echo "$name" >>"$stage/lib/modules/order"
done

# The peers, with the shared libraries and loader they name.
copy_with_libs() {
    local bin=$1 dest=$2
    cp -a "$root$bin" "$stage$dest" || return 1
    local interp
    interp=$(readelf -l "$root$bin" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
    if [ -n "$interp" ] && [ ! -e "$stage$interp" ]; then
        mkdir -p "$stage$(dirname "$interp")"
        cp -L "$root$interp" "$stage$interp" 2>/dev/null || cp -L "$root/lib/$triplet/$(basename "$interp")" "$stage$interp"
    fi
    local queue="$root$bin" lib
    while [ -n "$queue" ]; do
        set -- $queue
        local cur=$1
        shift
        queue="$*"
        for lib in $(readelf -d "$cur" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            [ -e "$stage/lib/$triplet/$lib" ] && continue
            for d in lib/$triplet usr/lib/$triplet lib usr/lib; do
                if [ -e "$root/$d/$lib" ]; then
                    mkdir -p "$stage/lib/$triplet"
                    cp -L "$root/$d/$lib" "$stage/lib/$triplet/$lib"
                    queue="$queue $root/$d/$lib"
                    break
                fi
            done
        done
    done
}
for b in nanddump nandwrite flash_erase mtdinfo; do
    copy_with_libs /usr/sbin/$b /usr/sbin/$b || fail "no $b in mtd-utils"
done
copy_with_libs /usr/bin/mkenvimage /usr/bin/mkenvimage || fail "no mkenvimage"
copy_with_libs /usr/bin/fw_printenv /usr/bin/fw_printenv || fail "no fw_printenv"
ln -sf fw_printenv "$stage/usr/bin/fw_setenv"
[ -x "$root/usr/bin/strace" ] && copy_with_libs /usr/bin/strace /usr/bin/strace

# The suite: the tool under test, the helper, the scenarios.
cp "$nandtool" "$stage/suite/nandtool" || fail "no $nandtool"
cp "$mtdkit" "$stage/suite/mtdkit" || fail "no $mtdkit"
cp -r "$here/scenarios" "$stage/suite/scenarios"
cp "${guest_main:-$here/guest/guest-main.sh}" "$stage/suite/guest-main.sh"
[ -z "$extra" ] || cp -r "$extra"/. "$stage/suite/"

initrd=$out/initrd.cpio
(cd "$stage" && find . -print0 | cpio --null -o -H newc --quiet) >"$initrd" || fail "cpio"

# --- the boot -----------------------------------------------------------------
# The scenarios' guest runs one geometry per guest, the guests side by side:
# TCG emulates a guest on one host core, so the suite takes the time of its
# slowest geometry. Another guest script (the benchmark) gets one guest.
# With --split N each geometry's scenarios are dealt out to N guests (part
# GEOM.I), the dearest first (scenario-costs.txt), each to the guest with the
# least so far: a new scenario file lands in one of them with no boot of its
# own.
if [ -z "$guest_main" ] && [ "$split" = 1 ]; then
    parts=""
    for g in $(echo "${geoms:-sp,lp,4k,bch4,bch8}" | tr , ' '); do
        if [ "$guests_per_geom" -gt 1 ]; then
            for i in $(seq 1 "$guests_per_geom"); do parts="$parts $g.$i"; done
        else
            parts="$parts $g"
        fi
    done
else
    parts=all
fi

# The scenarios of part GEOM.I, comma-separated (all of them for GEOM).
part_scenarios() {
    local part=$1
    case $part in *.*) ;; *) echo "$scenarios"; return ;; esac
    # Only those the geometry runs (lib.sh's geom_runs), so that no guest
    # boots for nothing.
    { if [ -n "$scenarios" ]; then echo "$scenarios" | tr , '\n'
      else ls "$here/scenarios" | sed -n 's/^\([0-9].*\)\.sh$/\1/p'; fi; } |
    sh -c '. "$1/lib.sh"; geom_set "$2" >/dev/null || exit 1
           while read -r s; do geom_runs "$s" && echo "$s"; done' _ "$here/scenarios" "${part%.*}" |
    awk -v costs="$here/scenario-costs.txt" -v n="$guests_per_geom" -v want="${part#*.}" '
        BEGIN { while ((getline l < costs) > 0) if (l !~ /^#/) { split(l, f, " "); cost[f[1]] = f[2] } }
        { name[NR] = $1; c[NR] = ($1 in cost) ? cost[$1] : 5 }
        END {
            for (k = 1; k <= NR; k++) {          # the dearest left, ties by name
                best = 0
                for (j = 1; j <= NR; j++)
                    if (!(j in done) && (best == 0 || c[j] > c[best])) best = j
                done[best] = 1
                g = 1
                for (i = 2; i <= n; i++) if (load[i] < load[g]) g = i
                load[g] += c[best]
                if (g == want) mine[best] = 1
            }
            for (j = 1; j <= NR; j++) if (j in mine) out = out (out == "" ? "" : ",") name[j]
            print out
        }'
}

# boot_guest PART: starts QEMU in the background; its console goes to
# console-PART.log and its results to results-PART.disk.
boot_guest() {
    local part=$1 disk=$out/results-$1.disk log=$out/console-$1.log
    local append="console=$console panic=-1 loglevel=4 rdinit=/init"
    # Under TCG on a loaded host the x86 kernel's check of the IO-APIC timer
    # can time out and panic ("IO-APIC + timer doesn't work"); the emulated
    # timer is sound, so the check is skipped.
    [ "$arch" != amd64 ] || append="$append no_timer_check"
    rm -f "$disk" "$log"
    truncate -s 1G "$disk"
    if [ "$part" != all ]; then append="$append kt_geoms=${part%.*}"
    elif [ -n "$geoms" ]; then append="$append kt_geoms=$geoms"; fi
    local own
    if [ "$part" = all ]; then own=$scenarios; else own=$(part_scenarios "$part"); fi
    [ -z "$own" ] || append="$append kt_scenarios=$own"
    append="$append$guest_env"
    local qemu_args=(-m "$memory" -smp 1 -nodefaults -display none -no-reboot -serial "file:$log"
        -kernel "$kernel" -initrd "$initrd" -append "$append")
    case $arch in
        amd64) qemu_args+=(-accel tcg -drive "file=$disk,format=raw,if=virtio") ;;
        armhf) qemu_args+=(-M virt -cpu "${cpu:-cortex-a15}" -drive "file=$disk,format=raw,if=none,id=d0"
            -device virtio-blk-device,drive=d0) ;;
        # The default pointer authentication (QARMA) is 3 to 5 times slower under TCG.
        arm64) qemu_args+=(-M virt -cpu "${cpu:-max,pauth-impdef=on}" -drive "file=$disk,format=raw,if=none,id=d0"
            -device virtio-blk-device,drive=d0) ;;
    esac
    timeout -k 5 "$limit" "$qemu" "${qemu_args[@]}" </dev/null &
}

# A part with no scenario of its own (more guests than the geometry has
# scenarios) boots no guest.
if [ "$guests_per_geom" -gt 1 ]; then
    kept=""
    for part in $parts; do [ -z "$(part_scenarios "$part")" ] || kept="$kept $part"; done
    parts=$kept
fi
echo "kernel suite: booting $kver ($arch) under $qemu, TCG, limit ${limit}s, guests: $parts"
start=$(date +%s.%N)
pids=""
for part in $parts; do
    boot_guest "$part"
    pids="$pids $!"
done
rm -rf "$out/results" "$out/console.log"
mkdir -p "$out/results"
broken="" status=0
set -- $pids
for part in $parts; do
    wait "$1"
    qrc=$?
    shift
    log=$out/console-$part.log disk=$out/results-$part.disk
    cat "$log" >>"$out/console.log"
    grep -a '^--- \|^FAIL\|^@@KT' "$log" | sed 's/\r$//'
    if [ $qrc -eq 124 ] || [ $qrc -eq 137 ]; then
        tail -n 40 "$log"
        broken="$broken $part: the guest did not finish within ${limit}s;"
        continue
    fi
    if ! grep -aq '@@KT done' "$log"; then
        tail -n 40 "$log"
        broken="$broken $part: the guest stopped before handing over its results (qemu status $qrc);"
        continue
    fi
    tar -xf "$disk" -C "$out/results" || broken="$broken $part: the results disk holds no archive;"
    rm -f "$disk"
    # A marker may follow other output on its line (a progress display).
    part_status=$(grep -ao '@@KT status [0-9]*' "$log" | tail -n1 | awk '{print $3}')
    [ "$part_status" = 0 ] || status=1
done
end=$(date +%s.%N)
echo "kernel suite: guests ran $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')s"
[ -z "$broken" ] || fail "$broken"

nfail=$(cat "$out"/results/*/*/checks 2>/dev/null | grep -c '^FAIL')
nok=$(cat "$out"/results/*/*/checks 2>/dev/null | grep -c '^ok')
echo "kernel suite: $nok checks passed, $nfail failed (results in $out/results)"
[ "$status" = 0 ] && [ "$nfail" -eq 0 ] || exit 1
touch "$out/passed"
exit 0
