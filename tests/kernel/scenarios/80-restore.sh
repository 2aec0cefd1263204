# A backup and its restore: dump, erase all ten, restore, dump again gives the
# same ten files and the same MANIFEST; the flash is as it was dumped. Bad
# blocks in three partitions, one of them in the boot region.
chip bad mtd0:1 bad mtd4:2 bad mtd9:$(($(part_blocks 9) - 1))
for n in 0 1 3 4 6 9; do on_flash "$MTDKIT" fill /dev/mtd$n $n $((3 * BLOCK)); done
mkdir first second
cd first
nt dump
check "dump exits 0" status_is 0
keep MANIFEST plain
referee "sha256sum -c SHA256SUMS passes on a fresh dump" sha256sum -c SHA256SUMS
snap dumped
for n in 0 1 2 3 4 5 6 7 8 9; do nt erase mtd$n; done
nt restore
check "restore exits 0" status_is 0
check "restore ends with Restore success" console_has "Restore success"
snap restored
check "the flash is as it was dumped" unchanged_between dumped restored 0 1 2 3 4 5 6 7 8 9
cd ../second
nt dump
check "second dump exits 0" status_is 0
for f in boot.mem loader_0.mem loader_1.mem uboot_env.mem kernel_0.mem kernel_1.mem \
    rootfs_0.mem rootfs_1.mem app_0.mem app_1.mem MANIFEST SHA256SUMS; do
    check "$f of the second dump equals the first" same_bytes "../first/$f" "$f"
done
# The refusals: the damaged file is named, nothing is erased.
cd ../first
cp kernel_0.mem kernel_0.keep
truncate -s $(($(file_bytes kernel_0.mem) - RECORD)) kernel_0.mem
nt restore
check "a dump file cut short by a record is refused" status_is 255
check "the cut file is named" console_has "kernel_0.mem holds"
cp kernel_0.keep kernel_0.mem
sed 's/^mtd6 oobsize .*/mtd6 oobsize 8/' MANIFEST >MANIFEST.new && mv MANIFEST.new MANIFEST
nt restore
check "a manifest with another geometry is refused" status_is 255
snap refused
check "the refusals erased nothing" unchanged_between restored refused 0 1 2 3 4 5 6 7 8 9
