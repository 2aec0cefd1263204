#include <cstdio>

#include "common/file_io.h"
#include "common/progress.h"
#include "common/report.h"
#include "image/image.h"
#include "mtd/mtd.h"

namespace {

// Fills the page with the next piece of input, 0xFF behind a short last piece.
ssize_t next_piece(int input, uint8_t* page) {
    const size_t n = mtd_geometry.writesize;
    for (size_t i = 0; i < n; ++i) page[i] = 0xFF;
    ssize_t got = read_full(input, page, n);
    if (got < 0) {
        report("read kernel file failed");
    }
    return got;
}

}  // namespace

int write_plain_image(int fd, int input, uint8_t* page) {
    const ssize_t page_size = mtd_geometry.writesize;
    int32_t offset = 0;
    uint64_t done = 0;
    ssize_t n = next_piece(input, page);
    while (n > 0) {
        offset = mtd_write_page(fd, offset, page);
        if (offset < 0) {
            progress_clear();
            std::puts("mtd_write_page failed");
            return -1;
        }
        done += static_cast<uint64_t>(n);
        progress_update(done);
        if (n < page_size) break;  // the last piece went out padded with 0xFF
        n = next_piece(input, page);
        offset += static_cast<int32_t>(page_size);
    }
    return n < 0 ? -1 : 0;
}

int64_t good_block_bytes(int fd) {
    int64_t good = 0;
    for (int64_t block = 0; block < mtd_geometry.size; block += mtd_geometry.erasesize) {
        if (mtd_block_is_bad(fd, block) == 0) good += mtd_geometry.erasesize;
    }
    return good;
}
