#pragma once

// The one boundary to the flash: an MTD character device, opened and locked,
// with the requests the jobs above need (bad-block query and mark, erase,
// block read with the ECC's findings, page runs written), each answering
// for itself. Nothing here prints: what a device has to tell goes to the
// MtdEvents its owner gave it.

#include <cstddef>
#include <cstdint>

#include "common/heap_buffer.h"
#include "common/unique_fd.h"

// A partition's geometry as MEMGETINFO reported it.
struct MtdGeometry {
    uint32_t size = 0;       // partition size in bytes
    uint32_t erasesize = 0;  // erase block size in bytes
    uint32_t writesize = 0;  // page size in bytes
    uint32_t oobsize = 0;    // out-of-band bytes per page

    uint32_t pages_per_block() const { return erasesize / writesize; }
    uint32_t blocks() const { return size / erasesize; }
    uint32_t block_of(uint32_t offset) const { return offset - offset % erasesize; }
};

// How a command uses a device. Readers open it read-only, so partitions the
// kernel marks read-only can still be saved, and share its lock; a writer
// (erase, write, restore) holds it alone.
enum MtdAccess { MTD_READ, MTD_WRITE };

enum class [[nodiscard]] MtdOpen{
    opened,
    busy,    // another process holds the device's lock
    failed,  // missing, MEMGETINFO failed, or a geometry the tool can't use
};

// The outcome of an erase or program request.
enum class [[nodiscard]] MtdResult{
    ok,
    block_failed,  // the chip's status failed (EIO): the block's own fault
    refused,  // the kernel refused the request for another reason: nothing is the block's fault
};

// The outcome of a read with ECC.
enum class [[nodiscard]] ReadResult{
    clean,          // every page read, every bitflip corrected
    uncorrectable,  // a page failed its ECC (its data is delivered as read)
    unreadable,     // a page could not be read at all (its bytes are 0xFF)
};

// The worse of two read results.
inline ReadResult worse(ReadResult a, ReadResult b) {
    return a > b ? a : b;
}

// What one read saw: its result and the ECC's findings over the pages it
// read. Each read answers for itself; a caller that reads in several
// requests adds the answers up.
struct [[nodiscard]] BlockRead {
    ReadResult result = ReadResult::clean;
    uint32_t unreadable_pages = 0;     // could not be read at all
    uint32_t uncorrectable_pages = 0;  // failed their ECC
    uint32_t corrected = 0;            // bitflips the ECC corrected, whether or not told as wear
    uint32_t max_bitflips = 0;         // the most corrections one ECC step needed
    // Corrections at or above the kernel's threshold (told as `worn` for a
    // whole block's read).
    bool worn = false;
    // Read without MEMREAD: the kernel then gives only a page's sum, so
    // max_bitflips is not the worst step's count.
    bool max_bitflips_unknown = false;
    // Read without MEMREAD and without the ECC counters (ECCGETSTATS failed,
    // told once per device): the ECC's failures and corrections on those
    // pages are not known, and the counts above are too low.
    bool ecc_unknown = false;

    bool clean() const { return result == ReadResult::clean; }
    void add(const BlockRead& more) {
        result = worse(result, more.result);
        unreadable_pages += more.unreadable_pages;
        uncorrectable_pages += more.uncorrectable_pages;
        corrected += more.corrected;
        if (more.max_bitflips > max_bitflips) max_bitflips = more.max_bitflips;
        worn = worn || more.worn;
        max_bitflips_unknown = max_bitflips_unknown || more.max_bitflips_unknown;
        ecc_unknown = ecc_unknown || more.ecc_unknown;
    }
};

// What the kernel answered about a block's state.
enum class [[nodiscard]] BlockState{
    good,
    bad,      // marked bad
    unknown,  // the query failed (told once per block through `query_failed`)
};

// What a device has to tell while it works. The console's version prints the
// tool's lines; a test may record them.
class MtdEvents {
   public:
    virtual void opening(const char* path) = 0;
    virtual void busy(const char* path) = 0;
    virtual void unusable_geometry(const char* path, const char* problem) = 0;
    // A system call failed: `label` names it, `err` is its errno.
    virtual void system_error(const char* label, int err) = 0;
    virtual void query_failed(uint32_t block) = 0;
    virtual void uncorrectable(uint32_t page) = 0;
    virtual void worn(uint32_t corrected, uint32_t offset) = 0;

   protected:
    ~MtdEvents() = default;
};

