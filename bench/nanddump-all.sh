# The peers' way to copy all ten partitions with OOB, as dump does; with
# --sums also their checksums, as dump's SHA256SUMS (busybox sha256sum).
for n in 0 1 2 3 4 5 6 7 8 9; do nanddump --oob -q -f nd$n.mem /dev/mtd$n || exit 1; done
[ "${1:-}" != --sums ] || sha256sum nd?.mem >ndSUMS || exit 1
