#!/usr/bin/env bash
# contrib/mender/nandtool-ab on the host, driven through Mender's states as
# the client drives it (a tree with header/meta-data, stream-next and the
# streams as FIFOs, or files/), with stand-ins for nandtool (records what it
# was given and the SHA-256 of the bytes it read, exits with a chosen status)
# and for fw_printenv/fw_setenv (a name=value file). Under dash and, when
# installed, busybox sh (the device's shell).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
module=$here/../../../contrib/mender/nandtool-ab
work=$(mktemp -d)
writer=""
trap '[ -z "$writer" ] || kill "$writer" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat >"$work/bin/nandtool" <<'EOS'
#!/bin/sh
# write DEVICE SOURCE SHA256
if [ "$3" = - ]; then got=$(sha256sum | cut -d' ' -f1); else got=$(sha256sum <"$3" | cut -d' ' -f1); fi
case $3 in -) src=- ;; *) src=file ;; esac
echo "$1 $2 $src $4 $got" >>"$CALLS"
exit "${NANDTOOL_STATUS:-0}"
EOS
cat >"$work/bin/fw_printenv" <<'EOS'
#!/bin/sh
if [ "${1:-}" = -n ]; then
    grep "^$2=" "$ENVFILE" | head -n1 | cut -d= -f2- | grep . || exit 1
else
    cat "$ENVFILE"
fi
EOS
cat >"$work/bin/fw_setenv" <<'EOS'
#!/bin/sh
# set NAME VALUE
set_() { grep -v "^$1=" "$ENVFILE" >"$ENVFILE.new"; echo "$1=$2" >>"$ENVFILE.new"; mv "$ENVFILE.new" "$ENVFILE"; }
[ -z "${FW_SETENV_IGNORES:-}" ] || exit 0
if [ "$1" = -s ]; then
    # libubootenv's script form: name=value lines.
    while IFS= read -r line; do
        case $line in *=*) set_ "${line%%=*}" "${line#*=}" ;; esac
    done <"$2"
else
    n=$1
    shift
    set_ "$n" "$*"
fi
EOS
chmod +x "$work/bin/"*
export PATH=$work/bin:$PATH CALLS=$work/calls ENVFILE=$work/env NANDTOOL_AB_CONF=$work/conf

printf 'kernel bytes\n' >"$work/kernel.img"
printf 'rootfs bytes\n' >"$work/rootfs.img"
printf 'other bytes\n' >"$work/data.img"
ksha=$(sha256sum <"$work/kernel.img" | cut -d' ' -f1)
rsha=$(sha256sum <"$work/rootfs.img" | cut -d' ' -f1)
compact="{\"kernel.img.sha256\":\"$ksha\",\"rootfs.img.sha256\":\"$rsha\"}"
pretty=$(printf '{\n  "kernel.img.sha256": "%s",\n  "rootfs.img.sha256": "%s"\n}' "$ksha" "$rsha")
nokernel="{\"rootfs.img.sha256\":\"$rsha\"}"

shells="dash"
command -v busybox >/dev/null && shells="$shells busybox"
passed=0 failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL [$sh] $*"; }

# tree META: a fresh module tree, environment BOOT_ORDER=A B.
tree() {
    rm -rf "$work/t" "$CALLS"
    mkdir -p "$work/t/header" "$work/t/streams"
    printf '%s\n' "$1" >"$work/t/header/meta-data"
    mkfifo "$work/t/stream-next"
    printf 'BOOT_ORDER=A B\nBOOT_A_LEFT=3\nBOOT_B_LEFT=3\n' >"$ENVFILE"
    : >"$CALLS"
}
# feed NAME...: Mender's side of Download in the background: each payload
# through its own FIFO, then an empty stream-next.
feed() {
    (
        for n in "$@"; do
            mkfifo "$work/t/streams/$n"
            echo "streams/$n" >"$work/t/stream-next"
            cat "$work/$n" >"$work/t/streams/$n"
        done
        : >"$work/t/stream-next"
    ) 2>/dev/null &
    writer=$!
}
stop_feed() { [ -z "$writer" ] || { kill "$writer" 2>/dev/null; wait "$writer" 2>/dev/null; }; writer=""; }
# state STATE: the module in STATE, at most 10 s (a module that waits on a
# stream nobody feeds would hang); its status in ST, stderr in $work/err.
state() { timeout 10 $sh "$module" "$1" "$work/t" >"$work/out" 2>"$work/err"; ST=$?; }
# conf LINE...: the module's settings file: the stand-in nandtool, and LINEs.
conf() { { echo "NANDTOOL=$work/bin/nandtool"; printf '%s\n' "$@"; } >"$work/conf"; }
env_is() { [ "$(grep "^$1=" "$ENVFILE" | cut -d= -f2-)" = "$2" ]; }
calls_are() { [ "$(cat "$CALLS")" = "$1" ] || { echo "     calls: $(cat "$CALLS")"; return 1; }; }

for sh in $shells; do
    [ "$sh" = busybox ] && sh="busybox sh"
    # Streamed, booted from A: B written with the meta-data's digests, then
    # BOOT_ORDER B A; compact and pretty-printed meta-data alike.
    for meta in "$compact" "$pretty"; do
        tree "$meta"
        conf
        feed kernel.img rootfs.img
        state Download
        stop_feed
        [ $ST -eq 0 ] && calls_are "write /dev/mtd5 - $ksha $ksha
