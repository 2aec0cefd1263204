#!/usr/bin/env bash
# Compares the results of the scenarios from two runs, scenario by scenario:
# console lines and exit statuses (console), output files (files) and flash
# contents (flash.*). Only geometries and scenarios present in both are
# compared; a scenario marked kernel-only on either side is left out.
#
#   compare.sh A-DIR A-NAME B-DIR B-NAME [KNOWN-FILE]
#
# KNOWN-FILE lists differences that are understood, one per line:
# "GEOM/SCENARIO/FILE reason" (shell pattern; # starts a comment). They are
# shown and don't fail. Exit status 0 when nothing else differs, 77 when a
# side has no results.
set -uo pipefail
a=$1 an=$2 b=$3 bn=$4 known=${5:-}
for d in "$a" "$b"; do
    [ -d "$d" ] || { echo "SKIPPED: no results in $d (that run was skipped or failed)"; exit 77; }
done
a=$(realpath "$a") b=$(realpath "$b")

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
for gd in "$a"/*/; do
    g=$(basename "$gd")
    [ -d "$b/$g" ] || continue
    for sd in "$gd"*/; do
        s=$(basename "$sd")
        ad=$a/$g/$s bd=$b/$g/$s
        [ -d "$bd" ] || continue
        if [ -e "$ad/kernel-only" ] || [ -e "$bd/kernel-only" ]; then
            echo "kernel only: $g/$s"
            continue
        fi
        for f in $( (cd "$ad" && ls console files flash.* 2>/dev/null; cd "$bd" && ls console files flash.* 2>/dev/null) | sort -u); do
            compared=$((compared + 1))
            [ -f "$ad/$f" ] && [ -f "$bd/$f" ] && cmp -s "$ad/$f" "$bd/$f" && continue
            if reason=$(is_known "$g/$s/$f"); then
                echo "KNOWN $g/$s/$f: $reason"
                known_count=$((known_count + 1))
                continue
            fi
            echo "DIFFER $g/$s/$f ($an <, $bn >):"
            diff "$ad/$f" "$bd/$f" 2>&1 | head -n 20 | sed 's/^/    /'
            differences=$((differences + 1))
        done
    done
done
echo "$an vs $bn: $compared records compared, $differences differ, $known_count known differences"
[ "$compared" -gt 0 ] || { echo "nothing to compare"; exit 1; }
[ "$differences" -eq 0 ]
