#!/bin/sh
# Builds a signed Mender artifact of type nandtool-ab for the module of the
# same name: the images as payload files, each one's SHA-256 in the payload's
# meta-data (the module hands it to nandtool, Mender gives modules no digest).
#   make-artifact.sh KEY NAME DEVICE_TYPE OUT.mender IMAGE...
# IMAGE is kernel.img and/or rootfs.img (the module knows these two names).
# KEY is mender-artifact's signing key: ECDSA P-256 in the SEC1 form
# (openssl ecparam -genkey -name prime256v1 -noout; mender-artifact 3.9
# refuses the PKCS#8 form that openssl genpkey writes) or RSA.
set -eu
[ $# -ge 5 ] || { echo "usage: make-artifact.sh KEY NAME DEVICE_TYPE OUT.mender IMAGE..." >&2; exit 2; }
key=$1 name=$2 type=$3 out=$4
shift 4
MENDER_ARTIFACT=${MENDER_ARTIFACT:-mender-artifact}
meta=$(mktemp)
trap 'rm -f "$meta"' EXIT
sep="{"
files=""
for f in "$@"; do
    printf '%s"%s.sha256": "%s"' "$sep" "$(basename "$f")" "$(sha256sum "$f" | cut -d' ' -f1)" >>"$meta"
    sep=", "
    files="$files -f $f"
done
echo "}" >>"$meta"
# No compression: the payload streams into nandtool as it is read, and a
# compressed one gains little on flash images.
$MENDER_ARTIFACT write module-image -T nandtool-ab -n "$name" -t "$type" $files -m "$meta" \
    --compression none -k "$key" -o "$out"
