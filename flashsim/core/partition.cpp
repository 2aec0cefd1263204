/*
 * Keeps one partition's cells and counters in files and applies the NAND rules when they change.
 * open must succeed before any cell is touched; after that erases go through erase_cells and
 * programs through and_into, while bump keeps a one-byte count per block or page. The operation
 * totals are separate: erase_block and program leave them alone, and they change only through
 * add_operation and add_markbad_call. ECC totals live in a text file that is read again on each
 * use. Errors come back as negative errno values.
 */
#include "core/partition.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/faults.h"
#include "core/sys.h"

namespace flashsim::core {

Partition::~Partition() {
    close();
}

// Resetting each descriptor to -1 makes a second call harmless; open, its failure path and the
// destructor all rely on that.
void Partition::close() {
    for (int* fd : {&data_, &oob_, &prog_, &erase_, &torn_, &ops_}) {
        if (*fd >= 0) sys::close(*fd);
        *fd = -1;
    }
}

// May be called on an object that is already open, whose files are closed first. It is all or
// nothing for the descriptors: one failure closes those opened before it.
int Partition::open(const std::string& dir, const Config& c, int mtd) {
    close();
    if (mtd < 0 || static_cast<size_t>(mtd) >= c.sizes.size()) return -ENOENT;
    dir_ = dir;
    mtd_ = mtd;
    size_ = c.sizes[static_cast<size_t>(mtd)];
    page_ = c.page;
    block_ = c.block;
    oob_size_ = c.oob;
    marker_ = bad_marker_offset(c);
    // The counts in .ops are read and rewritten at every erase and program:
    // their file stays open as the cells' files do.
    int* fds[] = {&data_, &oob_, &prog_, &erase_, &torn_, &ops_};
    const char* suffixes[] = {".data", ".oob", ".prog", ".erase", ".torn", ".ops"};
    for (int i = 0; i < 6; ++i) {
        // A flash made before torn pages were kept has no .torn file: short
        // reads of it count as "not torn". No .ops file: nothing counted yet.
        const int extra = i >= 4 ? O_CREAT : 0;
        *fds[i] = sys::open(part_path(dir, mtd, suffixes[i]), O_RDWR | extra);
        // A failed move leaves a negative value here and is handled by the same check as a failed
        // open.
        if (*fds[i] >= 0) *fds[i] = sys::move_high(*fds[i]);
        if (*fds[i] < 0) {
            int err = *fds[i];
            close();
            return err;
        }
    }
    return 0;
}

// Despite its name it returns 0 on success. Errors pass through and a short transfer becomes -EIO:
// with 2048 wanted, 2048 gives 0 and 2000 gives -EIO.
int Partition::fail(ssize_t rc, size_t want) {
    if (rc < 0) return static_cast<int>(rc);
    return static_cast<size_t>(rc) == want ? 0 : -EIO;
}

int Partition::bump(int fd, uint64_t index) {
    uint8_t count = 0;
    if (int rc = fail(sys::pread_all(fd, &count, 1, index), 1); rc < 0) return rc;
    // The count stays at 255, since one more would wrap the byte to 0 and make a worn block or
    // page look new.
    if (count == 255) return 0;
    ++count;
    return fail(sys::pwrite_all(fd, &count, 1, index), 1);
}

int Partition::erase_cells(uint32_t block, uint32_t first_page, uint32_t count) {
    const uint32_t pages_per_block = block_ / page_;
    // Pages are numbered across the partition. With 64 pages per block, block 2 starts at page
    // 128: data offset 262144 for 2048-byte pages, OOB offset 8192 for 64-byte OOB, and byte 128
    // of .prog and .torn.
    const uint64_t page0 = uint64_t{block} * pages_per_block + first_page;
    const size_t data_len = size_t{count} * page_, oob_len = size_t{count} * oob_size_;
    std::vector<uint8_t> ff(data_len, 0xFF);
    int rc = fail(sys::pwrite_all(data_, ff.data(), data_len, page0 * page_), data_len);
    // The OOB write borrows the data buffer, which relies on a page's OOB being no larger than its
    // data.
    if (rc == 0) rc = fail(sys::pwrite_all(oob_, ff.data(), oob_len, page0 * oob_size_), oob_len);
    std::vector<uint8_t> zero(count, 0);
    if (rc == 0) rc = fail(sys::pwrite_all(prog_, zero.data(), count, page0), count);
    if (rc == 0) rc = fail(sys::pwrite_all(torn_, zero.data(), count, page0), count);
    return rc;
}

// The erase count rises only once all the cells are written.
int Partition::erase_block(uint32_t block) {
    if (int rc = erase_cells(block, 0, block_ / page_); rc < 0) return rc;
    return bump(erase_, block);
}

// With 64 pages per block, pages 0 to 31 are erased and lose their torn flags, while 32 to 63 keep
// data, OOB and program counts and are flagged torn.
int Partition::tear_erase(uint32_t block) {
    const uint32_t pages_per_block = block_ / page_, half = pages_per_block / 2;
    if (int rc = erase_cells(block, 0, half); rc < 0) return rc;
    for (uint32_t p = half; p < pages_per_block; ++p)
        if (int rc = set_torn(block * pages_per_block + p); rc < 0) return rc;
    return bump(erase_, block);
}

// Reads the cells, ANDs and writes them back: 0xF0 programmed with 0x3C becomes 0x30. A 0xFF byte
// changes nothing, and a cleared bit returns only through an erase.
int Partition::and_into(int fd, uint64_t offset, const uint8_t* bytes, size_t len) {
    std::vector<uint8_t> cells(len);
    if (int rc = fail(sys::pread_all(fd, cells.data(), len, offset), len); rc < 0) return rc;
    for (size_t i = 0; i < len; ++i) cells[i] &= bytes[i];
    return fail(sys::pwrite_all(fd, cells.data(), len, offset), len);
}

int Partition::program_data(uint64_t offset, const uint8_t* bytes, size_t len) {
    return and_into(data_, offset, bytes, len);
}

int Partition::program_oob(uint32_t page, uint32_t column, const uint8_t* bytes, size_t len) {
    return and_into(oob_, uint64_t{page} * oob_size_ + column, bytes, len);
}

int Partition::count_program(uint32_t page) {
    return bump(prog_, page);
}

int Partition::program(uint64_t offset, const uint8_t* bytes, size_t len) {
    if (int rc = program_data(offset, bytes, len); rc < 0) return rc;
    // The page comes from the start offset alone, so the bytes must not cross into the next page.
    // One call adds one program whatever its length, and none if the data write failed.
    return count_program(static_cast<uint32_t>(offset / page_));
}

int Partition::read(uint64_t offset, uint8_t* buf, size_t len) const {
    return fail(sys::pread_all(data_, buf, len, offset), len);
}

int Partition::read_oob(uint32_t page, uint32_t column, uint8_t* buf, size_t len) const {
    return fail(sys::pread_all(oob_, buf, len, uint64_t{page} * oob_size_ + column), len);
}

int Partition::mark_bad(uint32_t block) {
    // Not counted as an erase: the block is taken out of use, not worked on.
    if (int rc = erase_cells(block, 0, block_ / page_); rc < 0) return rc;
    // The marker is written directly, not ANDed. After the erase it is the only byte of the
    // block's OOB that is not 0xFF.
    uint8_t marker = 0;
    const uint64_t first_page = uint64_t{block} * (block_ / page_);
    return fail(sys::pwrite_all(oob_, &marker, 1, first_page * oob_size_ + marker_), 1);
}

int Partition::torn(uint32_t first, uint32_t count, uint8_t* out) const {
    // Cleared first because a short read is accepted: flags beyond the end of the file then read
    // as not torn.
    for (uint32_t i = 0; i < count; ++i) out[i] = 0;
    ssize_t rc = sys::pread_all(torn_, out, count, first);
    return rc < 0 ? static_cast<int>(rc) : 0;
}

int Partition::set_torn(uint32_t page) {
    uint8_t one = 1;
    return fail(sys::pwrite_all(torn_, &one, 1, page), 1);
}

int Partition::ecc(EccCounters* out) const {
    return read_ecc(dir_, mtd_, out);
}

// Adds to the totals on disk, which outlive this object. An addition of nothing returns before any
// file is read or written.
int Partition::add_ecc(const EccCounters& more) {
    if (more.corrected == 0 && more.failed == 0) return 0;
    EccCounters now;
    if (int rc = ecc(&now); rc < 0) return rc;
    now.corrected += more.corrected;
    now.failed += more.failed;
    return sys::write_file(part_path(dir_, mtd_, ".ecc"),
                           "corrected " + std::to_string(now.corrected) + "\nfailed " +
                               std::to_string(now.failed) + "\n");
}

int Partition::operations(uint64_t* out) const {
    return read_operations(dir_, mtd_, out);
}

int Partition::read_counts(OpCounts* counts) const {
    char text[128];
    // One byte is held back for the terminator that parse_op_counts needs. An empty file gives an
    // empty text, which parses as zero counts.
    const ssize_t n = sys::pread_all(ops_, text, sizeof text - 1, 0);
    if (n < 0) return static_cast<int>(n);
    text[n] = 0;
    parse_op_counts(text, counts);
    return 0;
}

int Partition::write_counts(const OpCounts& counts) {
    // A fixed-width text written in place: truncating and rewriting the file
    // would make the file system flush it at every erase and program.
    const std::string text = op_counts_text(counts);
    const ssize_t rc = sys::pwrite_all(ops_, text.data(), text.size(), 0);
    return rc < 0 ? static_cast<int>(rc) : 0;
}

// The record is rewritten whole, so both counts are read first and the markbad count is carried
// over unchanged.
int Partition::add_operation() {
    OpCounts n;
    if (int rc = read_counts(&n); rc < 0) return rc;
    ++n.operations;
    return write_counts(n);
}

int Partition::add_markbad_call() {
    OpCounts n;
    if (int rc = read_counts(&n); rc < 0) return rc;
    ++n.markbad;
    return write_counts(n);
}

// Twenty digits hold the largest 64-bit value, so the text is always 50 characters and a rewrite
// covers the old one exactly. A change of width would leave stale bytes behind or outgrow the
// buffers.
std::string op_counts_text(const OpCounts& counts) {
    char text[64];
    std::snprintf(text, sizeof text, "%020llu\nmarkbad %020llu\n",
                  static_cast<unsigned long long>(counts.operations),
                  static_cast<unsigned long long>(counts.markbad));
    return text;
}

int read_ecc(const std::string& dir, int mtd, EccCounters* out) {
    *out = {};
    std::string text;
    int rc = sys::read_file(part_path(dir, mtd, ".ecc"), &text);
    // A missing file means nothing was counted, so it succeeds with the zeros set above.
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    std::istringstream words(text);
    std::string key;
    unsigned long value = 0;
    while (words >> key >> value) {
        if (key == "corrected") out->corrected = static_cast<uint32_t>(value);
        if (key == "failed") out->failed = static_cast<uint32_t>(value);
    }
    return 0;
}

// Base 10 is given explicitly because of the zero padding: automatic detection would take the
// leading 0 for octal. The first number ends at its newline, and the 8 skips "markbad ".
void parse_op_counts(const char* text, OpCounts* out) {
    *out = {};
    // The first line is the count of erases and programs; a flash made before
    // MEMSETBADBLOCK calls were counted has no "markbad" line.
    out->operations = std::strtoull(text, nullptr, 10);
    if (const char* at = std::strstr(text, "markbad "))
        out->markbad = std::strtoull(at + 8, nullptr, 10);
}

int read_op_counts(const std::string& dir, int mtd, OpCounts* out) {
    *out = {};
    std::string text;
    int rc = sys::read_file(part_path(dir, mtd, ".ops"), &text);
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    parse_op_counts(text.c_str(), out);
    return 0;
}

// On failure the output is still set, to 0, because read_op_counts clears its result before
// reading.
int read_operations(const std::string& dir, int mtd, uint64_t* out) {
    OpCounts n;
    const int rc = read_op_counts(dir, mtd, &n);
    *out = n.operations;
    return rc;
}

}  // namespace flashsim::core
