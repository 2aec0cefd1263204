#pragma once

#include <cstdint>

// Consecutive good blocks are read with one request, and their records
// written to a file with one writev(), in batches of about this many bytes:
// fewer requests, while a stop asked for is still heeded soon.
constexpr uint32_t kBatchBytes = 1u << 20;

// Blocks of `erasesize` bytes in a batch: at least one, when a block is
// larger than a batch.
constexpr uint32_t batch_blocks(uint32_t erasesize) {
    return erasesize >= kBatchBytes ? 1 : kBatchBytes / erasesize;
}
