#!/usr/bin/env bash
# RAUC (Debian 12's rauc 1.8) updates the A/B slots of a nandsim chip through
# contrib/rauc: its system.conf, fw_env.config and nandtool-hook. The bundles
# are built here with the same rauc binary the guest runs, and signed with
# certificates made for this run; the guest (run-suite.sh with guest-main.sh
# from this folder) starts a session bus and `rauc service` and installs them.
#
#   run-rauc.sh --nandtool BIN --mtdkit BIN --out DIR [--timeout SECONDS]
#
# rauc, dbus-daemon and their libraries are Debian packages fetched with
# apt-get download into $NANDTOOL_KERNEL_CACHE (or ~/.cache/nandtool-kernel)
# under amd64-rauc; the host needs mksquashfs (squashfs-tools) and openssl.
# Exit status: 0 passed, 1 a failure, 77 skipped.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
nandtool="" mtdkit="" out="" limit=600
while [ $# -gt 0 ]; do
    case $1 in
        --nandtool) nandtool=$2 ;;
        --mtdkit) mtdkit=$2 ;;
        --out) out=$2 ;;
        --timeout) limit=$2 ;;
        *) echo "run-rauc.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
[ -n "$nandtool" ] && [ -n "$mtdkit" ] && [ -n "$out" ] || { echo "run-rauc.sh: --nandtool, --mtdkit and --out are needed" >&2; exit 2; }

skip() {
    echo "SKIPPED: the RAUC scenario can't run: $* (scripts/install-deps.sh rauc kernel installs the host's part)"
    exit 77
}
fail() { echo "FAILED: $*"; exit 1; }

rm -rf "$out/passed"
[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] || skip "it runs on amd64 hosts only"
for t in mksquashfs openssl apt-get apt-cache dpkg-deb readelf flock; do
    command -v "$t" >/dev/null || skip "$t is not installed"
done

cache=${NANDTOOL_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nandtool-kernel}/amd64-rauc
mkdir -p "$cache" "$out" || fail "can't create $cache or $out"
out=$(cd "$out" && pwd)

# --- rauc, the session bus and their libraries, fetched once -------------------
# The top packages and every library package they depend on, followed through
# libraries only (the rest of systemd is not needed). libelogind0 provides
# libsystemd0 too, and would shadow libsystemd.so.0: left out.
top_packages="rauc dbus-daemon dbus-bin dbus-session-bus-common libc6 zlib1g"

