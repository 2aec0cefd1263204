#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "common/interrupt.h"
#include "common/progress.h"
#include "mtd/mtd.h"

int mtd_erase_block(int fd, uint32_t offset) {
    erase_info_user request{offset, mtd_geometry.erasesize};
    const int rc = ::ioctl(fd, MEMERASE, &request);
    if (rc < 0) {
        progress_clear();
        std::printf("erase error %d at 0x%x\n", rc, offset);
        return -1;
    }
    return 0;
}

int mtd_erase_range(int fd, uint32_t start, uint32_t end) {
    int result = 0;
    for (uint64_t at = start; at < end; at += mtd_geometry.erasesize) {
        if (interrupted()) return -1;
        const auto block = static_cast<uint32_t>(at);
        if (mtd_block_is_bad(fd, block) == 0 && mtd_erase_block(fd, block) < 0) {
            const int rc = mtd_retire_block(fd, block, MTD_ERASE_FAILED);
            if (rc == -2) return -1;
            if (rc < 0) result = -1;
        }
        progress_update(at + mtd_geometry.erasesize);
    }
    return result;
}
