# The peers' way to write a dump back with the assurance restore gives: for
# each partition flash_erase, nandwrite --oob of its file (records of page data
# and OOB, the OOB bytes at their own offsets, the driver computing the ECC
# bytes again; -k leaves pages whose data is all 0xFF unprogrammed: restore
# passes over those whose data and OOB are, the same pages in a dump of flash
# with nothing in its OOB but ECC), then nanddump --oob of the partition and
# cmp with the file.
#   sh peers-restore.sh DIR [FLAGS]   (DIR holds the ten files of a dump;
#   FLAGS for nandwrite in place of -k, e.g. "" to program every page)
d=$1
k=${2--k}
n=0
for f in boot loader_0 loader_1 uboot_env kernel_0 kernel_1 rootfs_0 rootfs_1 app_0 app_1; do
    flash_erase -q /dev/mtd$n 0 0 &&
        nandwrite -q --oob $k /dev/mtd$n "$d/$f.mem" &&
        nanddump --oob -q -f rb.mem /dev/mtd$n &&
        cmp -s "$d/$f.mem" rb.mem || exit 1
    n=$((n + 1))
done
rm -f rb.mem
