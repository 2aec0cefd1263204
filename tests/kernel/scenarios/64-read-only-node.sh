# The kernel's own read-only devices: /dev/mtd4 made a node of mtd4ro (the
# odd minor, whose write opens mtdchar refuses even to root). read and dump
# work as root there; write and erase are refused. Kernel only: the node trick
# is the kernel's (63-read-only.sh covers the simulator's readonly fault).
kernel_only || return 0
chip
pattern 74 $((BLOCK + 5)) kernel.img
nt write mtd4 kernel.img
rm /dev/mtd4 && mknod /dev/mtd4 c 90 9
nt read mtd4 0 kernel.bin
check "read through the read-only node exits 0" status_is 0
check "... gives the image back" records_begin_with kernel.bin kernel.img
nt dump
check "dump with mtd4 read-only exits 0" status_is 0
check "... kernel_0.mem equals nanddump --oob" same_as_nanddump_oob 4 kernel_0.mem
rm -f ./*.mem
nt write mtd4 kernel.img
check "write through the read-only node is refused with 255" status_is 255
nt erase mtd4
check "erase through the read-only node is refused with 255" status_is 255
check "... and mtd4 still holds the image" written_as_in_nanddump 4 kernel.img
