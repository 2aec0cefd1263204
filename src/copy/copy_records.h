#pragma once

#include <cstdint>

#include "common/offset_list.h"
#include "common/output_file.h"
#include "common/progress.h"
#include "common/sha256.h"
#include "mtd/mtd.h"

// What a copy saw of its partition, for a dump's manifest.
struct CopyStats {
    uint32_t records = 0;        // whole records (data and OOB) written
    uint32_t unreadable = 0;     // pages whose read failed (saved all the same)
    uint32_t uncorrectable = 0;  // pages with an uncorrectable ECC error
    uint32_t bitflips = 0;       // bitflips the ECC corrected
    OffsetList bad;              // bad blocks met (a failed query counts), in flash order
    bool whole = false;          // every good page below the size has its record
    Sha256 hash{};
    uint8_t digest[SHA256_DIGEST_SIZE] = {};  // of the bytes written, when whole

    // Clears the record and makes room for the offsets of `blocks` bad blocks.
    bool prepare(uint32_t blocks);
};

enum class [[nodiscard]] Copied{
    whole,    // every good page below the size has its record, read clean
    damaged,  // every record is written, but a page was unreadable or uncorrectable
              // (or the copy was interrupted)
    failed,   // the copy could not start or the output could not be written
};

// Copies the good pages of the partition below `size` into `out`, a file open
// for writing that the caller closes, each as its page data followed by its
// OOB bytes; bad blocks are left out ("0x<block> is a bad block."). With
// `stats` it also counts the records, lists the bad blocks and hashes the
// bytes as they are written, showing its progress on `line`.
Copied copy_with_oob(MtdDevice& dev, ProgressLine& line, uint32_t size, int out, CopyStats* stats);

// The same copy into a new file at `path` ("-" for `standard`).
Copied read_with_oob(MtdDevice& dev, ProgressLine& line, uint32_t size, const char* path,
                     const StandardOutput& standard);
