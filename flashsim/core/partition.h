#pragma once

// The stored contents of one partition and the NAND cell rules on them: an
// erase sets a block's data and OOB to 0xFF; a program can only clear bits, so
// new bytes are ANDed into what the page holds. Every program and erase is
// counted. Offsets are relative to the partition; callers have checked them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"

namespace flashsim::core {

class Partition {
   public:
    Partition() = default;
    Partition(const Partition&) = delete;
    Partition& operator=(const Partition&) = delete;
    ~Partition();

    int open(const std::string& dir, const Config& c, int mtd);  // 0 or -errno
    void close();

    uint32_t size() const { return size_; }
    uint32_t pages() const { return size_ / page_; }
    uint32_t blocks() const { return size_ / block_; }

    int erase_block(uint32_t block);
    // Programs the bytes at `offset` (within one page) and counts one program of
    // that page.
    int program(uint64_t offset, const uint8_t* bytes, size_t len);
    int read(uint64_t offset, uint8_t* buf, size_t len) const;
    int read_oob(uint32_t page, uint32_t column, uint8_t* buf, size_t len) const;
    // Erases the block and writes the bad-block marker into its first page's OOB.
    int mark_bad(uint32_t block);

   private:
    static int fail(ssize_t rc, size_t want);
    int bump(int fd, uint64_t index);
    int erase_cells(uint32_t block);

    int data_ = -1, oob_ = -1, prog_ = -1, erase_ = -1;
    uint32_t size_ = 0, page_ = 1, block_ = 1, oob_size_ = 0, marker_ = 0;
};

}  // namespace flashsim::core
