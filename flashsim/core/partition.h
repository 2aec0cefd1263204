#pragma once

// The stored contents of one partition and the NAND cell rules on them: an
// erase sets a block's data and OOB to 0xFF; a program can only clear bits, so
// new bytes are ANDed into what the page holds. Every program and erase is
// counted. Offsets are relative to the partition; callers have checked them.
//
// Beside the cells the partition keeps what outlives a process: which pages a
// power cut left half made ("torn"), the ECC counters the kernel keeps per
// MTD device, and how many erases and page programs programs have made.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"

namespace flashsim::core {

struct EccCounters {
    uint32_t corrected = 0, failed = 0;
};

// What programs did to a partition, kept in mtdN.ops: erases and page
// programs, and MEMSETBADBLOCK calls.
struct OpCounts {
    uint64_t operations = 0, markbad = 0;
};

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
    // A power cut in the middle of an erase: the first half of the block's
    // pages are erased, the rest keep their cells and are torn. Counted as an
    // erase.
    int tear_erase(uint32_t block);
    // Programs the bytes at `offset` (within one page) and counts one program of
    // that page.
    int program(uint64_t offset, const uint8_t* bytes, size_t len);
    // The cells alone, uncounted: data bytes at `offset` within one page, and OOB
    // bytes of `page` from `column`.
    int program_data(uint64_t offset, const uint8_t* bytes, size_t len);
    int program_oob(uint32_t page, uint32_t column, const uint8_t* bytes, size_t len);
    int count_program(uint32_t page);
    int read(uint64_t offset, uint8_t* buf, size_t len) const;
    int read_oob(uint32_t page, uint32_t column, uint8_t* buf, size_t len) const;
    // Erases the block and writes the bad-block marker into its first page's OOB.
    int mark_bad(uint32_t block);

    // Torn flags of `count` pages from `first`, one byte each (0 or 1).
    int torn(uint32_t first, uint32_t count, uint8_t* out) const;
    int set_torn(uint32_t page);

    int ecc(EccCounters* out) const;
    int add_ecc(const EccCounters& more);
    int operations(uint64_t* out) const;
    int add_operation();
    // MEMSETBADBLOCK calls made on the partition, whatever they answered.
    int add_markbad_call();

   private:
    static int fail(ssize_t rc, size_t want);
    int bump(int fd, uint64_t index);
    int erase_cells(uint32_t block, uint32_t first_page, uint32_t count);
    int and_into(int fd, uint64_t offset, const uint8_t* bytes, size_t len);
    int read_counts(OpCounts* counts) const;
    int write_counts(const OpCounts& counts);

    std::string dir_;
    int mtd_ = -1;
    int data_ = -1, oob_ = -1, prog_ = -1, erase_ = -1, torn_ = -1, ops_ = -1;
    uint32_t size_ = 0, page_ = 1, block_ = 1, oob_size_ = 0, marker_ = 0;
};

// The ECC counters and operation count of a partition, read from its files (0
// for a flash made before they were kept).
int read_ecc(const std::string& dir, int mtd, EccCounters* out);
int read_operations(const std::string& dir, int mtd, uint64_t* out);
int read_op_counts(const std::string& dir, int mtd, OpCounts* out);
// The counts in the text of an .ops file (NUL-terminated).
void parse_op_counts(const char* text, OpCounts* out);
// The text of mtdN.ops for these counts (fixed width, so it is rewritten in place).
std::string op_counts_text(const OpCounts& counts);

}  // namespace flashsim::core
