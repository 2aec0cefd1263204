# write mtd0: four word-swapped copies of the boot code, read back through
# read mtd0 and nanddump; then a bad block under one copy.
chip
pattern 30 $((3 + 131072 + 1000)) boot.img
"$MTDKIT" swap32 boot.img 3 131072 boot.swapped
nt write mtd0 boot.img
check "boot write exits 0" status_is 0
nt read mtd0 0 region.bin
check "boot read exits 0" status_is 0
keep region.bin plain
check "region is four swapped copies" sh -c '
    for k in 0 1 2 3; do
        dd if=region.bin bs=131072 skip=$k count=1 2>/dev/null | cmp - boot.swapped || exit 1
    done'
referee "nanddump of the boot region equals read mtd0" sh -c '
    nanddump --bb=skipbad -q -l 524288 -f nd.boot /dev/mtd0 && cmp nd.boot region.bin'
snap written

chip bad mtd0:$((131072 / BLOCK))
nt write mtd0 boot.img
check "boot write past a bad copy exits 0" status_is 0
check "skipped copy reported" console_has "boot copy 1 at 0x20000 lies on a bad block, skipped"
nt read mtd0 0 region-bad.bin
keep region-bad.bin plain
snap bad-copy
