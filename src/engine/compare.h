#pragma once

// Whether blocks on flash already hold what a write would put there, judged
// with the ECC's help: the comparison behind `verify`, behind writes that
// leave alone the blocks that already hold their image, and for any job that
// needs to know whether a block's contents are still good.
//
// A run of consecutive good blocks is read with one request (block by block
// when the kernel has something to tell, see MtdDevice::read_blocks) and each block
// is judged on its own:
// - page data: compared whole;
// - OOB (only when the caller gives the OOB it wants): the user's bytes
//   (MtdDevice::user_oob_bytes); the driver's ECC bytes and the bad-block
//   marker are the driver's own. Without a layout from the driver the OOB is
//   not compared, and a line on standard error says so once per comparer;
// - a page whose wanted data and OOB are all 0xFF is one a write leaves
//   erased: with OOB compared, the whole page, its ECC bytes included, must
//   read 0xFF, so that a programmed page of 0xFF bytes (which UBI would take
//   for a written one) does not pass for an erased one.
// A block *holds* its contents when nothing differed and its read was clean
// (no unreadable or uncorrectable page); it holds them *clean* when, besides,
// the ECC corrected fewer bitflips than the kernel's threshold in it.

#include <cstdint>

#include "common/heap_buffer.h"
#include "engine/engine.h"
#include "engine/program.h"
#include "mtd/mtd.h"

struct [[nodiscard]] BlockVerdict {
    int first_difference = -1;  // index in the block of the first page whose bytes differ, or -1
    ReadResult read = ReadResult::clean;
    bool worn = false;  // bitflips corrected at or above the kernel's threshold

    bool holds() const { return first_difference < 0 && read == ReadResult::clean; }
    bool holds_clean() const { return holds() && !worn; }
    // The first page to name for a block that doesn't hold its contents: the
    // first that differs, else the block's first (its read was not clean).
    uint32_t page_to_name() const { return first_difference < 0 ? 0 : static_cast<uint32_t>(first_difference); }
};

class BlockComparer {
public:
    // Room for runs of up to `max_pages` pages (with their OOB when
    // `with_oob`).
    BlockComparer(MtdDevice& dev, uint32_t max_pages, bool with_oob);
    bool valid() const { return data_.valid() && oob_.valid(); }

    // Reads `pages` pages (at most the comparer's room) of consecutive good
    // blocks from the block-aligned `offset` and compares them with `want_data` (pages x writesize) and,
    // when given (and the comparer was made with OOB), `want_oob` (pages x
    // oobsize). `each` gets one verdict per block, the last one partly
    // compared included. The bytes read stay in data() and oob() until the
    // next compare.
    void compare(uint32_t offset, uint32_t pages, const uint8_t* want_data, const uint8_t* want_oob,
                 BlockVerdict* each);

    // The same for one block (`pages` pages of the good block at `offset`),
    // read in two runs, its first page and the rest, and given up after the
    // first run when that differs or doesn't read clean: a block that holds
    // its pages is read whole, one that differs in its first page only there
    // (its `worn` then tells of the page read). Right after a block that held
    // its pages, the block is read whole in one run. One line at most tells
    // of its wear.
    void compare_until_difference(uint32_t offset, uint32_t pages, const uint8_t* want_data,
                                  const uint8_t* want_oob, BlockVerdict* verdict);

    const uint8_t* data() const { return data_.data(); }
    const uint8_t* oob() const { return oob_.data(); }

private:
    int first_difference(uint32_t first_page, uint32_t pages, const uint8_t* want_data,
                         const uint8_t* want_oob);

    MtdDevice& dev_;
    bool with_oob_;
    bool unchecked_said_ = false;
    bool last_held_ = false;  // the last compare_until_difference found its block holding
    HeapBuffer data_;
    HeapBuffer oob_;
};

// True when all `n` bytes are 0xFF.
bool all_erased(const uint8_t* bytes, size_t n);

// Most "0x<page> differs" lines one comparison prints; the rest are counted
// in one line.
constexpr uint32_t kMaxDifferLines = 16;

// The lines of the blocks that don't hold their contents: "0x<page> differs"
// (the partition offset of the block's first differing page, or of its first
// page when only its read failed) for the first kMaxDifferLines of them, then
// "... and <n> more blocks differ" from finish().
class DifferLines {
public:
    void block_differs(uint32_t page_offset);
    void finish();
    uint32_t count() const { return count_; }

private:
    uint32_t count_ = 0;
};

// What compare_source is told of every block it judged, in order.
class VerdictSink {
public:
    // `offset` the block's; `past_source` for a block after the source's last
    // (judged with `as_written`). False stops the comparison there, as done.
    virtual bool judged(uint32_t offset, bool past_source, const BlockVerdict& verdict) = 0;

protected:
    ~VerdictSink() = default;
};

struct CompareOptions {
    // The OOB compared as BlockComparer judges it, as the source gives it.
    bool with_oob = false;
    // The judgement of a plain image as a plain write leaves the partition
    // (program_blocks with `skip_unchanged`, then erase_unless_erased), the
    // one that the write's skip, verify mtdx and refresh mtdx share: each
    // block compared whole, the pages after the source's pages in its last
    // block erased, the OOB compared (the source's, 0xFF where it gives none:
    // the user's bytes erased, an erased page erased whole, ECC bytes and
    // all), and every good block after the source's last erased.
    bool as_written = false;
    // The blocks that don't hold their pages are told here, when given.
    DifferLines* lines = nullptr;
    VerdictSink* sink = nullptr;
};

// Compares the partition with what program_blocks would make of `source`:
// the source's blocks go into the good blocks from offset 0 in order, a bad
// block passed over ("0x<block> is a bad block."), each judged only on the
// pages the source gives for it (data whole; with `with_oob` the OOB as
// BlockComparer judges it). Runs of consecutive good blocks (up to 1 MiB)
// are read with one request. Nothing is written. Every block that doesn't
// hold its pages goes to `lines`. The buffers given to the source are 0xFF
// only the first time: it must fill every page it gives whole (its data, and
// its OOB when it has any), padding included. `failed` when the source failed, the
// partition ran out of good blocks, or the run was interrupted.
Outcome compare_source(MtdDevice& dev, BlockSource& source, const CompareOptions& options);
inline Outcome compare_source(MtdDevice& dev, BlockSource& source, bool with_oob, DifferLines& lines) {
    CompareOptions options;
    options.with_oob = with_oob;
    options.lines = &lines;
    return compare_source(dev, source, options);
}
