/*
 * Replaces a partition's contents with an image file, in the order check, erase, write. The write
 * runs only if the erase returned 0. A refusal by the checks returns -1, while a failure or
 * interrupt from the erase on returns 1.
 */
#include <cstdio>

#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/progress.h"
#include "common/report.h"
#include "image/commands.h"
#include "image/image.h"
#include "mtd/mtd.h"

namespace {

void wrong_size(int64_t size) {
    std::printf("Wrong file size: %d, part. size %d\n", static_cast<int>(size),
                static_cast<int>(mtd_geometry.size));
}

}  // namespace

// Everything that can be known to fail is checked before the erase, so a
// partition is never left erased for an image that could not be written.
int run_write_plain(const char* device_path, const char* file, UniqueFd& device) {
    std::puts("Write Other block");
    if (!open_device(device_path, device, MTD_WRITE)) return -1;
    if (file_size(file) == -1) {
        wrong_size(-1);
        return -1;
    }
    int64_t size = 0;
    // The size set here is the one the later checks and the write go by; the file_size call above
    // only rules out a file that gives no size.
    const int fd = open_image(file, &size);
    if (fd == -1) report("open kernel file failed");
    if (fd < 0) return -1;
    UniqueFd input(fd);
    if (size > mtd_geometry.size) {
        wrong_size(size);
        return -1;
    }
    // Bad blocks take up room without holding data: with 40 blocks of 128 KiB and 2 of them bad,
    // 5120 KiB shrinks to 4864 KiB, so a 5000 KiB image fits the partition and is still refused.
    const int64_t good = good_block_bytes(device.get());
    if (size > good) {
        std::printf("Not enough good blocks: file size %d, good blocks hold %d\n",
                    static_cast<int>(size), static_cast<int>(good));
        return -1;
    }
    std::printf("write file size: %d, mtdsize: %d\n", static_cast<int>(size),
                static_cast<int>(mtd_geometry.size));

    progress_begin("erase", mtd_geometry.size);
    // The range is the whole partition, not the image's length, so that older data isn't left
    // behind a shorter image.
    int rc = mtd_erase_range(device.get(), 0, mtd_geometry.size);
    progress_end();
    if (rc == 0) {
        progress_begin("write", static_cast<uint64_t>(size));
        rc = write_plain_image(device.get(), input.get(), static_cast<uint32_t>(size));
        progress_end();
    }
    if (report_interrupted()) return 1;
    if (rc < 0) {
        std::puts("operation failed");
        return 1;
    }
    std::puts("Update success");
    return 0;
}
