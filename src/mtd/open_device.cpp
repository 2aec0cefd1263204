/*
 * Opens a device by path and gives its descriptor to the caller's UniqueFd, which stays untouched
 * on failure.
 */
#include <cstdio>

#include "mtd/mtd.h"

bool open_device(const char* device_path, UniqueFd& device) {
    int fd = mtd_open(device_path);
    if (fd < 0) {
        std::printf("fail to open %s: error %d\n", device_path, fd);
        return false;
    }
    device.reset(fd);
    return true;
}
