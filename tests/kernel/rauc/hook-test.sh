#!/usr/bin/env bash
# contrib/rauc/nandtool-hook on the host, with a stand-in nandtool that records
# its arguments and exits with a chosen status: what the hook passes to the
# tool in both positions of its switch, what it refuses without running it,
# and that the tool's status comes back unchanged. Under dash and, when
# installed, busybox sh (the device's shell).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
hook=$here/../../../contrib/rauc/nandtool-hook
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat >"$work/bin/nandtool" <<'EOF'
#!/bin/sh
echo "$*" >"$CALLS"
exit "${NANDTOOL_STATUS:-0}"
EOF
chmod +x "$work/bin/nandtool"
export CALLS=$work/calls

printf 'kernel image\n' >"$work/kernel.img"
good=$(sha256sum "$work/kernel.img" | cut -d' ' -f1)
upper=$(echo "$good" | tr a-f A-F)
other=$(printf 'other\n' | sha256sum | cut -d' ' -f1)

# The switch is one line; both positions are tested, whichever ships.
grep -cE '^NANDTOOL_CHECKS_DIGEST=(yes|no)$' "$hook" | grep -qx 1 || { echo "FAIL: the switch line is not in $hook"; exit 1; }
for sw in yes no; do
    sed "s/^NANDTOOL_CHECKS_DIGEST=.*/NANDTOOL_CHECKS_DIGEST=$sw/" "$hook" >"$work/hook-$sw"
done

shells="dash"
command -v busybox >/dev/null && shells="$shells busybox"
passed=0 failed=0

# case SWITCH ARG DEVICE IMAGE DIGEST TOOL_STATUS WANT_STATUS WANT_CALL [WANT_LINE]
# WANT_CALL: the tool's arguments, or - when the tool must not run.
case_() {
    local sw=$1 arg=$2 dev=$3 img=$4 dig=$5 ts=$6 want=$7 call=$8 line=${9:-} sh h got out
    h=$work/hook-$sw
    for sh in $shells; do
        rm -f "$CALLS"
        local cmd=("$sh")
        [ "$sh" = busybox ] && cmd=(busybox sh)
        out=$(PATH="$work/bin:$PATH" RAUC_SLOT_DEVICE=$dev RAUC_IMAGE_NAME=$img RAUC_IMAGE_DIGEST=$dig \
            NANDTOOL_STATUS=$ts "${cmd[@]}" "$h" "$arg" 2>&1)
        got=$?
        local calls=-
        [ -e "$CALLS" ] && calls=$(cat "$CALLS")
        local why=""
        [ "$got" -eq "$want" ] || why="status $got, expected $want;"
        [ "$calls" = "$call" ] || why="$why nandtool got '$calls', expected '$call';"
        [ -z "$line" ] || grep -qF -- "$line" <<<"$out" || why="$why no line '$line';"
        if [ -z "$why" ]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            echo "FAIL ($sh, switch $sw, $arg $dev $(basename "$img") ${dig:0:8}): $why"
            sed 's/^/     | /' <<<"$out"
        fi
    done
}

img=$work/kernel.img
# An older tool: mtdN, no digest; the hook checks the digest itself.
case_ no slot-install /dev/mtd5 "$img" "$good" 0 0 "write mtd5 $img" "writing $img to /dev/mtd5"
case_ no slot-install /dev/mtd7 "$img" "$upper" 0 0 "write mtd7 $img"
case_ no slot-install /dev/mtd12 "$img" "$good" 0 0 "write mtd12 $img"
case_ no slot-install /dev/mtd5 "$img" "$good" 1 1 "write mtd5 $img"
case_ no slot-install /dev/mtd5 "$img" "$good" 255 255 "write mtd5 $img"
case_ no slot-install /dev/mtd5 "$img" "$other" 0 255 - "$img does not match its SHA-256"
case_ no slot-install /dev/mtd5 "$work/missing.img" "$good" 0 255 - "can't read"
case_ no slot-install /dev/mtd5 "$work" "$good" 0 255 - "can't read"
# The tool that checks: /dev/mtdN and the digest.
case_ yes slot-install /dev/mtd5 "$img" "$good" 0 0 "write /dev/mtd5 $img $good"
case_ yes slot-install /dev/mtd5 "$img" "$upper" 0 0 "write /dev/mtd5 $img $good"
case_ yes slot-install /dev/mtd5 "$img" "$other" 255 255 "write /dev/mtd5 $img $other"
case_ yes slot-install /dev/mtd5 "$img" "$good" 1 1 "write /dev/mtd5 $img $good"
# Refused by the hook in both positions, the tool never run.
for sw in no yes; do
    for dev in /dev/mtd0 /dev/mtd3 /dev/mtd /dev/mtd5x /dev/mtd-5 mtd5 /dev/sda1 /dev/ubi0_1 ""; do
        case_ "$sw" slot-install "$dev" "$img" "$good" 0 255 -
    done
    case_ "$sw" slot-install /dev/mtd5 "$img" "" 0 255 - "no SHA-256"
    case_ "$sw" slot-install /dev/mtd5 "$img" "${good:0:63}" 0 255 - "no SHA-256"
    case_ "$sw" slot-install /dev/mtd5 "$img" "${good}0" 0 255 - "no SHA-256"
    case_ "$sw" slot-install /dev/mtd5 "$img" "${good:0:63}g" 0 255 - "not hexadecimal"
    case_ "$sw" slot-install /dev/mtd5 "" "$good" 0 255 - "gave no image"
    # Other hooks are not this hook's business.
    case_ "$sw" slot-post-install /dev/mtd5 "$img" "$good" 0 0 -
    case_ "$sw" "" /dev/mtd5 "$img" "$good" 0 0 -
done

echo "nandtool-hook ($shells): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
