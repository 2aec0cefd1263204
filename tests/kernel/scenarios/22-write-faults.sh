# write meeting a page whose program fails and a block whose erase fails.
chip progfail mtd6:$((PPB + 2)) erasefail mtd7:1
pattern 9 $((3 * BLOCK)) rootfs.img
nt write mtd6 rootfs.img
check "failed page program exits 1" status_is 1
check "failed page program is no success" not grep -q 'Update success' "$R/console"
nt read mtd6 0 rootfs.bin
keep rootfs.bin
nt write mtd7 rootfs.img
check "write over a block that fails to erase exits 1" status_is 1
snap end