package_closure() {
    local want=$top_packages frontier=$top_packages new p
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

updated=""
apt_update_once() {
    [ -z "$updated" ] && [ "$(id -u)" -eq 0 ] || return 1
    updated=1
    echo "rauc scenario: apt-get update"
    apt-get update -qq >/dev/null 2>&1
}

fetch() {
    local pkgs
    apt-cache show rauc >/dev/null 2>&1 || { apt_update_once; apt-cache show rauc >/dev/null 2>&1; } ||
        skip "apt knows no package rauc"
    pkgs=$(package_closure)
    rm -rf "$cache/debs" "$cache/root" "$cache/ok"
    mkdir -p "$cache/debs" "$cache/root"
    echo "rauc scenario: downloading $(echo $pkgs | wc -w) packages (rauc, dbus-daemon and their libraries)"
    if ! (cd "$cache/debs" && apt-get download $pkgs >/dev/null 2>"$cache/download.log"); then
        apt_update_once && (cd "$cache/debs" && apt-get download $pkgs >/dev/null 2>"$cache/download.log") ||
            { tail -n 5 "$cache/download.log"; skip "apt-get download of rauc's packages failed"; }
    fi
    for d in "$cache"/debs/*.deb; do
        dpkg-deb -x "$d" "$cache/root" || fail "dpkg-deb -x $d"
    done
    [ -x "$cache/root/usr/bin/rauc" ] || skip "the rauc package holds no /usr/bin/rauc"
    { echo "$top_packages"; echo "$pkgs"; } >"$cache/ok"
}

exec 9>"$cache/.lock"
flock 9
# Fetched again when the list of top packages changed.
[ "$(head -n1 "$cache/ok" 2>/dev/null)" = "$top_packages" ] && [ -x "$cache/root/usr/bin/rauc" ] || fetch
exec 9>&-
root=$cache/root
triplet=x86_64-linux-gnu
libpath=$root/lib/$triplet:$root/usr/lib/$triplet

# The same rauc on the host, through the guest's loader and libraries.
host_rauc() { "$root/lib64/ld-linux-x86-64.so.2" --library-path "$libpath" "$root/usr/bin/rauc" "$@"; }
host_rauc --version >/dev/null 2>&1 || skip "the fetched rauc does not run on this host"

# --- the guest's tree: programs, the libraries they name, the bus config --------
# The C library and its loader come along, so that they match each other
# whatever the kernel suite's cache holds.
extra=$out/extra
rm -rf "$extra"
tree=$extra/rauc/root
mkdir -p "$tree/lib/$triplet" "$tree/lib64" "$tree/usr/bin" "$tree/usr/share" || fail "mkdir $tree"
cp -L "$root/lib64/ld-linux-x86-64.so.2" "$tree/lib64/" || fail "no loader"
copy_with_libs() {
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
            echo "rauc scenario: $1 needs $lib, which no fetched package holds"
            return 1
        done
    done
}
for b in /usr/bin/rauc /usr/bin/dbus-daemon; do
    copy_with_libs "$b" || skip "a library of $b can't be had"
done
# libc's own companions, loaded by name at run time (user and group lookups).
for lib in libnss_files.so.2 libresolv.so.2; do
    [ -e "$root/lib/$triplet/$lib" ] && cp -L "$root/lib/$triplet/$lib" "$tree/lib/$triplet/"
done
cp -r "$root/usr/share/dbus-1" "$tree/usr/share/" || fail "no dbus-1 configuration"

# --- certificates, made for this run -------------------------------------------
pki=$out/pki
rm -rf "$pki"
mkdir -p "$pki"
make_ca() {  # make_ca NAME: a CA and a signing certificate it issued
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/$1-ca.key" -out "$pki/$1-ca.pem" \
        -days 7 -subj "/CN=nandtool $1 test CA" >/dev/null 2>&1 &&
    openssl req -newkey rsa:2048 -nodes -keyout "$pki/$1-signer.key" -out "$pki/$1-signer.csr" \
        -subj "/CN=nandtool $1 test signer" >/dev/null 2>&1 &&
    openssl x509 -req -in "$pki/$1-signer.csr" -CA "$pki/$1-ca.pem" -CAkey "$pki/$1-ca.key" \
        -CAcreateserial -days 7 -out "$pki/$1-signer.pem" >/dev/null 2>&1
}
make_ca board || fail "openssl could not make the test certificates"
make_ca foreign || fail "openssl could not make the foreign certificates"

# --- bundles -----------------------------------------------------------------------
# The images are the mtdkit pattern files that the guest compares with; the
# rootfs image holds a marker, so that its bytes can be found in a bundle (the
# pattern doesn't compress, so mksquashfs stores it as it is).
bundles=$extra/rauc/bundles
mkdir -p "$bundles" "$out/content" || fail "mkdir"
"$mtdkit" pattern 501 700001 "$out/content/kernel.img" &&
    "$mtdkit" pattern 502 800000 "$out/rootfs.head" &&
    "$mtdkit" pattern 503 900003 "$out/rootfs.tail" || fail "mtdkit pattern"
printf 'nandtool-rauc-damage-here' | cat "$out/rootfs.head" - "$out/rootfs.tail" >"$out/content/rootfs.img"
rm -f "$out/rootfs.head" "$out/rootfs.tail"
cp "$top/contrib/rauc/nandtool-hook" "$out/content/"
mkdir -p "$extra/rauc/images"
cp "$out/content/kernel.img" "$out/content/rootfs.img" "$extra/rauc/images/"

# bundle FORMAT SIGNER OUT
bundle() {
    sed "s/^format=.*/format=$1/" "$top/contrib/rauc/manifest.raucm" >"$out/content/manifest.raucm"
    rm -f "$3"
    host_rauc bundle --cert "$pki/$2-signer.pem" --key "$pki/$2-signer.key" "$out/content" "$3" \
        >"$out/bundle.log" 2>&1 || { cat "$out/bundle.log"; fail "rauc bundle $3"; }
}
bundle plain board "$bundles/good.raucb"
bundle verity board "$bundles/verity.raucb"
bundle plain foreign "$bundles/foreign.raucb"

size() { stat -c %s "$1"; }
# flip_byte FILE OFFSET: inverts one byte in place.
flip_byte() {
    local b
    b=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "\\$(printf %03o $((255 - b)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# marker FILE: where the rootfs image's marker lies in a bundle.
marker() { grep -obUa 'nandtool-rauc-damage-here' "$1" | head -n1 | cut -d: -f1; }

# A plain bundle ends in its CMS signature and the signature's size (8 bytes,
# big-endian); the signature value itself ends the CMS structure.
sig_size=$(od -An -tu1 -j $(($(size "$bundles/good.raucb") - 8)) -N8 "$bundles/good.raucb" |
    awk '{ for (i = 1; i <= NF; i++) n = n * 256 + $i } END { print n }')
[ "$sig_size" -gt 100 ] && [ "$sig_size" -lt 100000 ] || fail "good.raucb: signature size $sig_size"
cp "$bundles/good.raucb" "$bundles/badsig.raucb"
flip_byte "$bundles/badsig.raucb" $(($(size "$bundles/good.raucb") - 8 - 20))
cp "$bundles/good.raucb" "$bundles/damaged.raucb"
at=$(marker "$bundles/damaged.raucb")
[ -n "$at" ] || fail "the marker is not in good.raucb"
flip_byte "$bundles/damaged.raucb" "$at"
head -c $(($(size "$bundles/good.raucb") / 2)) "$bundles/good.raucb" >"$bundles/truncated.raucb"
cp "$bundles/verity.raucb" "$bundles/verity-damaged.raucb"
at=$(marker "$bundles/verity-damaged.raucb")
[ -n "$at" ] || fail "the marker is not in verity.raucb"
flip_byte "$bundles/verity-damaged.raucb" "$at"
# The hook's other position, for a device whose nandtool checks no digest
# (sha256sum in the hook, mtdN to nandtool): the tool still takes that form.
sed 's/^NANDTOOL_CHECKS_DIGEST=.*/NANDTOOL_CHECKS_DIGEST=no/' "$top/contrib/rauc/nandtool-hook" >"$out/content/nandtool-hook"
cmp -s "$out/content/nandtool-hook" "$top/contrib/rauc/nandtool-hook" && fail "contrib's hook is not at the switch's position yes"
bundle verity board "$bundles/hookcheck.raucb"
cp "$bundles/hookcheck.raucb" "$bundles/hookcheck-damaged.raucb"
at=$(marker "$bundles/hookcheck-damaged.raucb")
[ -n "$at" ] || fail "the marker is not in hookcheck.raucb"
flip_byte "$bundles/hookcheck-damaged.raucb" "$at"
cp "$top/contrib/rauc/nandtool-hook" "$out/content/"
for b in badsig damaged truncated verity-damaged hookcheck-damaged; do
    cmp -s "$bundles/$b.raucb" "$bundles/good.raucb" && fail "$b.raucb is not damaged"
done
# The host's rauc agrees: only the two good bundles pass its signature check.
for b in good verity foreign badsig damaged truncated; do
    if host_rauc info --keyring "$pki/board-ca.pem" "$bundles/$b.raucb" >/dev/null 2>&1; then v=good; else v=refused; fi
    case $b:$v in good:good | verity:good | foreign:refused | badsig:refused | damaged:refused | truncated:refused) ;;
        *) fail "rauc info on the host: $b.raucb $v" ;; esac
done

# --- the guest's own files ----------------------------------------------------------
cp "$pki/board-ca.pem" "$extra/rauc/keyring.pem"
cp "$top/contrib/rauc/system.conf" "$top/contrib/rauc/fw_env.config" "$extra/rauc/"
cp "$here/rauc-install.sh" "$here/nandtool-wrapper.sh" "$extra/rauc/"

# --- the guest ------------------------------------------------------------------------
# 2 KiB pages (the lp geometry: 2 MiB kernel slots, 4 MiB rootfs slots, 128 KiB
# blocks, as contrib's fw_env.config has them); the booted group is A.
start=$(date +%s.%N)
bash "$here/../run-suite.sh" --arch amd64 --nandtool "$nandtool" --mtdkit "$mtdkit" --out "$out/guest" \
    --geoms lp --guest-main "$here/guest-main.sh" --extra "$extra" --env rauc.slot=A \
    --modules "loop squashfs dm-verity" --timeout "$limit"
rc=$?
end=$(date +%s.%N)
echo "rauc scenario: $(du -sh "$out/guest/initrd.cpio" 2>/dev/null | cut -f1) initramfs, guest run $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')s"
[ $rc -eq 0 ] && touch "$out/passed"
exit $rc
