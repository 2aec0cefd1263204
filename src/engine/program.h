#pragma once

#include <cstdint>

#include "common/progress.h"
#include "common/result.h"
#include "compare/block_source.h"
#include "mtd/mtd.h"

struct ProgramOptions {
    // The pages carry OOB bytes, written with them and compared after.
    bool with_oob = false;
    // Each block is erased just before it is programmed, rather than the
    // caller erasing the partition first.
    bool erase_first = false;
    // Each block is read first (one ECC read) and left alone, neither erased
    // nor programmed, when it already holds exactly what would be written
    // and read clean (see compare/block_comparer.h). Needs `erase_first`.
    bool skip_unchanged = false;
    // Where the first block goes (a block boundary).
    uint32_t start = 0;
    // What becomes of the good blocks past the last one the write used, once
    // the source ended and every block of it was placed. A block that fails
    // on the chip is retired on the way.
    enum class Tail {
        keep,                 // left as they are
        erase,                // every one erased
        erase_unless_erased,  // erased, unless one reads as erased already (every
                              // page's data and OOB 0xFF, read clean)
    };
    Tail tail = Tail::keep;
};

// Blocks that received a part of a write's image, and how many of them it
// left alone because they already held that part.
struct BlockTally {
    uint32_t blocks = 0;
    uint32_t left_alone = 0;
};

// "<left alone> of <blocks> blocks already held the image", when any was.
// Printed once the write is over and its progress line ended.
void say_left_alone(const BlockTally& tally);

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
// 0x<page>"), or the tail's erase failed (as erase_range). `end`, when given,
// receives the offset just past the last block used. `tally`, when given,
// counts the blocks placed and, with `skip_unchanged`, those left alone; the
// tail receives nothing of the image, so no tally counts it.
Outcome program_blocks(MtdDevice& dev, ProgressLine& line, BlockSource& source,
                       const ProgramOptions& options, uint32_t* end = nullptr,
                       BlockTally* tally = nullptr);
