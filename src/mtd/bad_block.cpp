#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "mtd/mtd.h"

// MEMGETBADBLOCK takes a pointer to a 64-bit (loff_t) block start.
int mtd_block_is_bad(int fd, int64_t offset) {
    // The kernel answers for the block that begins at the given byte.
    int64_t block_start = static_cast<int64_t>(offset - offset % int64_t{mtd_geometry.erasesize});
    return ::ioctl(fd, MEMGETBADBLOCK, &block_start);
}