// One open MTD device and everything learnt about it while a command runs:
// its geometry, the bad-block answers, which requests its kernel knows and
// the blocks the command retired. Several may be open at once; each is
// independent of the others.
//
// Every offset is a byte offset into the partition, as uint32_t: open()
// refuses partitions of 2 GiB or more. Requests that fail return a named
// result; a request broken off by a signal or a busy driver (EINTR, EAGAIN)
// is made again a few times first, as neither is the block's fault.
class MtdDevice {
   public:
    explicit MtdDevice(MtdEvents& events) : events_(&events) {}
    MtdDevice(const MtdDevice&) = delete;
    MtdDevice& operator=(const MtdDevice&) = delete;
    MtdDevice(MtdDevice&&) = default;
    MtdDevice& operator=(MtdDevice&&) = default;

    // Opens the device (read-only for MTD_READ, read-write with synchronous
    // writes for MTD_WRITE), takes its advisory lock without waiting and
    // loads its geometry. Tells `opening` first. `whole_pages` is a length the
    // caller reads and writes in whole pages into buffers of that size: a
    // page size that doesn't divide it makes the geometry unusable.
    [[nodiscard]] MtdOpen open(const char* path, MtdAccess access, uint32_t whole_pages);

    bool is_open() const { return fd_.valid(); }
    const char* path() const { return path_; }
    const MtdGeometry& geometry() const { return geo_; }
    // Whether reads tell `uncorrectable` and `worn` as they meet them (they
    // do until told otherwise). A job that looks ahead of its real work and
    // reads the same pages again then keeps the look untold, so that each
    // line is printed once, where the work meets it; the reads' answers say
    // what they saw either way.
    void tell_reads(bool on) { reads_told_ = on; }

    // False once a bad-block query failed: a command that met one can't know
    // the state of that block and ends as a failure.
    bool queries_answered() const { return query_failures_ == 0; }
    // Blocks this command marked bad on this device.
    uint32_t retired() const { return retired_; }

    // The state of the erase block holding `offset`. Each block is asked
    // about once per open; a failed query is told once (`query_failed`).
    BlockState block_state(uint32_t offset);
    // True when the block may not be used: marked bad, or its query failed.
    [[nodiscard]] bool block_is_bad(uint32_t offset) {
        return block_state(offset) != BlockState::good;
    }

    // Marks the block holding `offset` bad (MEMSETBADBLOCK) and counts it as
    // retired. The marker may not program on a failing page while the
    // kernel's table still takes the mark: true when the block now reads as
    // bad.
    [[nodiscard]] bool mark_bad(uint32_t offset);

    // Reads `pages` pages from the page-aligned `offset`, all inside one
    // erase block, into `data` (pages x writesize) and, when `oob` is given,
    // their OOB bytes into `oob` (pages x oobsize): one MEMREAD request, or
    // read() and MEMREADOOB per page on kernels without it. Tells
    // `uncorrectable` for every page whose ECC failed and `worn` when
    // corrected bitflips reached the kernel's threshold. A page that could
    // not be read is 0xFF; one whose ECC failed holds its data as read.
    BlockRead read_block(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob);

    // A part of one block's read, for a caller that may stop before the
    // block's end: as read_block, but its wear is not told. The caller adds
    // the parts up and tells the block's wear once with tell_wear().
    BlockRead read_block_part(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob);
    // Tells `worn` for the block at `block` when `whole`, the sum of its
    // parts' reads, reached the threshold.
    void tell_wear(uint32_t block, const BlockRead& whole);

    // The same as read_block over `pages` pages of consecutive good blocks
    // from the block-aligned `offset`: one MEMREAD for all of them. When the
    // kernel reports anything but a clean read, the blocks are read again
    // one by one, so that every event names its own block. With `each` (one
    // entry per block, the last one partly read included) it also tells what
    // each block's read saw; after a clean read of all of them at once every
    // entry is clean, and their corrections are counted in the sum alone.
    BlockRead read_blocks(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
                          BlockRead* each = nullptr);

    // Erases `count` blocks from the block-aligned `offset` with one request.
    // A refusal (anything but EIO) is told as a system error.
    [[nodiscard]] MtdResult erase_blocks(uint32_t offset, uint32_t count);

