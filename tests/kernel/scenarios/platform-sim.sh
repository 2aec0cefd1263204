# The host: the flash simulator, preloaded into each program, stands in for the
# kernel. The caller sets FLASHSIM, NANDTOOL, MTDKIT, SIMDIR and WORKDIR.
PLATFORM=sim
PEERS=0

on_flash() { "$FLASHSIM" run "$SIMDIR" -- "$@"; }
now() { cut -d" " -f1 /proc/uptime; }

# The simulator takes partition sizes in bytes and faults per partition.
platform_chip() {
    local sizes="" b f
    for b in $PARTS; do sizes="$sizes,$((b * BLOCK))"; done
    "$FLASHSIM" create "$SIMDIR" --page "$PAGE" --ecc "$ECC" --parts "${sizes#,}" || return 1
    for f in $CHIP_BAD; do "$FLASHSIM" fault "$SIMDIR" "${f%%:*}" bad "${f#*:}" || return 1; done
    for f in $CHIP_ERASEFAIL; do "$FLASHSIM" fault "$SIMDIR" "${f%%:*}" erase-fail "${f#*:}" || return 1; done
    for f in $CHIP_PROGFAIL; do "$FLASHSIM" fault "$SIMDIR" "${f%%:*}" program-fail "${f#*:}" || return 1; done
    # Reads whose ECC fails: the data comes back changed, read() succeeds.
    for f in $CHIP_GARBAGE; do "$FLASHSIM" fault "$SIMDIR" "${f%%:*}" ecc-fail "${f#*:}" || return 1; done
    [ -z "$CHIP_FLIPS" ] || { echo "the simulator has no random bit flips"; return 1; }
}

# The simulator counts the programs of every page since its block's erase.
sim_single_programs() {
    "$FLASHSIM" info "$SIMDIR" >"$SIMDIR.info" || return 1
    ! grep -E '[1-9][0-9]* more than once' "$SIMDIR.info"
}

# A page with flipped bits: corrected ones (BITS in each of the steps named,
# one bitflips line a step) or, past the code's strength, an uncorrectable
# read, as the simulator's faults give them.
flip() {
    local dev=$1 page=$2 bits=$3 s
    shift 3
    if [ "$bits" -gt "$ECC_STRENGTH" ]; then
        "$FLASHSIM" fault "$SIMDIR" "$dev" ecc-fail "$page"
    else
        for s in "$@"; do "$FLASHSIM" fault "$SIMDIR" "$dev" bitflips "$page" "$bits" || return 1; done
    fi
}

readonly_devices() {
    local i=0
    while [ $i -le 9 ]; do
        "$FLASHSIM" fault "$SIMDIR" mtd$i readonly || return 1
        i=$((i + 1))
    done
}
