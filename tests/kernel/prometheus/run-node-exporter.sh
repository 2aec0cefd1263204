#!/usr/bin/env bash
# node_exporter (Debian 12's prometheus-node-exporter 1.5) collects nandtool's
# metrics in a nandsim guest: contrib/prometheus/nandtool-metrics writes the
# textfile as the timer would, node_exporter's textfile collector reads it,
# and the guest scrapes node_exporter over its loopback. One guest, the 2 KiB
# geometry.
#
#   run-node-exporter.sh --nandtool BIN --mtdkit BIN --out DIR [--timeout SECONDS]
#
# node_exporter is fetched with apt-get download into $NANDTOOL_KERNEL_CACHE
# (or ~/.cache/nandtool-kernel) under amd64-node-exporter; it needs only the C
# library, which the guest has. Exit status: 0 passed, 1 a failure, 77 skipped.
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
        *) echo "run-node-exporter.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
[ -n "$nandtool" ] && [ -n "$mtdkit" ] && [ -n "$out" ] || { echo "run-node-exporter.sh: --nandtool, --mtdkit and --out are needed" >&2; exit 2; }

skip() { echo "SKIPPED: the node_exporter scenario can't run: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

rm -rf "$out/passed"
[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] || skip "it runs on amd64 hosts only"
for t in apt-get dpkg-deb flock; do
    command -v "$t" >/dev/null || skip "$t is not installed"
done

cache=${NANDTOOL_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nandtool-kernel}/amd64-node-exporter
mkdir -p "$cache" "$out" || fail "can't create $cache or $out"
out=$(cd "$out" && pwd)
bin=$cache/root/usr/bin/prometheus-node-exporter

fetch() {
    rm -rf "$cache/debs" "$cache/root"
    mkdir -p "$cache/debs" "$cache/root"
    echo "node_exporter scenario: downloading prometheus-node-exporter"
    if ! (cd "$cache/debs" && apt-get download prometheus-node-exporter >/dev/null 2>"$cache/download.log"); then
        [ "$(id -u)" -eq 0 ] && apt-get update -qq >/dev/null 2>&1 &&
            (cd "$cache/debs" && apt-get download prometheus-node-exporter >/dev/null 2>"$cache/download.log") ||
            { tail -n 5 "$cache/download.log"; skip "apt-get download prometheus-node-exporter failed"; }
    fi
    dpkg-deb -x "$cache"/debs/prometheus-node-exporter_*.deb "$cache/root" || fail "dpkg-deb -x"
}
exec 9>"$cache/.lock"
flock 9
[ -x "$bin" ] || fetch
exec 9>&-
[ -x "$bin" ] || skip "the package holds no /usr/bin/prometheus-node-exporter"

extra=$out/extra
rm -rf "$extra"
mkdir -p "$extra/prom" || fail "mkdir $extra"
cp "$bin" "$extra/prom/node_exporter" &&
    cp "$top/contrib/prometheus/nandtool-metrics" "$top/contrib/mender/mender-inventory-nand" \
        "$here/node-exporter.sh" "$extra/prom/" || fail "copy the guest's files"

bash "$here/../run-suite.sh" --arch amd64 --nandtool "$nandtool" --mtdkit "$mtdkit" --out "$out/guest" \
    --geoms lp --guest-main "$here/guest-main.sh" --extra "$extra" --timeout "$limit"
rc=$?
[ $rc -eq 0 ] && touch "$out/passed"
exit $rc
