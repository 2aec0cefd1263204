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

// The kernel's bitflip threshold for the device opened last (its sysfs
// attribute bitflip_threshold): a read whose worst ECC step needed this many
// corrections or more tells of a wearing block. 1 when it can't be read.
uint32_t mtd_bitflip_threshold();

// How a command uses a device. Readers open it read-only, so partitions the
// kernel marks read-only can still be saved, and share its lock; a writer
// (erase, write) holds it alone.
enum MtdAccess { MTD_READ, MTD_WRITE };

// mtd_open's result when another process holds the device's lock.
constexpr int MTD_BUSY = -2;

// Opens an MTD character device (read-only for MTD_READ, read-write with
// synchronous writes for MTD_WRITE), takes its advisory lock without waiting
// and loads its geometry. Prints "mtd_open: <path>" first. Returns the
// descriptor, MTD_BUSY after "<path> is busy", or -1 (device missing,
// MEMGETINFO failed, or a geometry the tool can't use).
int mtd_open(const char* path, MtdAccess access);

int mtd_close(int fd);

// Opens the device into `device`; on failure prints the open-failure report
// ("fail to open <path>: error <n>", not for a busy device) and returns false.
bool open_device(const char* device_path, UniqueFd& device, MtdAccess access);

// 0 when the erase block holding `offset` may be used; a positive value when
// it is marked bad; -1 when the query failed. A failed query is reported
// ("bad-block query failed at 0x<block>") and counted; callers treat the block
// as bad.
int mtd_block_is_bad(int fd, int64_t offset);

// The answers of mtd_block_is_bad are kept for the device opened last, so a
// block is asked about once per command; mtd_open starts afresh, and a block
// this process marks bad is noted.
void mtd_forget_bad_blocks();
void mtd_note_bad_block(int64_t offset);

// Bad-block queries that failed in this process: a command that met one can't
// know the state of that block and ends as a failure.
int mtd_query_failures();

// Reads `pages` pages starting at the page-aligned `offset`, all inside one
// erase block, into `data` (pages x writesize) and, when `oob` is given, their
// OOB bytes into `oob` (pages x oobsize): one MEMREAD request, or read() and
// MEMREADOOB per page on kernels without it. Prints
// "uncorrectable ECC error at 0x<page>" for every page whose ECC failed (its
// data is delivered as read) and "<n> bitflips corrected at 0x<offset>" when
// the kernel reported corrected bitflips at or above its threshold.
// Returns 0 when every page was read and correctable, 1 when a page had an
// uncorrectable error, -1 when a page could not be read at all (reported; its
// data and OOB are set to 0xFF).
int mtd_read_block(int fd, uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob);

// The same over `pages` pages of consecutive good blocks from the block-aligned
// `offset`: one MEMREAD for all of them. When the kernel reports anything but
// a clean read, the blocks are read again one by one, so that every line and
// figure names its own block. Returns as mtd_read_block.
int mtd_read_blocks(int fd, uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob);

// What the ECC said over every mtd_read_block of this process so far; callers
// take differences.
struct MtdReadCounts {
    uint32_t unreadable_pages;     // could not be read at all
    uint32_t uncorrectable_pages;  // failed their ECC
    uint32_t corrected_bitflips;   // corrected, whether or not the block was named
};
MtdReadCounts mtd_read_counts();

// Erases the block at `offset`. 0, or -1 after "erase error <rc> at 0x<offset>".
int mtd_erase_block(int fd, uint32_t offset);

// Erases every good block from `start` (a block boundary) up to `end`;
// a block that fails is retired (marked bad). Returns 0 when every good block
// was erased or retired; -1 when a failing block could not be marked (the
// others are erased all the same), after too many failing blocks, or when the
// run was interrupted.
int mtd_erase_range(int fd, uint32_t start, uint32_t end);

// Programs `pages` consecutive pages at `offset`, all inside one erase block,
// from `data` (pages x writesize). Pages whose bytes are all 0xFF stay erased;
// every run of other pages goes out with one write(). With `oob` (pages x
// oobsize) each page is written with its OOB bytes (MEMWRITE, or write() and
// MEMWRITEOOB on kernels without it), and a page is left erased only when its
// data and OOB are all 0xFF. Returns 0; -1 after the error report when the
// block failed to program (EIO: it should be retired); -2 after the error
// report when the request was refused for another reason.
int mtd_write_pages(int fd, uint32_t offset, const uint8_t* data, const uint8_t* oob,
                    uint32_t pages);

// Why a block is retired.
enum MtdFailure { MTD_ERASE_FAILED, MTD_PROGRAM_FAILED };

// Most blocks one command may mark bad: more failures than this point to a
// fault of the device or driver, not to worn blocks.
constexpr int MTD_MAX_RETIRED = 4;

// Marks the failing block that holds `offset` bad (MEMSETBADBLOCK), as NAND
// makers require, and prints "block 0x<block> failed to erase, marked bad" (or
// "... failed to program, ..."). Returns 0; -1 when the mark itself failed
// (reported); -2 when the command already retired MTD_MAX_RETIRED blocks
// ("too many failing blocks"): a command stops there.
int mtd_retire_block(int fd, uint32_t offset, MtdFailure why);
