#pragma once

// The one boundary to the flash: an MTD character device, opened and locked,
// with the requests the jobs above need (bad-block query and mark, erase,
// block read with the ECC's findings, page runs written). Nothing here prints:
// what a device has to tell goes to the MtdEvents its owner gave it.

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
    uint32_t block_of(uint64_t offset) const {
        return static_cast<uint32_t>(offset - offset % erasesize);
    }
};

// How a command uses a device. Readers open it read-only, so partitions the
// kernel marks read-only can still be saved, and share its lock; a writer
// (erase, write, restore) holds it alone.
enum MtdAccess { MTD_READ, MTD_WRITE };

enum class [[nodiscard]] MtdOpen {
    opened,
    busy,    // another process holds the device's lock
    failed,  // missing, MEMGETINFO failed, or a geometry the tool can't use
};

// The outcome of an erase or program request.
enum class [[nodiscard]] MtdResult {
    ok,
    block_failed,  // the chip's status failed (EIO): the block's own fault
    refused,       // the kernel refused the request for another reason: nothing is the block's fault
};

// The outcome of a read with ECC.
enum class [[nodiscard]] ReadResult {
    clean,          // every page read, every bitflip corrected
    uncorrectable,  // a page failed its ECC (its data is delivered as read)
    unreadable,     // a page could not be read at all (its bytes are 0xFF)
};

// The worse of two read results.
inline ReadResult worse(ReadResult a, ReadResult b) { return a > b ? a : b; }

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

// What the ECC said over the reads of one device so far; callers take
// differences.
struct MtdReadCounts {
    uint32_t unreadable_pages = 0;     // could not be read at all
    uint32_t uncorrectable_pages = 0;  // failed their ECC
    uint32_t corrected_bitflips = 0;   // corrected, whether or not the block was named
    uint32_t worn_blocks = 0;          // reads told as `worn`: corrections at or above the threshold
    uint32_t max_bitflips = 0;         // the most corrections one ECC step needed
    // Set once a read went without MEMREAD: the kernel then gives only a
    // page's sum, so max_bitflips is not the worst step's count.
    bool max_bitflips_unknown = false;
    // Set once a read without MEMREAD could not have its ECC counters
    // (ECCGETSTATS failed, told once): the ECC's failures and corrections on
    // those pages are not known, and the counts above are too low.
    bool ecc_unknown = false;
};

// One open MTD device and everything learnt about it while a command runs:
// its geometry, the bad-block answers, which requests its kernel knows, the
// ECC's counts and the blocks the command retired. Several may be open at
// once; each is independent of the others.
class MtdDevice {
public:
    explicit MtdDevice(MtdEvents& events) : events_(&events) {}
    MtdDevice(const MtdDevice&) = delete;
    MtdDevice& operator=(const MtdDevice&) = delete;
    MtdDevice(MtdDevice&&) = default;
    MtdDevice& operator=(MtdDevice&&) = default;

    // Opens the device (read-only for MTD_READ, read-write with synchronous
    // writes for MTD_WRITE), takes its advisory lock without waiting and
    // loads its geometry. Tells `opening` first.
    MtdOpen open(const char* path, MtdAccess access);

    bool is_open() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const char* path() const { return path_; }
    const MtdGeometry& geometry() const { return geo_; }
    MtdEvents& events() { return *events_; }

    // Bad-block queries that failed: a command that met one can't know the
    // state of that block and ends as a failure.
    uint32_t query_failures() const { return query_failures_; }
    const MtdReadCounts& read_counts() const { return counts_; }
    // Blocks this command marked bad on this device.
    uint32_t retired() const { return retired_; }
    void count_retired() { ++retired_; }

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
    bool sysfs_attribute(const char* attribute, char* text, size_t size) const;

private:
    friend struct MtdInternals;

    MtdEvents* events_;
    UniqueFd fd_;
    static constexpr size_t kPathSize = 64;
    char path_[kPathSize] = "";
    MtdGeometry geo_;
    // One byte per block: unknown, good, bad, or the query failed.
    HeapBuffer answers_;
    uint32_t query_failures_ = 0;
    bool memread_unknown_ = false;
    bool memwrite_unknown_ = false;
    uint32_t threshold_ = 0;
    enum class Layout { unknown, known, none } layout_ = Layout::unknown;
    HeapBuffer user_oob_;
    MtdReadCounts counts_;
    uint32_t retired_ = 0;
};

