#pragma once

#include <cstdint>

#include "common/unique_fd.h"

// Geometry of the partition opened last, as MEMGETINFO reported it.
// Only one device is in use at a time, so one process-wide record serves
// every flash operation; a failed mtd_open leaves it as it was.
struct MtdGeometry {
    uint32_t size;       // partition size in bytes
    uint32_t erasesize;  // erase block size in bytes
    uint32_t writesize;  // page size in bytes
    uint32_t oobsize;    // out-of-band bytes per page
};

extern MtdGeometry mtd_geometry;

// Opens an MTD character device read-write with synchronous writes and loads
// its geometry. Prints "mtd_open: <path>" first. Returns the descriptor, or
// -1 (device missing, MEMGETINFO failed, or a geometry the tool can't use).
int mtd_open(const char* path);

int mtd_close(int fd);

// Opens the device into `device`; on failure prints the open-failure report
// ("fail to open <path>: error <n>") and returns false.
bool open_device(const char* device_path, UniqueFd& device);

// 0 when the erase block holding `offset` may be used; a positive value when
// it is marked bad; -1 when the query failed (callers treat that as bad).
int mtd_block_is_bad(int fd, int64_t offset);

// Erases every good block that begins below `length`, starting at offset 0.
// Returns the bytes stepped over (blocks visited x erasesize, never negative).
// When `failed_blocks` is given it receives the number of blocks whose erase
// request failed, so callers can end as a failure.
int mtd_erase_range(int fd, int32_t length, int* failed_blocks = nullptr);

// Reads one page at `offset` into `buf` (writesize bytes).
// Returns the offset, -1 for a bad block, -2 when the seek failed, -3 when the
// read did not deliver a whole page.
int mtd_read_page(int fd, int32_t offset, uint8_t* buf);

// Writes one page at `offset` (a multiple of writesize) or, when bad blocks are
// in the way, at the first page of the next good block. Returns the offset the
// page went to, or -1 when it is not on flash.
int mtd_write_page(int fd, int32_t offset, const uint8_t* buf);
