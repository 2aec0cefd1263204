/*
 * Writes a boot image to flash, or saves the boot region to a file. The write path opens the
 * device first, because its size checks read mtd_geometry, then builds one complete swapped copy
 * in memory and hands it to write_boot_copies. Refusals ahead of that call return -1; from there
 * on the answer is 0 when all copies were verified and 1 otherwise.
 */
#include <cstdio>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/report.h"
#include "image/boot.h"
#include "image/commands.h"
#include "mtd/mtd.h"

namespace {

// Reads the boot code after the header into `code`, swapped as it goes to
// flash. Everything here happens before the erase, so an image that can't be
// read leaves the boot region as it was.
bool load_boot_code(int image, HeapBuffer& code) {
    code = HeapBuffer(BOOT_COPY_SIZE);
    if (!code.valid()) {
        report("malloc failed");
        return false;
    }
    // Reading the header moves the file position past its 3 bytes, so the swapped words start at
    // the first byte of code.
    uint8_t header[BOOT_HEADER_SIZE];
    if (read_exact(image, header, sizeof header) != 0 ||
        read_swapped_words(image, code.data(), BOOT_COPY_SIZE) != BOOT_COPY_SIZE) {
        report("read boot file failed");
        return false;
    }
    return true;
}

}  // namespace

int run_write_boot(const char* device_path, const char* file, UniqueFd& device) {
    std::puts("Write Boot block");
    if (!open_device(device_path, device, MTD_WRITE)) return -1;
    const int32_t size = file_size(file);
    std::printf("boot file size: %d\n", size);
    // The smallest file accepted is 3 + 131072 = 131075 bytes. A longer one passes, up to the
    // partition's size, but nothing past the first 131075 bytes is read.
    if (size == -1 || static_cast<uint32_t>(size) > mtd_geometry.size ||
        size - BOOT_HEADER_SIZE < BOOT_COPY_SIZE) {
        std::printf("Wrong file size: %d\n", size);
        return -1;
    }
    if (BOOT_COPY_SIZE % mtd_geometry.writesize != 0) {
        std::printf("%s: page size 0x%x does not divide a boot copy\n", device_path,
                    mtd_geometry.writesize);
        return -1;
    }
    int64_t opened_size = 0;
    UniqueFd input(open_image(file, &opened_size));
    if (input.get() == -1) report("open boot file failed");
    if (!input.valid()) return -1;
    HeapBuffer code;
    if (!load_boot_code(input.get(), code)) return -1;

    const int rc = write_boot_copies(device.get(), code.data());
    // Asked before the result is looked at, so an interrupted run returns 1 even if rc says that
    // all copies were verified.
    if (report_interrupted()) return 1;
    if (rc == BOOT_NONE_WRITTEN) std::puts("operation failed");
    if (rc == BOOT_ALL_VERIFIED) {
        std::puts("Update success");
        return 0;
    }
    std::puts("Update failed. Please try again");
    return 1;
}

int run_read_boot(const char* device_path, const char* file, UniqueFd& device) {
    std::puts("Read boot block");
    if (!open_device(device_path, device, MTD_READ)) return -1;
    int rc = read_boot_region(device.get(), file, BOOT_REGION_SIZE);
    if (report_interrupted()) return 1;
    if (rc < 0) std::puts("operation failed");
    return rc == 0 ? 0 : 1;
}
