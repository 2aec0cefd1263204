#pragma once

// The device's ten partitions and the names of their dump files, in the
// working directory: dump writes them, restore reads them back.
struct DumpEntry {
    const char* device;
    const char* file;
};

constexpr int DUMP_PARTITIONS = 10;

constexpr DumpEntry kDumpLayout[DUMP_PARTITIONS] = {
    {"/dev/mtd0", "boot.mem"},      {"/dev/mtd1", "loader_0.mem"}, {"/dev/mtd2", "loader_1.mem"},
    {"/dev/mtd3", "uboot_env.mem"}, {"/dev/mtd4", "kernel_0.mem"}, {"/dev/mtd5", "kernel_1.mem"},
    {"/dev/mtd6", "rootfs_0.mem"},  {"/dev/mtd7", "rootfs_1.mem"}, {"/dev/mtd8", "app_0.mem"},
    {"/dev/mtd9", "app_1.mem"},
};
