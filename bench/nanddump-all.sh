# The peers' way to copy all ten partitions with OOB, as dump does.
for n in 0 1 2 3 4 5 6 7 8 9; do nanddump --oob -q -f nd$n.mem /dev/mtd$n || exit 1; done
