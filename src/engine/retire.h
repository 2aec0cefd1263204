#pragma once

// Retiring a block that failed on the chip.

#include <cstdint>

#include "common/progress.h"
#include "mtd/mtd.h"

// Why a block is retired.
enum class BlockFailure { erase, program };

enum class [[nodiscard]] Retire{
    retired,
    mark_failed,  // the block could not be marked (reported)
    too_many,     // the command already retired kMaxRetired blocks: it stops
};

// Most blocks one command may mark bad on a device: more failures than this
// point to a fault of the device or driver, not to worn blocks.
constexpr uint32_t kMaxRetired = 4;

// Marks the failing block that holds `offset` bad, as NAND makers require, and
// prints "block 0x<block> failed to erase, marked bad" (or "... to program,
// ..."). Only for a failure the chip itself reported (MtdResult::block_failed).
Retire retire_block(MtdDevice& dev, ProgressLine& line, uint32_t offset, BlockFailure why);
