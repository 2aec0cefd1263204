# erase meeting blocks whose erase fails, and a device that does not exist.
chip erasefail mtd5:0 erasefail mtd5:2
on_flash "$MTDKIT" fill /dev/mtd5 3
nt erase mtd5
check "failed block erase exits 1" status_is 1
check "failure line for block 2" console_has "erase error -1 at 0x$(printf %x $((2 * BLOCK)))"
snap after
nt erase mtd10
check "missing device refused with 255" status_is 255
