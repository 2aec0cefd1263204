#include "core/partition.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "core/faults.h"
#include "core/sys.h"

namespace flashsim::core {

Partition::~Partition() {
    close();
}

void Partition::close() {
    for (int* fd : {&data_, &oob_, &prog_, &erase_}) {
        if (*fd >= 0) sys::close(*fd);
        *fd = -1;
    }
}

int Partition::open(const std::string& dir, const Config& c, int mtd) {
    close();
    if (mtd < 0 || static_cast<size_t>(mtd) >= c.sizes.size()) return -ENOENT;
    size_ = c.sizes[static_cast<size_t>(mtd)];
    page_ = c.page;
    block_ = c.block;
    oob_size_ = c.oob;
    marker_ = bad_marker_offset(c);
    int* fds[] = {&data_, &oob_, &prog_, &erase_};
    const char* suffixes[] = {".data", ".oob", ".prog", ".erase"};
    for (int i = 0; i < 4; ++i) {
        *fds[i] = sys::open(part_path(dir, mtd, suffixes[i]), O_RDWR);
        if (*fds[i] >= 0) *fds[i] = sys::move_high(*fds[i]);
        if (*fds[i] < 0) {
            int err = *fds[i];
            close();
            return err;
        }
    }
    return 0;
}

int Partition::fail(ssize_t rc, size_t want) {
    if (rc < 0) return static_cast<int>(rc);
    return static_cast<size_t>(rc) == want ? 0 : -EIO;
}

int Partition::bump(int fd, uint64_t index) {
    uint8_t count = 0;
    if (int rc = fail(sys::pread_all(fd, &count, 1, index), 1); rc < 0) return rc;
    if (count == 255) return 0;
    ++count;
    return fail(sys::pwrite_all(fd, &count, 1, index), 1);
}

int Partition::erase_cells(uint32_t block) {
    const uint32_t pages_per_block = block_ / page_;
    std::vector<uint8_t> ff(block_, 0xFF);
    int rc = fail(sys::pwrite_all(data_, ff.data(), block_, uint64_t{block} * block_), block_);
    const size_t oob_len = size_t{pages_per_block} * oob_size_;
    if (rc == 0)
        rc = fail(sys::pwrite_all(oob_, ff.data(), oob_len, uint64_t{block} * oob_len), oob_len);
    std::vector<uint8_t> zero(pages_per_block, 0);
    if (rc == 0)
        rc = fail(
            sys::pwrite_all(prog_, zero.data(), pages_per_block, uint64_t{block} * pages_per_block),
            pages_per_block);
    return rc;
}

int Partition::erase_block(uint32_t block) {
    if (int rc = erase_cells(block); rc < 0) return rc;
    return bump(erase_, block);
}

int Partition::program(uint64_t offset, const uint8_t* bytes, size_t len) {
    std::vector<uint8_t> cells(len);
    if (int rc = fail(sys::pread_all(data_, cells.data(), len, offset), len); rc < 0) return rc;
    for (size_t i = 0; i < len; ++i) cells[i] &= bytes[i];
    if (int rc = fail(sys::pwrite_all(data_, cells.data(), len, offset), len); rc < 0) return rc;
    return bump(prog_, offset / page_);
}

int Partition::read(uint64_t offset, uint8_t* buf, size_t len) const {
    return fail(sys::pread_all(data_, buf, len, offset), len);
}

int Partition::read_oob(uint32_t page, uint32_t column, uint8_t* buf, size_t len) const {
    return fail(sys::pread_all(oob_, buf, len, uint64_t{page} * oob_size_ + column), len);
}

int Partition::mark_bad(uint32_t block) {
    // Not counted as an erase: the block is taken out of use, not worked on.
    if (int rc = erase_cells(block); rc < 0) return rc;
    uint8_t marker = 0;
    const uint64_t first_page = uint64_t{block} * (block_ / page_);
    return fail(sys::pwrite_all(oob_, &marker, 1, first_page * oob_size_ + marker_), 1);
}

}  // namespace flashsim::core
