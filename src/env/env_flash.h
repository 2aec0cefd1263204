#pragma once

#include <cstdint>

#include "common/heap_buffer.h"
#include "common/progress.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "mtd/mtd.h"

// Fills a new ENV_BUFFER_SIZE-byte environment buffer from the partition's
// good pages in order, passing over bad blocks as the write does, so the
// block is found where write_env_partition put it. Pages that can't be read
// keep their place and stay 0xFF, as does everything past the partition's
// end; a page whose ECC failed keeps the data as read: the CRC decides.
// Returns an invalid buffer (after reporting "malloc") when none can be had.
// With `own`, `own` tells what the reads found in the pages that hold the
// block itself (read again alone when their block's read found anything):
// the rest of the region is fill, whatever its reads report. With `region`,
// `region` gets what the reads of the whole region saw (`own`'s second read
// apart).
HeapBuffer read_env_region(MtdDevice& dev, ProgressLine& line, BlockRead* own = nullptr,
                           BlockRead* region = nullptr);

// Stores the block at the start of `buffer` as the partition's environment:
// the first good block alone is erased, programmed and read back first; only
// then are the partition's other good blocks erased, so that no older
// environment is left behind it for U-Boot to find should that block ever go
// bad. A block that fails on the chip is marked bad and the next good one is
// used. Pages larger than the block carry the buffer bytes behind it.
Outcome write_env_partition(MtdDevice& dev, ProgressLine& line, const uint8_t* buffer);

enum class [[nodiscard]] EnvInput{
    ready,    // the text is imported into `buffer`, the device open
    refused,  // reported; nothing touched
    failed,   // reported; no memory, or interrupted while waiting for the lock
};

// The input rules of the environment write, which its verification shares:
// the text (a regular file, or "-" for standard input) is read and imported
// into a new buffer (`title` printed once it is open), held against `digest`
// when one is given, the board's environment layout checked
// (/etc/fw_env.config), then libubootenv's lock is taken into `env_lock` and the
// device is opened with `access`, and a text that doesn't fit is refused
// ("Wrong file size: ..."). For a write, prints "write file size: <n>" when
// ready.
EnvInput load_env_input(const char* device_path, const char* file, const uint8_t* digest,
                        const char* title, MtdAccess access, HeapBuffer& buffer, MtdDevice& dev,
                        UniqueFd& env_lock);

// Compares the environment on flash with the block the text made, variable
// by variable, reading only: "variable <name> differs" (both hold it, with
// other values), "variable <name> is missing" (only the text has it), in the
// text's order, then "variable <name> is not in the file" in the flash's.
// A block on flash that fails its CRC is "Error in ENV", one whose list isn't
// closed "## Error: environment not terminated" (standard error). It holds
// when every variable matched and every page of the region read clean (no page
// unreadable or uncorrectable).
Verdict verify_env_partition(MtdDevice& dev, ProgressLine& line, const uint8_t* buffer);