    // Programs `pages` consecutive pages at `offset`, all inside one erase
    // block, from `data` (pages x writesize). Pages whose bytes are all 0xFF
    // stay erased; every run of other pages goes out with one request. With
    // `oob` (pages x oobsize) the pages are written with their OOB bytes
    // (MEMWRITE, or write() and MEMWRITEOOB per page on kernels without it),
    // and a page is left erased only when its data and OOB are all 0xFF.
    // Failures are told as system errors.
    [[nodiscard]] MtdResult write_pages(uint32_t offset, const uint8_t* data, const uint8_t* oob,
                                        uint32_t pages);

    // The ECC counters the kernel keeps for the device since its driver was
    // loaded (ECCGETSTATS); false when it can't tell.
    [[nodiscard]] bool ecc_counters(uint32_t* corrected, uint32_t* failed) const;

    // The kernel's bitflip threshold (its sysfs attribute): a read whose worst
    // ECC step needed this many corrections or more tells of a wearing block.
    // 1 when it can't be read.
    uint32_t bitflip_threshold();

    // Which OOB bytes are the user's: oobsize flags, 1 for a byte of the free
    // regions the driver reports (ECCGETLAYOUT), 0 for its ECC bytes and the
    // bad-block marker, which the driver writes itself. Asked once per open;
    // null when the driver gives no layout.
    const uint8_t* user_oob_bytes();

    // The text of the device's sysfs attribute /sys/class/mtd/<name>/<attribute>
    // without its line end; false when the kernel doesn't give it.
    bool sysfs_attribute(const char* attribute, char* text, size_t size) const {
        return sysfs_attribute_of(path_, attribute, text, size);
    }
    // The same for a device path that need not be open (a busy partition's name).
    static bool sysfs_attribute_of(const char* path, const char* attribute, char* text,
                                   size_t size);

   private:
    // The reads' steps (block_read.cpp).
    int memread(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob, BlockRead& seen);
    void read_pages_one_by_one(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
                               BlockRead& seen);
    void read_pages_fallback(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
                             BlockRead& seen);
    void page_uncorrectable(uint32_t page_offset, BlockRead& seen);
    void pages_unreadable(uint32_t first, uint32_t pages, uint8_t* data, uint8_t* oob,
                          BlockRead& seen);
    // The writes' steps (write_pages.cpp).
    MtdResult write_failure(const char* label, int err);
    MtdResult write_run(uint32_t offset, const uint8_t* data, size_t length);
    MtdResult write_run_with_oob(uint32_t offset, const uint8_t* data, const uint8_t* oob,
                                 uint32_t pages);
    MtdResult write_page_with_oob_fallback(uint32_t offset, const uint8_t* data,
                                           const uint8_t* oob);
    uint8_t* answer_for(uint32_t offset);
    MtdOpen take_lock(int fd, MtdAccess access, const char* path);

    MtdEvents* events_;
    UniqueFd fd_;
    static constexpr size_t kPathSize = 64;
    char path_[kPathSize] = "";
    MtdGeometry geo_;
    // One byte per block: unknown, good, bad, or the query failed.
    HeapBuffer answers_;
    uint32_t query_failures_ = 0;
    // Set for the rest of the device's use once the kernel turned MEMREAD
    // (or MEMWRITE) down: kernels before 6.1 don't know it (ENOTTY), drivers
    // without OOB access refuse it (EOPNOTSUPP).
    bool memread_unknown_ = false;
    bool memwrite_unknown_ = false;
    bool ecc_unknown_told_ = false;
    bool reads_told_ = true;
    uint32_t threshold_ = 0;
    enum class Layout { unknown, known, none } layout_ = Layout::unknown;
    HeapBuffer user_oob_;
    uint32_t retired_ = 0;
};

// One block read in page runs (each inside the block, page-aligned), told as
// one read of the whole block would be: the ECC's corrections are told once,
// by finish(), for the block's offset; an uncorrectable page is told as it
// is met. For a caller that may stop before the block's end.
class BlockRunRead {
   public:
    BlockRunRead(MtdDevice& dev, uint32_t block) : dev_(dev), block_(block) {}
    ReadResult read(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob) {
        const BlockRead part = dev_.read_block_part(offset, pages, data, oob);
        seen_.add(part);
        return part.result;
    }
    // Tells what the runs read so far corrected; true when it reached the
    // kernel's threshold (the block wears).
    bool finish() {
        dev_.tell_wear(block_, seen_);
        const bool worn = seen_.worn;
        seen_ = BlockRead{};
        return worn;
    }

   private:
    MtdDevice& dev_;
    uint32_t block_;
    BlockRead seen_;
};
