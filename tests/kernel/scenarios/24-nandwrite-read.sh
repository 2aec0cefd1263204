# The other direction: nandwrite -p writes an image past a bad block and
# read mtd5 gives it back. Needs the peers, so the kernel alone runs it.
kernel_only || return 0
chip bad mtd5:0
pattern 8 $((2 * BLOCK + 3 * PAGE + 5)) peer.img
check "nandwrite -p of the image" nandwrite -p -q /dev/mtd5 peer.img
nt read mtd5 0 peer.bin
check "read exits 0" status_is 0
check "the nandwrite -p image reads back through read" records_begin_with peer.bin peer.img
