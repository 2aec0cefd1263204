# erase: a partition full of data, with bad blocks at its second and last
# block, and the partitions at both ends of the chip.
chip bad mtd4:1 bad mtd4:$(($(part_blocks 4) - 1))
on_flash "$MTDKIT" fill /dev/mtd4 1
on_flash "$MTDKIT" fill /dev/mtd5 2
snap before
nt erase mtd4
check "erase exits 0 past bad blocks" status_is 0
snap after
check "neighbours untouched" unchanged_between before after 3 5
referee "nanddump: mtd4 all 0xFF, data and OOB, bad blocks left out" erased_in_nanddump 4

nt erase mtd0
check "erase mtd0 exits 0" status_is 0
nt erase mtd9
check "erase mtd9 exits 0" status_is 0
referee "nanddump: mtd9 all 0xFF" erased_in_nanddump 9
