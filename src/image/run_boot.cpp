#include <fcntl.h>

#include <cstdio>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/report.h"
#include "image/boot.h"
#include "image/commands.h"
#include "mtd/mtd.h"

namespace {

// Reads the boot code after the header into `code`, swapped as it goes to
// flash. Everything here happens before the erase, so an image that can't be
// read leaves the boot region as it was.
bool load_boot_code(const char* file, HeapBuffer& code) {
    UniqueFd image(::open(file, O_RDONLY));
    if (!image.valid()) {
        report("open boot file failed");
        return false;
    }
    code = HeapBuffer(BOOT_COPY_SIZE);
    if (!code.valid()) {
        report("malloc failed");
        return false;
    }
    uint8_t header[BOOT_HEADER_SIZE];
    if (read_full(image.get(), header, sizeof header) != BOOT_HEADER_SIZE ||
        read_swapped_words(image.get(), code.data(), BOOT_COPY_SIZE) != BOOT_COPY_SIZE) {
        report("read boot file failed");
        return false;
    }
    return true;
}

}  // namespace

int run_write_boot(const char* device_path, const char* file, UniqueFd& device) {
    std::puts("Write Boot block");
    if (!open_device(device_path, device)) return -1;
    int32_t size = file_size(file);
    std::printf("boot file size: %d\n", size);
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
    HeapBuffer code;
    if (!load_boot_code(file, code)) return -1;

    int erase_failures = 0;
    mtd_erase_range(device.get(), static_cast<int32_t>(BOOT_REGION_SIZE), &erase_failures);
    unsigned written = 0;
    int write_rc = write_boot_image(device.get(), code.data(), &written);
    if (write_rc < 0) std::puts("operation failed");
    int verify_rc = verify_boot_image(code.data(), device.get(), written);
    if (write_rc == 0 && verify_rc == 0 && erase_failures == 0) {
        std::puts("Update success");
        return 0;
    }
    std::puts("Update failed. Please try again");
    return 1;
}

int run_read_boot(const char* device_path, const char* file, UniqueFd& device) {
    std::puts("Read boot block");
    if (!open_device(device_path, device)) return -1;
    int rc = read_boot_region(device.get(), file, BOOT_REGION_SIZE);
    if (rc < 0) std::puts("operation failed");
    return rc == 0 ? 0 : 1;
}
