#pragma once

// Erasing blocks and ranges of blocks, a block that fails on the chip
// retired on the way.

#include <cstdint>

#include "common/progress.h"
#include "common/result.h"
#include "mtd/mtd.h"

enum class [[nodiscard]] Erased{
    ok,
    retired,   // the erase failed on the chip; the block is marked bad now
    unmarked,  // the erase failed on the chip, and the block could not be marked (reported)
    stop,      // the kernel refused the request, or too many blocks failed: the command stops
};

// Erases one block; a block whose erase failed on the chip is retired.
// Prints "erase error -1 at 0x<block>" for a failure.
Erased erase_block(MtdDevice& dev, ProgressLine& line, uint32_t offset);

// Erases every good block from `start` (a block boundary) up to `end`; a
// block that fails on the chip is retired. `failed` when a failing block
// could not be marked (the others are erased all the same), after too many
// failing blocks, when the kernel refused a request, or when interrupted.
Outcome erase_range(MtdDevice& dev, ProgressLine& line, uint32_t start, uint32_t end);