write /dev/mtd7 - $rsha $rsha" && ok || bad "streamed from A: Download status $ST $(cat "$work/err")"
        state ArtifactInstall
        [ $ST -eq 0 ] && env_is BOOT_ORDER "B A" && env_is BOOT_B_LEFT 3 && ok || bad "streamed from A: ArtifactInstall status $ST, $(cat "$ENVFILE" | tr '\n' ' ')"
        state ArtifactVerifyReboot
        [ $ST -eq 0 ] && ok || bad "verify after the switch: status $ST"
        state ArtifactRollback
        [ $ST -eq 0 ] && env_is BOOT_ORDER "A B" && ok || bad "rollback: status $ST, $(cat "$ENVFILE" | tr '\n' ' ')"
        state ArtifactVerifyReboot
        [ $ST -eq 1 ] && ok || bad "verify with A running: status $ST"
    done

    # Booted from B (BOOT_ORDER), and from B by the command line while
    # BOOT_ORDER says A: group A is written.
    tree "$compact"
    sed -i 's/^BOOT_ORDER=.*/BOOT_ORDER=B A/' "$ENVFILE"
    conf
    feed rootfs.img
    state Download
    stop_feed
    [ $ST -eq 0 ] && calls_are "write /dev/mtd6 - $rsha $rsha" && ok || bad "from B: status $ST"
    tree "$compact"
    echo "quiet nandtool.slot=B root=/dev/x" >"$work/cmdline"
    conf "CMDLINE=$work/cmdline"
    feed kernel.img
    state Download
    stop_feed
    state ArtifactInstall
    [ $ST -eq 0 ] && calls_are "write /dev/mtd4 - $ksha $ksha" && env_is BOOT_ORDER "A B" && env_is BOOT_A_LEFT 3 &&
        ok || bad "from B by the command line: status $ST"

    # Refusals in Download: a payload without a digest, a payload name the
    # module has no slot for; nandtool's own statuses come back.
    tree "$nokernel"
    conf
    feed kernel.img rootfs.img
    state Download
    stop_feed
    [ $ST -ne 0 ] && calls_are "" && grep -q 'no kernel.img.sha256' "$work/err" && env_is BOOT_ORDER "A B" &&
        ok || bad "no digest: status $ST $(cat "$work/err")"
    tree "$compact"
    feed data.img
    state Download
    stop_feed
    [ $ST -ne 0 ] && calls_are "" && grep -q 'no slot for payload file data.img' "$work/err" && ok || bad "unknown payload: status $ST"
    for s in 1 255 137; do
        tree "$compact"
        feed kernel.img rootfs.img
        NANDTOOL_STATUS=$s state Download
        stop_feed
        [ $ST -eq $s ] && [ "$(wc -l <"$CALLS")" -eq 1 ] && grep -q "nandtool write /dev/mtd5: status $s" "$work/err" &&
            env_is BOOT_ORDER "A B" && ok || bad "nandtool status $s: module status $ST"
    done

    # Streams off: Download reads nothing (no one feeds stream-next here), the
    # payloads are written from files/ in ArtifactInstall.
    tree "$compact"
    conf STREAM=no
    state Download
    [ $ST -eq 0 ] && calls_are "" && ok || bad "STREAM=no: Download status $ST"
    mkdir -p "$work/t/files"
    cp "$work/kernel.img" "$work/rootfs.img" "$work/t/files/"
    state ArtifactInstall
    [ $ST -eq 0 ] && calls_are "write /dev/mtd5 file $ksha $ksha
write /dev/mtd7 file $rsha $rsha" && env_is BOOT_ORDER "B A" && ok || bad "STREAM=no: ArtifactInstall status $ST"
    tree "$compact"
    mkdir -p "$work/t/files"
    cp "$work/rootfs.img" "$work/t/files/"
    NANDTOOL_STATUS=255 state ArtifactInstall
    [ $ST -eq 255 ] && env_is BOOT_ORDER "A B" && ok || bad "STREAM=no, nandtool 255: status $ST"

    # A fw_setenv that exits 0 and changes nothing fails the install.
    tree "$compact"
    conf
    feed rootfs.img
    state Download
    stop_feed
    FW_SETENV_IGNORES=1 state ArtifactInstall
    [ $ST -ne 0 ] && grep -q 'BOOT_ORDER did not change' "$work/err" && ok || bad "fw_setenv changing nothing: status $ST"
    # Nothing written: no switch.
    tree "$compact"
    state ArtifactInstall
    [ $ST -ne 0 ] && env_is BOOT_ORDER "A B" && ok || bad "nothing written: status $ST"
    # A rollback before any switch leaves the environment alone.
    tree "$compact"
    state ArtifactRollback
    [ $ST -eq 0 ] && env_is BOOT_ORDER "A B" && ok || bad "rollback without a switch: status $ST"
    # The answers Mender asks for.
    state SupportsRollback
    [ "$(cat "$work/out")" = Yes ] && ok || bad "SupportsRollback: $(cat "$work/out")"
    state NeedsArtifactReboot
    [ "$(cat "$work/out")" = Automatic ] && ok || bad "NeedsArtifactReboot: $(cat "$work/out")"
    state SomeFutureState
    [ $ST -eq 0 ] && ok || bad "an unknown state: status $ST"
done
echo "mender module: $passed passed, $failed failed ($shells)"
[ $failed -eq 0 ]
