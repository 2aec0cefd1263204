#!/usr/bin/env bash
# Runs the scenarios on the host under the flash simulator and compares what
# they left with what the same scenarios left on the kernel (run-suite.sh):
# console lines and exit statuses, output files, flash contents.
#
#   vs-sim.sh --kernel DIR --flashsim BIN --nandtool BIN --mtdkit BIN --out DIR
#             [--known FILE]
#
# DIR of --kernel is run-suite.sh's --out. The geometries and scenarios are the
# ones found there. Differences listed in the --known file (lines
# "GEOM/SCENARIO/FILE reason", # for comments, * as a wildcard) are shown but
# don't fail. Exit status: 0 agreement, 1 a difference, 77 no kernel results.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
kernel="" flashsim="" nandtool="" mtdkit="" out="" known=""
while [ $# -gt 0 ]; do
    case $1 in
        --kernel) kernel=$2 ;;
        --flashsim) flashsim=$2 ;;
        --nandtool) nandtool=$2 ;;
        --mtdkit) mtdkit=$2 ;;
        --out) out=$2 ;;
        --known) known=$2 ;;
        *) echo "vs-sim.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done

for v in flashsim nandtool mtdkit; do
    [ -x "${!v}" ] || { echo "vs-sim.sh: no program at --$v ${!v}" >&2; exit 2; }
    printf -v "$v" '%s' "$(realpath "${!v}")"
done
out=$(realpath -m "$out")
kres=$kernel/results
if [ ! -d "$kres" ] || [ ! -e "$kernel/passed" ]; then
    echo "SKIPPED: no kernel results in $kernel (the kernel suite was skipped or failed)"
    exit 77
fi

geoms=$(cd "$kres" && ls -d */ | tr -d / | tr '\n' ' ')
scenarios=$(cd "$kres" && ls */ | grep -v : | grep . | sort -u | tr '\n' ' ')
sres=$out/results
rm -rf "$out"
mkdir -p "$sres"

# The same shell as in the guest where the host has it.
shell=sh
command -v busybox >/dev/null && shell="busybox sh"

cat >"$out/driver.sh" <<EOF
FLASHSIM='$flashsim'
NANDTOOL='$nandtool'
MTDKIT='$mtdkit'
SIMDIR='$out/flash'
WORKDIR='$out/work'
. '$here/scenarios/lib.sh'
. '$here/scenarios/platform-sim.sh'
list=""
for s in $scenarios; do list="\$list $here/scenarios/\$s.sh"; done
run_scenarios "$geoms" "\$list" '$sres'
EOF
start=$(date +%s.%N)
$shell "$out/driver.sh" >"$out/run.log" 2>&1
echo "simulator side: ran in $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')s"
grep '^FAIL' "$out/run.log"

is_known() {
    [ -n "$known" ] && [ -f "$known" ] || return 1
    local pat reason
    while read -r pat reason; do
        case $pat in '#'* | '') continue ;; esac
        # shellcheck disable=SC2254
        case $1 in $pat) echo "$reason"; return 0 ;; esac
    done <"$known"
    return 1
}

differences=0 known_count=0 compared=0
for g in $geoms; do
    for s in $scenarios; do
        kd=$kres/$g/$s sd=$sres/$g/$s
        [ -d "$kd" ] || continue
        if [ -e "$sd/kernel-only" ]; then
            echo "kernel only: $g/$s"
            continue
        fi
        for f in $( (cd "$kd" && ls console files flash.* 2>/dev/null; cd "$sd" 2>/dev/null && ls console files flash.* 2>/dev/null) | sort -u); do
            compared=$((compared + 1))
            if [ ! -f "$sd/$f" ] || [ ! -f "$kd/$f" ] || ! cmp -s "$kd/$f" "$sd/$f"; then
                if reason=$(is_known "$g/$s/$f"); then
                    echo "KNOWN $g/$s/$f: $reason"
                    known_count=$((known_count + 1))
                    continue
                fi
                echo "DIFFER $g/$s/$f (kernel <, simulator >):"
                diff "$kd/$f" "$sd/$f" 2>&1 | head -n 20 | sed 's/^/    /'
                differences=$((differences + 1))
            fi
        done
        if grep -q '^FAIL' "$sd/checks" 2>/dev/null; then
            echo "FAIL on the simulator: $g/$s:"
            grep -A3 '^FAIL' "$sd/checks" | sed 's/^/    /'
            differences=$((differences + 1))
        fi
    done
done
echo "kernel vs simulator: $compared records compared, $differences differ, $known_count known differences"
[ "$differences" -eq 0 ]
