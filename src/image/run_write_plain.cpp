#include <fcntl.h>

#include <cstdio>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/progress.h"
#include "common/report.h"
#include "image/commands.h"
#include "image/image.h"
#include "mtd/mtd.h"

// Everything that can be known to fail is checked before the erase, so a
// partition is never left erased for an image that could not be written.
int run_write_plain(const char* device_path, const char* file, UniqueFd& device) {
    std::puts("Write Other block");
    if (!open_device(device_path, device)) return -1;
    int32_t size = file_size(file);
    if (size == -1 || static_cast<uint32_t>(size) > mtd_geometry.size) {
        std::printf("Wrong file size: %d, part. size %d\n", size,
                    static_cast<int>(mtd_geometry.size));
        return -1;
    }
    UniqueFd input(::open(file, O_RDONLY));
    if (!input.valid()) {
        report("open kernel file failed");
        return -1;
    }
    HeapBuffer page(mtd_geometry.writesize);
    if (!page.valid()) {
        report("malloc failed");
        return -1;
    }
    int64_t good = good_block_bytes(device.get());
    if (size > good) {
        std::printf("Not enough good blocks: file size %d, good blocks hold %d\n", size,
                    static_cast<int>(good));
        return -1;
    }
    std::printf("write file size: %d, mtdsize: %d\n", size, static_cast<int>(mtd_geometry.size));

    int erase_failures = 0;
    progress_begin("erase", mtd_geometry.size);
    mtd_erase_range(device.get(), static_cast<int32_t>(mtd_geometry.size), &erase_failures);
    progress_end();
    progress_begin("write", static_cast<uint64_t>(size));
    int rc = write_plain_image(device.get(), input.get(), page.data());
    progress_end();
    if (rc < 0 || erase_failures > 0) {
        std::puts("operation failed");
        return 1;
    }
    std::puts("Update success");
    return 0;
}
