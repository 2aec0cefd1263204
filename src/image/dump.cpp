#include <cstdio>

#include "common/interrupt.h"
#include "common/unique_fd.h"
#include "image/commands.h"
#include "image/image.h"
#include "mtd/mtd.h"

namespace {

struct DumpEntry {
    const char* device;
    const char* file;
};

constexpr DumpEntry kLayout[10] = {
    {"/dev/mtd0", "boot.mem"},     {"/dev/mtd1", "loader_0.mem"}, {"/dev/mtd2", "loader_1.mem"},
    {"/dev/mtd3", "uboot_env.mem"}, {"/dev/mtd4", "kernel_0.mem"}, {"/dev/mtd5", "kernel_1.mem"},
    {"/dev/mtd6", "rootfs_0.mem"}, {"/dev/mtd7", "rootfs_1.mem"}, {"/dev/mtd8", "app_0.mem"},
    {"/dev/mtd9", "app_1.mem"},
};

}  // namespace

int dump_all_partitions() {
    int status = 0;
    for (const DumpEntry& entry : kLayout) {
        std::printf("Dumping %s .....\n", entry.file);
        if (interrupted()) return 1;
        const int fd = mtd_open(entry.device, MTD_READ);
        if (fd < 0) {
            std::printf("fail to open %s: error %d\n", entry.device, fd);
            return 1;
        }
        UniqueFd device(fd);
        int rc = read_with_oob(device.get(), mtd_geometry.size, entry.file);
        if (rc < 0) std::puts("Dumping boot partition failed.");
        if (rc != 0) status = 1;
    }
    return status;
}

int run_dump() {
    std::puts("Dump Nand flash to file");
    const int rc = dump_all_partitions();
    return report_interrupted() ? 1 : rc;
}
