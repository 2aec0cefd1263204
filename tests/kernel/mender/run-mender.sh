#!/usr/bin/env bash
# Mender (Debian 12's mender-client 3.4, standalone) updates the A/B slots of
# a nandsim chip through contrib/mender: the update module nandtool-ab, which
# streams each payload from stream-next into nandtool with the digest from the
# artifact's meta-data. The artifacts are built here with contrib's
# make-artifact.sh and Debian's mender-artifact 3.9, signed with keys made for
# this run; the guest (run-suite.sh with guest-main.sh from this folder) runs
# `mender install` on them.
#
#   run-mender.sh --nandtool BIN --mtdkit BIN --out DIR [--timeout SECONDS]
#
# mender-client, mender-artifact and their libraries are Debian packages
# fetched with apt-get download into $NANDTOOL_KERNEL_CACHE (or
# ~/.cache/nandtool-kernel) under amd64-mender; the host needs openssl.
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
        *) echo "run-mender.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
[ -n "$nandtool" ] && [ -n "$mtdkit" ] && [ -n "$out" ] || { echo "run-mender.sh: --nandtool, --mtdkit and --out are needed" >&2; exit 2; }

skip() {
    echo "SKIPPED: the Mender scenario can't run: $* (scripts/install-deps.sh rauc kernel installs the host's part: openssl, cpio)"
    exit 77
}
fail() { echo "FAILED: $*"; exit 1; }

ENGINE=mender
TOP_PACKAGES="mender-client mender-artifact libc6 zlib1g"
. "$here/../engines/host-lib.sh"

rm -rf "$out/passed"
[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] || skip "it runs on amd64 hosts only"
for t in openssl apt-get apt-cache dpkg-deb readelf flock sha256sum; do
    command -v "$t" >/dev/null || skip "$t is not installed"
done
mkdir -p "$out" || fail "can't create $out"
out=$(cd "$out" && pwd)
fetch_engine mender-client /usr/bin/mender
host_run /usr/bin/mender-artifact --version >/dev/null 2>&1 || skip "the fetched mender-artifact does not run on this host"

# --- the guest's tree ----------------------------------------------------------
start_tree
copy_with_libs /usr/bin/mender || skip "a library of mender can't be had"
mkdir -p "$tree/usr/share/mender/modules/v3"
cp "$top/contrib/mender/nandtool-ab" "$tree/usr/share/mender/modules/v3/" || fail "no module"
chmod +x "$tree/usr/share/mender/modules/v3/nandtool-ab"
# Debian's package makes /var/lib/mender a link to /data/mender.
mkdir -p "$tree/var/lib"
cp -a "$root/var/lib/mender" "$tree/var/lib/" 2>/dev/null || mkdir -p "$tree/var/lib/mender"

# --- keys, made for this run -------------------------------------------------------
pki=$out/pki
rm -rf "$pki"
mkdir -p "$pki"
for k in board foreign; do
    openssl ecparam -genkey -name prime256v1 -noout -out "$pki/$k.key" 2>/dev/null &&
        openssl ec -in "$pki/$k.key" -pubout -out "$pki/$k.pub" 2>/dev/null || fail "openssl could not make the test keys"
done

# --- the artifacts -------------------------------------------------------------------
img=$out/images
art=$extra/mender/artifacts
rm -rf "$img"
mkdir -p "$img" "$art" || fail "mkdir"
make_images "$img"
# A runnable mender-artifact for make-artifact.sh.
cat >"$out/mender-artifact" <<EOS
#!/bin/sh
exec "$root/lib64/ld-linux-x86-64.so.2" --library-path "$libpath" "$root/usr/bin/mender-artifact" "\$@"
EOS
chmod +x "$out/mender-artifact"
make_artifact() {  # make_artifact KEY NAME OUT IMAGE...
    local key=$1 name=$2 o=$3
    shift 3
    (cd "$img" && MENDER_ARTIFACT=$out/mender-artifact sh "$top/contrib/mender/make-artifact.sh" \
        "$pki/$key.key" "$name" nandtool-board "$art/$o" "$@" >"$out/artifact.log" 2>&1) ||
        { cat "$out/artifact.log"; fail "make-artifact.sh $o"; }
}
make_artifact board release-2 good.mender kernel.img rootfs.img
make_artifact foreign release-2 foreign.mender kernel.img rootfs.img
cp "$art/good.mender" "$art/damaged.mender"
at=$(marker "$art/damaged.mender")
[ -n "$at" ] || fail "the marker is not in good.mender"
flip_byte "$art/damaged.mender" "$at"
# A digest in the meta-data that is not the image's (signed all the same).
wrong=$(printf '%064d' 0 | tr 0 e)
printf '{"kernel.img.sha256": "%s", "rootfs.img.sha256": "%s"}\n' \
    "$(sha256sum "$img/kernel.img" | cut -d' ' -f1)" "$wrong" >"$out/meta.wrong"
(cd "$img" && "$out/mender-artifact" write module-image -T nandtool-ab -n release-2 -t nandtool-board \
    -f kernel.img -f rootfs.img -m "$out/meta.wrong" --compression none -k "$pki/board.key" \
    -o "$art/wrongdigest.mender" >"$out/artifact.log" 2>&1) || { cat "$out/artifact.log"; fail "wrongdigest.mender"; }
# 32 MiB in the rootfs slot (the guest's larger chip): the RAM it costs.
mv "$img/rootfs.img" "$img/rootfs.small"
mv "$img/big.img" "$img/rootfs.img"
make_artifact board release-big big.mender rootfs.img
rm -f "$img/rootfs.img"
mv "$img/rootfs.small" "$img/rootfs.img"
# The host's mender-artifact agrees: only the board's key verifies.
for a in good foreign; do
    # Read whole before it is searched: grep -q would leave at the first match
    # and, under pipefail, the writer's SIGPIPE would count as a refusal.
    said=$("$out/mender-artifact" read -k "$pki/board.pub" "$art/$a.mender" 2>&1)
    if grep -q 'signed and verified correctly' <<<"$said"; then v=good; else v=refused; fi
    case $a:$v in good:good | foreign:refused) ;; *) fail "mender-artifact read on the host: $a.mender $v" ;; esac
done
cmp -s "$art/damaged.mender" "$art/good.mender" && fail "damaged.mender is the same as good.mender"

# --- the guest's own files ----------------------------------------------------------
cp "$pki/board.pub" "$extra/mender/artifact-verify-key.pem"
cp "$top/contrib/mender/mender.conf" "$top/contrib/rauc/fw_env.config" "$extra/mender/"
cp "$here/mender-install.sh" "$here/../rauc/nandtool-wrapper.sh" "$here/../engines/guest-lib.sh" "$extra/mender/"
cp "$img/kernel.img" "$img/rootfs.img" "$extra/mender/"

run_guest "$here"
