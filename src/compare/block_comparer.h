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
#include "common/progress.h"
#include "mtd/mtd.h"

struct [[nodiscard]] BlockVerdict {
    int first_difference = -1;  // index in the block of the first page whose bytes differ, or -1
    ReadResult read = ReadResult::clean;
    bool worn = false;  // bitflips corrected at or above the kernel's threshold

    bool holds() const { return first_difference < 0 && read == ReadResult::clean; }
    bool holds_clean() const { return holds() && !worn; }
    // The first page to name for a block that doesn't hold its contents: the
    // first that differs, else the block's first (its read was not clean).
    uint32_t page_to_name() const {
        return first_difference < 0 ? 0 : static_cast<uint32_t>(first_difference);
    }
};

class BlockComparer {
   public:
    // Room for runs of up to `max_pages` pages (with their OOB when
    // `with_oob`); its line goes to `line`.
    BlockComparer(MtdDevice& dev, ProgressLine& line, uint32_t max_pages, bool with_oob);
    bool valid() const { return data_.valid() && oob_.valid(); }

    // Reads `pages` pages (at most the comparer's room) of consecutive good
    // blocks from the block-aligned `offset` and compares them with `want_data` (pages x writesize)
    // and, when given (and the comparer was made with OOB), `want_oob` (pages x oobsize). `each`
    // gets one verdict per block, the last one partly compared included. The bytes read stay in
    // data() and oob() until the next compare.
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
    ProgressLine& line_;
    bool with_oob_;
    bool unchecked_said_ = false;
    bool last_held_ = false;  // the last compare_until_difference found its block holding
    HeapBuffer data_;
    HeapBuffer oob_;
};
