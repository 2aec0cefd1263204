#!/bin/sh
# Builds a signed .swu from sw-description (this folder's, or one given) and
# the two images: fills in their digests, signs sw-description with CMS
# (openssl cms, the signature SWUpdate checks against the -k certificate), and
# packs sw-description, its signature and the images, in that order, into a
# newc cpio archive as SWUpdate reads it.
#   make-swu.sh SIGNER.pem SIGNER.key KERNEL.img ROOTFS.img OUT.swu [VERSION] [SW-DESCRIPTION]
set -eu
[ $# -ge 5 ] || { echo "usage: make-swu.sh SIGNER.pem SIGNER.key KERNEL.img ROOTFS.img OUT.swu [VERSION] [SW-DESCRIPTION]" >&2; exit 2; }
cert=$1 key=$2 kernel=$3 rootfs=$4 out=$5 version=${6:-1.0.0}
template=${7:-$(dirname "$0")/sw-description}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
digest() { sha256sum "$1" | cut -d' ' -f1; }
sed -e "s/@VERSION@/$version/" -e "s/@KERNEL_SHA256@/$(digest "$kernel")/" \
    -e "s/@ROOTFS_SHA256@/$(digest "$rootfs")/" "$template" >"$work/sw-description"
openssl cms -sign -in "$work/sw-description" -out "$work/sw-description.sig" -signer "$cert" \
    -inkey "$key" -outform DER -nosmimecap -binary
cp "$kernel" "$work/kernel.img"
cp "$rootfs" "$work/rootfs.img"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
(cd "$work" && printf '%s\n' sw-description sw-description.sig kernel.img rootfs.img |
    cpio -o -H crc --quiet) >"$out"