// True when the erase block holding `offset` may not be used: it is marked
// bad, or the query failed (told once per block through `query_failed`).
// Each block is asked about once per open.
bool mtd_block_is_bad(MtdDevice& dev, uint64_t offset);

// The same for a device path that need not be open (a busy partition's name).
bool mtd_sysfs_attribute(const char* path, const char* attribute, char* text, size_t size);

// Marks the block holding `offset` bad (MEMSETBADBLOCK). The marker may not
// program on a failing page while the kernel's table still takes the mark:
// true when the block now reads as bad.
bool mtd_mark_bad(MtdDevice& dev, uint32_t offset);

// Reads `pages` pages from the page-aligned `offset`, all inside one erase
// block, into `data` (pages x writesize) and, when `oob` is given, their OOB
// bytes into `oob` (pages x oobsize): one MEMREAD request, or read() and
// MEMREADOOB per page on kernels without it. Tells `uncorrectable` for every
// page whose ECC failed and `worn` when corrected bitflips reached the
// kernel's threshold.
ReadResult mtd_read_block(MtdDevice& dev, uint32_t offset, uint32_t pages, uint8_t* data,
                          uint8_t* oob);

// One block read in page runs (each inside the block, page-aligned), told as
// one read of the whole block would be: the ECC's corrections are counted and
// told once, by finish(), for the block's offset; an uncorrectable page is
// told as it is met. For a caller that may stop before the block's end.
class BlockRunRead {
public:
    BlockRunRead(MtdDevice& dev, uint32_t block) : dev_(dev), block_(block) {}
    ReadResult read(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob);
    // Tells what the runs read so far corrected; true when it reached the
    // kernel's threshold (the block wears).
    bool finish();

private:
    MtdDevice& dev_;
    uint32_t block_;
    uint32_t corrected_ = 0;
    uint32_t max_bitflips_ = 0;
    bool worn_ = false;
};

// What one block's read found, for callers that judge blocks one by one.
struct BlockRead {
    ReadResult result = ReadResult::clean;
    bool worn = false;  // corrected bitflips reached the kernel's threshold
};

// The same over `pages` pages of consecutive good blocks from the
// block-aligned `offset`: one MEMREAD for all of them. When the kernel reports
// anything but a clean read, the blocks are read again one by one, so that
// every event names its own block. With `each` (one entry per block, the last
// one partly read included, all clean on entry) it also tells what each
// block's read found; a clean read leaves it as it was.
ReadResult mtd_read_blocks(MtdDevice& dev, uint32_t offset, uint32_t pages, uint8_t* data,
                           uint8_t* oob, BlockRead* each = nullptr);

// Erases `count` blocks from the block-aligned `offset` with one request.
// A request broken off by a signal or a busy driver is made again a few
// times. A refusal (anything but EIO) is told as a system error.
MtdResult mtd_erase_blocks(MtdDevice& dev, uint32_t offset, uint32_t count);

// Programs `pages` consecutive pages at `offset`, all inside one erase block,
// from `data` (pages x writesize). Pages whose bytes are all 0xFF stay
// erased; every run of other pages goes out with one request. With `oob`
// (pages x oobsize) the pages are written with their OOB bytes (MEMWRITE, or
// write() and MEMWRITEOOB per page on kernels without it), and a page is
// left erased only when its data and OOB are all 0xFF. Failures are told as
// system errors.
MtdResult mtd_write_pages(MtdDevice& dev, uint32_t offset, const uint8_t* data,
                          const uint8_t* oob, uint32_t pages);

// The ECC counters the kernel keeps for the device since its driver was
// loaded (ECCGETSTATS); false when it can't tell.
bool mtd_ecc_counters(MtdDevice& dev, uint32_t* corrected, uint32_t* failed);

// Tries a request again after EINTR or EAGAIN, a few times: neither is the
// block's fault, and a request that keeps failing so is given up.
constexpr int MTD_TRIES = 4;
