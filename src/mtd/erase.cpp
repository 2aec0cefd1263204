#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "common/progress.h"
#include "mtd/mtd.h"

int mtd_erase_range(int fd, int32_t length, int* failed_blocks) {
    erase_info_user request{0, mtd_geometry.erasesize};
    int failures = 0;
    int64_t count = 0;
    while (count < length) {
        if (mtd_block_is_bad(fd, request.start) == 0) {
            int rc = ::ioctl(fd, MEMERASE, &request);
            if (rc < 0) {
                progress_clear();
                std::printf("erase error %d at 0x%x\n", rc, request.start);
                ++failures;
            }
        }
        request.start += mtd_geometry.erasesize;
        count += mtd_geometry.erasesize;
        progress_update(static_cast<uint64_t>(count));
    }
    if (failed_blocks) *failed_blocks = failures;
    return static_cast<int>(count);
}
