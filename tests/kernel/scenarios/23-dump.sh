# dump of all ten partitions with bad blocks in three of them, each file
# refereed by nanddump --oob --bb=skipbad.
chip bad mtd1:0 bad mtd6:3 bad mtd9:$(($(part_blocks 9) - 1))
for n in 1 3 4 6 9; do on_flash "$MTDKIT" fill /dev/mtd$n $n $((2 * BLOCK)); done
nt dump
check "dump exits 0" status_is 0
i=0
for f in boot.mem loader_0.mem loader_1.mem uboot_env.mem kernel_0.mem kernel_1.mem \
    rootfs_0.mem rootfs_1.mem app_0.mem app_1.mem; do
    keep "$f"
    referee "$f equals nanddump --oob --bb=skipbad of mtd$i" same_as_nanddump_oob $i "$f"
    rm -f "$f"
    i=$((i + 1))
done
