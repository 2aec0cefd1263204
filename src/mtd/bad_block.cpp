#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "common/report.h"
#include "mtd/mtd.h"

namespace {
int failed_queries = 0;
}  // namespace

// MEMGETBADBLOCK takes a pointer to a 64-bit (loff_t) block start.
int mtd_block_is_bad(int fd, int64_t offset) {
    // The kernel answers for the block that begins at the given byte.
    int64_t block_start = static_cast<int64_t>(offset - offset % int64_t{mtd_geometry.erasesize});
    const int rc = ::ioctl(fd, MEMGETBADBLOCK, &block_start);
    if (rc < 0) {
        report("ioctl");
        std::printf("bad-block query failed at 0x%x\n", static_cast<unsigned>(block_start));
        ++failed_queries;
    }
    return rc;
}

int mtd_query_failures() {
    return failed_queries;
}
