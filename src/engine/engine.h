#pragma once

// The write engine's building blocks over one device: the console's view of
// the device, erasing ranges, retiring failing blocks, counting good ones.

#include <cstdint>

#include "common/command_status.h"
#include "common/result.h"
#include "mtd/mtd.h"

// The device events as the tool's console lines.
MtdEvents& console_events();

// Opens the device; on failure prints the open-failure report ("fail to open
// <path>: error -1", not for a busy device, which said so itself).
bool open_device(MtdDevice& dev, const char* path, MtdAccess access);

// A job over a device was done only when, besides, every bad-block query it
// made was answered: a block whose state is unknown may hold what the job
// passed over.
bool device_job_done(const MtdDevice& dev, bool done);

// The last line and status of a command over one device (finish_command),
// its job judged as device_job_done judges it.
CommandStatus finish_command(const MtdDevice& dev, bool done, const char* success, const char* failure);

// Why a block is retired.
enum class BlockFailure { erase, program };

enum class [[nodiscard]] Retire {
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
Retire retire_block(MtdDevice& dev, uint32_t offset, BlockFailure why);

// Erases one block; a block whose erase failed on the chip is retired.
// Prints "erase error -1 at 0x<block>" for a failure.
enum class [[nodiscard]] Erased { ok, retired, failed };
Erased erase_block(MtdDevice& dev, uint32_t offset);

// Erases every good block from `start` (a block boundary) up to `end`; a
// block that fails on the chip is retired. `failed` when a failing block
// could not be marked (the others are erased all the same), after too many
// failing blocks, when the kernel refused a request, or when interrupted.
Outcome erase_range(MtdDevice& dev, uint32_t start, uint32_t end);

// Bytes of the partition's good blocks (a failed query counts as bad).
int64_t good_block_bytes(MtdDevice& dev);

// True when the partition holds UBI: its first good block begins with UBI's
// erase-counter header ("UBI#"). UBI moves the data of blocks whose reads
// needed corrections by itself, so nothing else may rewrite them.
bool holds_ubi(MtdDevice& dev);

// For every refresh: true after "<device> holds UBI, which scrubs itself:
// refusing" when the partition holds UBI.
bool refuse_ubi(MtdDevice& dev);

// The last line of a refresh: "Refresh success" when it was done and every
// bad-block query answered, else "Refresh failed".
CommandStatus finish_refresh(MtdDevice& dev, bool done);
