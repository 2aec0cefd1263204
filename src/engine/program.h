#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "mtd/mtd.h"

// Where the pages of a write come from, one erase block's worth at a time.
class BlockSource {
public:
    enum class [[nodiscard]] Next {
        block,   // `pages` pages were filled
        end,     // the input is used up
        failed,  // the input failed (reported)
    };
    // Fills `data` (erasesize bytes, 0xFF already) and, for a source with OOB,
    // `oob` (the OOB bytes of a block's pages, 0xFF already) with the pages for
    // the next block.
    virtual Next next(uint8_t* data, uint8_t* oob, uint32_t* pages) = 0;
    // Told by program_blocks when it retired a block on the way (the retire
    // answered Retire::retired): the block being placed, and every one after
    // it, moves on by a block.
    virtual void block_retired() {}

protected:
    ~BlockSource() = default;
};

struct ProgramOptions {
    // The pages carry OOB bytes, written with them and compared after.
    bool with_oob = false;
    // Each block is erased just before it is programmed, rather than the
    // caller erasing the partition first.
    bool erase_first = false;
    // Each block is read first (one ECC read) and left alone, neither erased
    // nor programmed, when it already holds exactly what would be written
    // and read clean (see engine/compare.h). Needs `erase_first`.
    bool skip_unchanged = false;
    // Where the first block goes (a block boundary).
    uint32_t start = 0;
};

// Blocks that received a part of a write's image, and how many of them it
// left alone because they already held that part.
struct BlockTally {
    uint32_t blocks = 0;
    uint32_t left_alone = 0;
};

// "<left alone> of <blocks> blocks already held the image", when any was.
void say_left_alone(const BlockTally& tally);

// Erases the good blocks from `start` (a block boundary) up to `end` that
// don't read as erased already (every page's data and OOB 0xFF, read clean);
// a block that fails on the chip is retired. `failed` as for erase_range.
// These blocks receive nothing of the image, so no tally counts them.
Outcome erase_unless_erased(MtdDevice& dev, uint32_t start, uint32_t end);

// Programs the source's pages from offset `start` (0) into the partition's good blocks,
// erased (by the caller, or here with `erase_first`), block after block: a
// page that falls into a bad block goes to the first page of the next good
// block ("0x<asked> is a bad block. Jump to 0x<new>."), and every later page
// follows. Each block is read back and compared as soon as it is programmed
// (data in full, OOB as written). A block that fails on the chip is retired
// and its pages are written again, from its first page, into the next good
// block. `failed` when the input failed, the partition ran out of good
// blocks, a block could not be retired, the kernel refused a request, the run
// was interrupted, or a block read back differently ("verify failed at
// 0x<page>"). `end`, when given, receives the offset just past the last block
// used. `tally`, when given, counts the blocks placed and, with
// `skip_unchanged`, those left alone.
Outcome program_blocks(MtdDevice& dev, BlockSource& source, const ProgramOptions& options,
                       uint32_t* end = nullptr, BlockTally* tally = nullptr);
