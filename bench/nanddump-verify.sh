# The peers' way to tell whether the flash holds the dump in the working
# directory: nanddump --oob of each partition compared with its file, then
# the files' checksums (busybox sha256sum -c). Status 0 when all match.
n=0
for f in boot loader_0 loader_1 uboot_env kernel_0 kernel_1 rootfs_0 rootfs_1 app_0 app_1; do
    nanddump --oob -q /dev/mtd$n | cmp -s - "$f.mem" || exit 1
    n=$((n + 1))
done
sha256sum -c -s SHA256SUMS
