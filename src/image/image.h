#pragma once

#include <cstdint>

#include "common/offset_list.h"
#include "common/sha256.h"

// What a copy saw of its partition, for the dump's manifest.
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

// Copies the good pages of the open partition below `size` to a new file, each
// as its page data followed by its OOB bytes; bad blocks are left out.
// Returns 0 when every page was copied, 1 when the copy ran but a page's seek,
// read or OOB request failed (a failed OOB request ends the copy), -1 when the
// copy could not start or the output file could not be written.
int read_with_oob(int fd, uint32_t size, const char* path);

// The same copy into `out`, a file open for writing that the caller closes.
// With `stats` it also counts the records, lists the bad blocks and hashes
// the bytes as they are written.
int copy_with_oob(int fd, uint32_t size, int out, CopyStats* stats);

// Dumps all ten partitions to their files in the working directory.
// Returns 0 when every partition was copied whole, 1 otherwise.
int dump_all_partitions();

// Programs exactly `size` bytes of the image from `input` into the erased
// partition from offset 0, block by block, moving past bad blocks and
// verifying each block (see program_blocks); the last page is padded with
// 0xFF. Returns 0, or -1 when the image is not whole on flash.
int write_plain_image(int fd, int input, uint32_t size);

// Bytes of the partition's good blocks (a failed query counts as bad).
int64_t good_block_bytes(int fd);
