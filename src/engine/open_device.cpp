#include <cstdio>

#include "mtd/mtd.h"

bool open_device(const char* device_path, UniqueFd& device, MtdAccess access) {
    int fd = mtd_open(device_path, access);
    if (fd < 0) {
        // A busy device has said so itself; it is not a failure to open.
        if (fd != MTD_BUSY) std::printf("fail to open %s: error %d\n", device_path, fd);
        return false;
    }
    device.reset(fd);
    return true;
}
