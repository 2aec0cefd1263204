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

namespace {

// Good blocks erased with one request: an eighth of the requests, while a
// stop asked for is still heeded within a few blocks.
constexpr uint32_t kRunBlocks = 8;

// Erases `count` good blocks from `first` with one request. When it fails,
// the kernel has erased the blocks before the failing one but doesn't say
// which that was: the blocks are erased again one by one, so that the failing
// one is named and retired. As mtd_erase_range, and -2 when too many blocks
// failed.
int erase_good_run(int fd, uint32_t first, uint32_t count) {
    erase_info_user request{first, count * mtd_geometry.erasesize};
    if (count > 1 && ::ioctl(fd, MEMERASE, &request) == 0) return 0;
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t block = first + i * mtd_geometry.erasesize;
        if (mtd_erase_block(fd, block) == 0) continue;
        const int rc = mtd_retire_block(fd, block, MTD_ERASE_FAILED);
        if (rc == -2) return -2;
        if (rc < 0) result = -1;
    }
    return result;
}

}  // namespace

int mtd_erase_range(int fd, uint32_t start, uint32_t end) {
    int result = 0;
    uint64_t at = start;
    while (at < end) {
        if (interrupted()) return -1;
        // The good blocks from here up to a bad one, at most a run's worth.
        const auto first = static_cast<uint32_t>(at);
        uint32_t count = 0;
        while (at < end && count < kRunBlocks) {
            const bool bad = mtd_block_is_bad(fd, at) != 0;
            at += mtd_geometry.erasesize;
            if (bad) break;
            ++count;
        }
        if (count > 0) {
            const int rc = erase_good_run(fd, first, count);
            if (rc == -2) return -1;
            if (rc < 0) result = -1;
        }
        progress_update(at);
    }
    return result;
}
