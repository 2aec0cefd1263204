# write meeting a page whose program fails and a block whose erase fails: each
# block is retired (marked bad) and the image goes on in the next good block.
chip progfail mtd6:$((PPB + 2)) erasefail mtd7:1
pattern 9 $((3 * BLOCK)) rootfs.img
nt write mtd6 rootfs.img
check "write over a failing page program exits 0" status_is 0
check "... its block retired" console_has "block 0x$(printf %x "$BLOCK") failed to program, marked bad"
check "... Update success" grep -q 'Update success' "$R/last"
nt read mtd6 0 rootfs.bin
keep rootfs.bin
nt write mtd7 rootfs.img
check "write over a block that fails to erase exits 0" status_is 0
check "... the block retired" console_has "block 0x$(printf %x "$BLOCK") failed to erase, marked bad"
snap end
