# restore mtdx of an OOB image as build systems make them for nandwrite --oob:
# page data, and an OOB of 0xFF but for a few free bytes of one's own (bytes 8
# to 11, free in every layout of the suite). The driver writes its own ECC
# bytes over the image's 0xFF ones, so the flash differs from the image in
# exactly the ECC positions. nandwrite --oob of the same file referees:
# nanddump --oob must show the same flash after either.
# The tool's read-back compares only the free OOB bytes the driver reports,
# so the ECC bytes the driver wrote are no difference.
chip bad mtd7:1
pattern 90 $((3 * BLOCK - 5 * PAGE)) img.data
"$MTDKIT" records "$PAGE" "$OOB" img.data img.bin
own_oob() {
    printf '\132\133\134\135' | dd of="$1" bs=1 seek=$(($2 * RECORD + PAGE + 8)) conv=notrunc 2>/dev/null
}
own_oob img.bin 0
own_oob img.bin $((PPB + 3))
own_oob img.bin $((2 * PPB))

nt restore mtd7 img.bin
check "restore mtd7 of an image with 0xFF ECC bytes exits 0" status_is 0
check "... and says so" console_has "Restore success"
check "nothing was marked bad" not console_has "marked bad"
snap restored
nt read mtd7 0 back.bin
check "the data reads back as in the image" records_begin_with back.bin img.data
rm -f back.bin
[ "$PEERS" = 1 ] && nanddump_part 7 by-tool.bin
referee "flash_erase mtd7" flash_erase -q /dev/mtd7 0 0
referee "nandwrite --oob of the same image" nandwrite --oob -q /dev/mtd7 img.bin
referee "restore mtdx and nandwrite --oob give the same flash in nanddump --oob" same_as_nanddump_oob 7 by-tool.bin
