#pragma once

// The comparison of a whole source of blocks with the partition, as verify
// judges it, and the lines of the blocks that differ.

#include <cstdint>

#include "common/result.h"
#include "compare/block_comparer.h"
#include "compare/block_source.h"
#include "mtd/mtd.h"

// Most "0x<page> differs" lines one comparison prints; the rest are counted
// in one line.
constexpr uint32_t kMaxDifferLines = 16;

// The lines of the blocks that don't hold their contents: "0x<page> differs"
// (the partition offset of the block's first differing page, or of its first
// page when only its read failed) for the first kMaxDifferLines of them, then
// "... and <n> more blocks differ" from finish().
class DifferLines {
   public:
    // The lines take `line` off the screen first.
    explicit DifferLines(ProgressLine& line) : line_(line) {}
    void block_differs(uint32_t page_offset);
    void finish();
    uint32_t count() const { return count_; }

   private:
    ProgressLine& line_;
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
    // (program_blocks with `skip_unchanged` and Tail::erase_unless_erased),
    // the one that the write's skip, verify mtdx and refresh mtdx share: each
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
// BlockComparer judges it). Runs of consecutive good blocks (half a batch,
// kBatchBytes / 2, at most) are read with one request. Nothing is written. Every
// block that doesn't hold its pages goes to `lines`. The buffers given to the source are 0xFF
// only the first time: it must fill every page it gives whole (its data, and
// its OOB when it has any), padding included. `failed` when the source failed, the
// partition ran out of good blocks, or the run was interrupted.
Outcome compare_source(MtdDevice& dev, ProgressLine& line, BlockSource& source,
                       const CompareOptions& options);
inline Outcome compare_source(MtdDevice& dev, ProgressLine& line, BlockSource& source,
                              bool with_oob, DifferLines& lines) {
    CompareOptions options;
    options.with_oob = with_oob;
    options.lines = &lines;
    return compare_source(dev, line, source, options);
}
