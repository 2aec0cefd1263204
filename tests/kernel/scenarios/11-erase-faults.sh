# erase meeting blocks whose erase fails (each is retired: marked bad, and the
# others erased), and a device that does not exist.
chip erasefail mtd5:0 erasefail mtd5:2
on_flash "$MTDKIT" fill /dev/mtd5 3
nt erase mtd5
check "erase over failing blocks exits 0, the blocks retired" status_is 0
check "failure line for block 2" console_has "erase error -1 at 0x$(printf %x $((2 * BLOCK)))"
check "block 2 marked bad" console_has "block 0x$(printf %x $((2 * BLOCK))) failed to erase, marked bad"
check "MEMGETBADBLOCK reports block 0 bad" block_is_bad 5 0
check "MEMGETBADBLOCK reports block 2 bad" block_is_bad 5 2
snap after
nt erase mtd10
check "missing device refused with 255" status_is 255
