/*
 * Reads or writes a single page at a byte offset, asking first whether its block is bad. A read
 * stops at a bad block, while a write moves on to the next good one. Both return the offset they
 * used, or a negative number on failure.
 */
#include <unistd.h>

#include <cstdio>

#include "common/progress.h"
#include "common/report.h"
#include "mtd/mtd.h"

// Offset 0 is a success, so callers must test for a negative result, not for zero.
int mtd_read_page(int fd, int32_t offset, uint8_t* buf) {
    if (mtd_block_is_bad(fd, offset) != 0) {
        progress_clear();
        std::printf("0x%x is a bad block.\n", static_cast<unsigned>(offset));
        return -1;
    }
    if (::lseek(fd, offset, SEEK_SET) != offset) {
        report("lseek");
        return -2;
    }
    if (::read(fd, buf, mtd_geometry.writesize) != static_cast<ssize_t>(mtd_geometry.writesize)) {
        report("read");
        return -3;
    }
    return offset;
}

int mtd_write_page(int fd, int32_t offset, const uint8_t* buf) {
    const int64_t page = mtd_geometry.writesize;
    const int64_t block = mtd_geometry.erasesize;
    if (offset < 0 || offset % page != 0) {
        std::printf("mtd_write_page: offset 0x%x is not a multiple of the page size 0x%x\n",
                    static_cast<unsigned>(offset), mtd_geometry.writesize);
        return -1;
    }
    int64_t current = offset;
    // Steps by pages to the next block boundary: with 0x800 pages and 0x20000 blocks, 0x20800 in a
    // bad block moves to 0x40000. The new block is then checked in turn.
    while (mtd_block_is_bad(fd, current) != 0) {
        do {
            current += page;
        } while (current % block != 0);
        progress_clear();
        std::printf("0x%x is a bad block. Jump to 0x%x.\n", static_cast<unsigned>(offset),
                    static_cast<unsigned>(current));
        if (current >= mtd_geometry.size) {
            std::puts("reached the end of this mtd partition");
            return -1;
        }
    }
    if (::lseek(fd, current, SEEK_SET) != current) {
        report("lseek");
        return -1;
    }
    if (::write(fd, buf, mtd_geometry.writesize) != static_cast<ssize_t>(mtd_geometry.writesize)) {
        report("write");
        return -1;
    }
    // May lie beyond the offset asked for, so a caller writing on must continue from this one.
    return static_cast<int>(current);
}
