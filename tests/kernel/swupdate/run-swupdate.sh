#!/usr/bin/env bash
# SWUpdate (Debian 12's swupdate 2022.12) updates the A/B slots of a nandsim
# chip through contrib/swupdate: its Lua handler, which streams each image
# into nandtool, and its sw-description with the collections copyA and copyB
# and BOOT_ORDER in bootenv. The .swu files are built here with contrib's
# make-swu.sh and signed (CMS) with certificates made for this run; the guest
# (run-suite.sh with guest-main.sh from this folder) runs swupdate on them.
#
#   run-swupdate.sh --nandtool BIN --mtdkit BIN --out DIR [--timeout SECONDS]
#
# swupdate, libubootenv and their libraries are Debian packages fetched with
# apt-get download into $NANDTOOL_KERNEL_CACHE (or ~/.cache/nandtool-kernel)
# under amd64-swupdate; the host needs openssl and cpio.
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
        *) echo "run-swupdate.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
[ -n "$nandtool" ] && [ -n "$mtdkit" ] && [ -n "$out" ] || { echo "run-swupdate.sh: --nandtool, --mtdkit and --out are needed" >&2; exit 2; }

skip() {
    echo "SKIPPED: the SWUpdate scenario can't run: $* (scripts/install-deps.sh rauc kernel installs the host's part: openssl, cpio)"
    exit 77
}
fail() { echo "FAILED: $*"; exit 1; }

ENGINE=swupdate
# libubootenv is loaded by swupdate's U-Boot interface at run time (dlopen),
# so no NEEDED entry names it.
TOP_PACKAGES="swupdate libubootenv0.1 libc6 zlib1g"
. "$here/../engines/host-lib.sh"

rm -rf "$out/passed"
[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] || skip "it runs on amd64 hosts only"
for t in openssl cpio apt-get apt-cache dpkg-deb readelf flock sha256sum; do
    command -v "$t" >/dev/null || skip "$t is not installed"
done
mkdir -p "$out" || fail "can't create $out"
out=$(cd "$out" && pwd)
fetch_engine swupdate /usr/bin/swupdate

# --- the guest's tree ----------------------------------------------------------
start_tree
copy_with_libs /usr/bin/swupdate || skip "a library of swupdate can't be had"
copy_with_libs /usr/lib/$triplet/libubootenv.so.0 || skip "libubootenv can't be had"
mkdir -p "$tree/usr/share/lua/5.3"
cp "$top/contrib/swupdate/swupdate_handlers.lua" "$tree/usr/share/lua/5.3/" || fail "no handler"

# --- certificates, made for this run ----------------------------------------------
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

# --- the .swu files ----------------------------------------------------------------
img=$out/images
swu=$extra/swupdate/swu
rm -rf "$img"
mkdir -p "$img" "$swu" || fail "mkdir"
make_images "$img"
make_swu() {  # make_swu SIGNER OUT [SW-DESCRIPTION] [ROOTFS]
    sh "$top/contrib/swupdate/make-swu.sh" "$pki/$1-signer.pem" "$pki/$1-signer.key" \
        "$img/kernel.img" "${4:-$img/rootfs.img}" "$swu/$2" 1.0.0 ${3:+"$3"} || fail "make-swu.sh $2"
}
make_swu board good.swu
make_swu foreign foreign.swu
cp "$swu/good.swu" "$swu/damaged.swu"
at=$(marker "$swu/damaged.swu")
[ -n "$at" ] || fail "the marker is not in good.swu"
flip_byte "$swu/damaged.swu" "$at"
# A digest in sw-description that is not the image's (signed all the same).
wrong=$(printf '%064d' 0 | tr 0 e)
sed "s/@ROOTFS_SHA256@/$wrong/" "$top/contrib/swupdate/sw-description" >"$out/sw-description.wrong"
make_swu board wrongdigest.swu "$out/sw-description.wrong"
# The rootfs slot named by partition name, as a first try often has it.
sed 's|"/dev/mtd7"|"rootfs_b"|' "$top/contrib/swupdate/sw-description" >"$out/sw-description.byname"
make_swu board byname.swu "$out/sw-description.byname"
# Without installed-directly: SWUpdate stages each image in $TMPDIR first.
grep -v 'installed-directly' "$top/contrib/swupdate/sw-description" >"$out/sw-description.staged"
make_swu board staged.swu "$out/sw-description.staged"
# 32 MiB in the rootfs slot (the guest's larger chip): the RAM it costs.
make_swu board big.swu "" "$img/big.img"
rm -f "$img/big.img"
for b in damaged wrongdigest byname staged; do
    cmp -s "$swu/$b.swu" "$swu/good.swu" && fail "$b.swu is the same as good.swu"
done
grep -aq "$wrong" "$swu/wrongdigest.swu" || fail "wrongdigest.swu holds no wrong digest"

# --- the guest's own files ----------------------------------------------------------
cp "$pki/board-ca.pem" "$extra/swupdate/cert.pem"
cp "$top/contrib/rauc/fw_env.config" "$extra/swupdate/"
cp "$here/swupdate-install.sh" "$here/../rauc/nandtool-wrapper.sh" "$here/../engines/guest-lib.sh" "$extra/swupdate/"
cp "$img/kernel.img" "$img/rootfs.img" "$extra/swupdate/"

run_guest "$here"
