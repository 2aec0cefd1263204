#include <cstdio>

#include "common/interrupt.h"
#include "image/commands.h"
#include "image/image.h"
#include "mtd/mtd.h"

int run_read_plain(const char* device_path, int32_t size, const char* file, UniqueFd& device) {
    std::puts("Read Other block");
    if (!open_device(device_path, device, MTD_READ)) return -1;
    // 0 stands for the whole partition; anything past its end is cut there, so
    // the running offset can never pass the end or wrap (a negative size is
    // taken as a huge one).
    uint32_t effective = static_cast<uint32_t>(size);
    if (effective == 0 || effective > mtd_geometry.size) effective = mtd_geometry.size;
    std::printf("Read size %x, save to file %s\n", effective, file);
    int rc = read_with_oob(device.get(), effective, file);
    if (report_interrupted()) return 1;
    if (rc < 0) std::puts("operation failed");
    return rc == 0 ? 0 : 1;
}
