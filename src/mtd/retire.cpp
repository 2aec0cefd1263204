#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "common/progress.h"
#include "common/report.h"
#include "mtd/mtd.h"

namespace {
int retired = 0;
}  // namespace

int mtd_retire_block(int fd, uint32_t offset, MtdFailure why) {
    const uint32_t block = offset - offset % mtd_geometry.erasesize;
    progress_clear();
    if (retired >= MTD_MAX_RETIRED) {
        std::puts("too many failing blocks");
        return -2;
    }
    int64_t start = block;
    if (::ioctl(fd, MEMSETBADBLOCK, &start) != 0) {
        report("ioctl");
        // The marker may not program on a failing page while the kernel's
        // table still takes the mark: what counts is that the block now
        // reads as bad.
        if (::ioctl(fd, MEMGETBADBLOCK, &start) <= 0) return -1;
    }
    ++retired;
    mtd_note_bad_block(block);
    std::printf("block 0x%x failed to %s, marked bad\n", block,
                why == MTD_ERASE_FAILED ? "erase" : "program");
    return 0;
}
