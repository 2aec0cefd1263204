# write mtd0 killed at its N-th ioctl and at its N-th write() (strace's
# signal injection), as a power cut would stop it, for N over the whole run:
# the boot region is rewritten one erase group at a time, so at least
# 4 - (copies per erase block) copies hold the old or the new boot code whole
# (three with 128 KiB blocks); a rerun then gives four new copies. Kernel
# only: the simulator has power cuts of its own.
kernel_only || return 0
chip
pattern 80 $((3 + 131072)) old.img
pattern 81 $((3 + 131072 + 10)) new.img
"$MTDKIT" swap32 old.img 3 131072 old.copy
"$MTDKIT" swap32 new.img 3 131072 new.copy
cat old.copy old.copy old.copy old.copy >old.region
per_group=1
[ "$BLOCK" -le 131072 ] || per_group=$((BLOCK / 131072))
need=$((4 - per_group))

old_state() {
    flash_erase -q /dev/mtd0 0 $((524288 / BLOCK)) >/dev/null 2>&1 && nandwrite -p -q /dev/mtd0 old.region
}
# valid_copies [new]: the copies that hold the old or the new code (with new:
# the new code only).
valid_copies() {
    nanddump --bb=skipbad -q -l 524288 -f cut.region /dev/mtd0 >/dev/null 2>&1 || { echo 0; return; }
    local k=0 n=0
    while [ $k -lt 4 ]; do
        dd if=cut.region of=cut.copy bs=131072 skip=$k count=1 2>/dev/null
        if cmp -s cut.copy new.copy || { [ -z "${1:-}" ] && cmp -s cut.copy old.copy; }; then n=$((n + 1)); fi
        k=$((k + 1))
    done
    echo $n
}

# The calls of a whole run, counted with stdout in a file as in the runs below.
old_state || check "the old boot code written with the peers' tools" false
strace -o calls.txt -e trace=ioctl,write "$NANDTOOL" write mtd0 new.img >run.out 2>&1
check "a whole run under strace succeeds" grep -q "Update success" run.out
: >"$R/kills"
for kind in ioctl write; do
    total=$(grep -c "^$kind(" calls.txt)
    step=$(((total + 31) / 32))
    n=1
    while [ "$n" -le "$total" ]; do
        old_state
        strace -o /dev/null -e trace=$kind -e inject=$kind:signal=KILL:when=$n "$NANDTOOL" write mtd0 new.img >run.out 2>&1
        echo "$kind $n of $total: exit $? valid $(valid_copies)" >>"$R/kills"
        n=$((n + step))
    done
done
note "$(wc -l <"$R/kills") runs killed; fewest valid copies $(awk '{ print $NF }' "$R/kills" | sort -n | head -n1); $need needed"
check "every run was killed" sh -c "! grep -v 'exit 137 ' '$R/kills'"
check "every kill left at least $need valid copies" awk -v need="$need" '$NF < need { print; bad = 1 } END { exit bad }' "$R/kills"
check "the calls were counted" [ "$(wc -l <"$R/kills")" -gt 8 ]

nt write mtd0 new.img
check "a rerun after the last kill exits 0" status_is 0
check "... and leaves four new copies" [ "$(valid_copies new)" -eq 4 ]

# refresh mtd0 killed at a few of its calls (two ioctls, one write):
# copies 2 and 3 damaged (flips past the ECC's strength), copy 0 wearing. The
# damaged copies' groups are rewritten first, copy 0's only while a copy
# outside it is whole, so every kill leaves at least two copies whole, and a
# rerun gives four.
damaged_state() {
    old_state &&
        flip mtd0 $((2 * 131072 / PAGE + 1)) "$FLIP_UNC" 0 &&
        flip mtd0 $((3 * 131072 / PAGE + 1)) "$FLIP_UNC" 0 &&
        flip mtd0 1 "$FLIP_COR" 0
}
last_has() { grep -qF -- "$1" "$R/last" || { echo "no line: $1"; return 1; }; }
damaged_state || check "the damaged boot region set up" false
strace -o calls.txt -e trace=ioctl,write "$NANDTOOL" refresh mtd0 >run.out 2>&1
check "a whole refresh under strace succeeds" grep -q "Refresh success" run.out
check "... the damaged copies first, then copy 0" \
    sh -c 'grep -n "refreshed" run.out | tr "\n" " " | grep -q "copy 2 .*copy 3 .*copy 0 at 0x0 refreshed"'
: >"$R/refresh-kills"
for kind in ioctl write; do
    total=$(grep -c "^$kind(" calls.txt)
    parts=2
    [ "$kind" = ioctl ] || parts=1
    step=$(((total + parts - 1) / parts))
    n=$(((step + 1) / 2))
    while [ "$n" -le "$total" ]; do
        damaged_state
        strace -o /dev/null -e trace=$kind -e inject=$kind:signal=KILL:when=$n "$NANDTOOL" refresh mtd0 >run.out 2>&1
        line="$kind $n of $total: exit $? valid $(valid_copies)"
        nt refresh mtd0
        echo "$line rerun $NT_STATUS valid $(valid_copies)" >>"$R/refresh-kills"
        n=$((n + step))
    done
done
note "$(wc -l <"$R/refresh-kills") refreshes killed; fewest valid copies $(awk '{ print $8 }' "$R/refresh-kills" | sort -n | head -n1)"
check "every refresh was killed" sh -c "! grep -v 'exit 137 ' '$R/refresh-kills'"
check "every kill left at least two whole copies" awk '$8 < 2 { print; bad = 1 } END { exit bad }' "$R/refresh-kills"
check "every rerun exits 0 with four copies" awk '$10 != 0 || $12 != 4 { print; bad = 1 } END { exit bad }' "$R/refresh-kills"

# Copies 2 and 3 on a bad block instead: with 256 KiB blocks copy 0's group
# holds the last whole copies and is not erased; with smaller blocks copy 1
# is outside it and copy 0 is refreshed.
chip bad mtd0:$((262144 / BLOCK))
nt write mtd0 old.img
flip mtd0 1 "$FLIP_COR" 0
nt read mtd0 0 before.region
nt refresh mtd0
if [ "$per_group" -eq 2 ]; then
    check "refresh over the last whole copies exits 1" status_is 1
    check "... and says why" last_has "boot copy 0 at 0x0 not refreshed: no whole copy outside its erase block"
    nt read mtd0 0 after.region
    check "... and leaves the region as it was" cmp before.region after.region
else
    check "refresh with copy 1 whole exits 0" status_is 0
    check "... and rewrites copy 0" last_has "boot copy 0 at 0x0 refreshed"
fi
