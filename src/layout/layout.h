#pragma once

#include <cstddef>
#include <cstdint>

// The device's fixed layout, declared here once: its ten MTD partitions (what
// each holds, the file a dump saves it in), the boot region at the start of
// the boot partition and the environment block at the start of the
// environment partition. Commands and tests take it from here; the device
// layer (mtd/) knows none of it and is passed the sizes it needs.

enum class PartitionKind { boot, loader, env, kernel, rootfs, app };

struct LayoutPartition {
    int number;             // N of /dev/mtdN, and the partition's index in kLayout
    const char* word;       // "mtd4": how the command line and a dump's MANIFEST name it
    const char* device;     // "/dev/mtd4"
    const char* dump_file;  // "kernel_0.mem": its file in a dump's folder
    PartitionKind kind;
};

inline constexpr int PARTITION_COUNT = 10;

// In the order dump saves them and restore writes them back.
inline constexpr LayoutPartition kLayout[PARTITION_COUNT] = {
    {0, "mtd0", "/dev/mtd0", "boot.mem", PartitionKind::boot},
    {1, "mtd1", "/dev/mtd1", "loader_0.mem", PartitionKind::loader},
    {2, "mtd2", "/dev/mtd2", "loader_1.mem", PartitionKind::loader},
    {3, "mtd3", "/dev/mtd3", "uboot_env.mem", PartitionKind::env},
    {4, "mtd4", "/dev/mtd4", "kernel_0.mem", PartitionKind::kernel},
    {5, "mtd5", "/dev/mtd5", "kernel_1.mem", PartitionKind::kernel},
    {6, "mtd6", "/dev/mtd6", "rootfs_0.mem", PartitionKind::rootfs},
    {7, "mtd7", "/dev/mtd7", "rootfs_1.mem", PartitionKind::rootfs},
    {8, "mtd8", "/dev/mtd8", "app_0.mem", PartitionKind::app},
    {9, "mtd9", "/dev/mtd9", "app_1.mem", PartitionKind::app},
};

namespace layout_detail {
constexpr int count_of(PartitionKind kind) {
    int n = 0;
    for (const LayoutPartition& p : kLayout) n += p.kind == kind ? 1 : 0;
    return n;
}
constexpr const LayoutPartition& first_of(PartitionKind kind) {
    for (const LayoutPartition& p : kLayout) {
        if (p.kind == kind) return p;
    }
    return kLayout[0];  // not reached for the kinds asked for below
}
constexpr bool numbered_in_order() {
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        if (kLayout[i].number != i) return false;
    }
    return true;
}
}  // namespace layout_detail

// The boot code and the environment each have one partition: the commands
// tell them from the others by these.
static_assert(layout_detail::count_of(PartitionKind::boot) == 1);
static_assert(layout_detail::count_of(PartitionKind::env) == 1);
static_assert(layout_detail::numbered_in_order());
inline constexpr const LayoutPartition& kBootPartition =
    layout_detail::first_of(PartitionKind::boot);
inline constexpr const LayoutPartition& kEnvPartition = layout_detail::first_of(PartitionKind::env);

// The row whose word ("mtd4") or device path ("/dev/mtd4") is exactly this;
// nullptr for any other name (mtd04, mtd31, /dev//mtd4).
const LayoutPartition* partition_by_word(const char* word);
const LayoutPartition* partition_by_device(const char* device);

// Whether `device` is exactly the device path of the partition of `kind`.
bool is_device_of_kind(const char* device, PartitionKind kind);

// The boot region: the boot partition's first 512 KiB hold the boot code four
// times, one copy every 128 KiB, each 32-bit word stored with its bytes
// swapped. A boot image is a 3-byte header, then the code.
inline constexpr int BOOT_HEADER_SIZE = 3;      // skipped at the start of an image
inline constexpr int BOOT_COPY_SIZE = 0x20000;  // length of a copy, and its stride
inline constexpr int BOOT_COPY_COUNT = 4;
inline constexpr uint32_t BOOT_REGION_SIZE = 0x80000;  // erased by a write, saved by a read
static_assert(BOOT_REGION_SIZE == uint32_t{BOOT_COPY_SIZE} * BOOT_COPY_COUNT);

// The U-Boot environment: one copy of ENV_BLOCK_SIZE bytes at offset
// ENV_BLOCK_OFFSET of the environment partition, in its first good pages. It
// is handled inside a buffer of ENV_BUFFER_SIZE bytes, which a read fills
// from those pages on.
inline constexpr uint32_t ENV_BLOCK_OFFSET = 0;
inline constexpr size_t ENV_BLOCK_SIZE = 2048;
inline constexpr size_t ENV_BUFFER_SIZE = 0x80000;
static_assert(ENV_BLOCK_SIZE <= ENV_BUFFER_SIZE);

// The boot region and the environment buffer are read and written in whole
// pages into buffers of this size: a device whose page size doesn't divide it
// is refused when it is opened (the device layer is passed this size).
inline constexpr uint32_t PAGED_REGION_SIZE = BOOT_REGION_SIZE;
static_assert(ENV_BUFFER_SIZE % PAGED_REGION_SIZE == 0);
