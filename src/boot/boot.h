#pragma once

#include <cstdint>

#include "common/result.h"
#include "copy/copy_records.h"
#include "engine/program.h"
#include "layout/layout.h"
#include "mtd/mtd.h"

// The boot region's copies and sizes (BOOT_COPY_SIZE, BOOT_COPY_COUNT,
// BOOT_REGION_SIZE, BOOT_HEADER_SIZE) are the layout's.

// Swaps the bytes of each of the `n` / 4 32-bit words of `buf` (b0 b1 b2 b3
// become b3 b2 b1 b0), whatever the processor's byte order.
void swap_words(uint8_t* buf, size_t n);

// False after "mtd0 is smaller than the boot region" (the device's name) when
// the partition can't hold the four copies: nothing past its end is asked.
bool boot_region_fits(const MtdDevice& dev);

enum class [[nodiscard]] BootWrite{
    all_verified,  // every copy off bad blocks written and verified
    some_failed,   // a copy failed to erase, program or verify
    none_written,  // every copy lies on a bad block
    stopped,       // too many failing blocks, a refused request, or interrupted
};

// Copies that share their erase blocks and so are erased together, a group:
// 1 with blocks of 128 KiB or less, 2 with 256 KiB blocks, all 4 with blocks
// of 512 KiB or more (then no order of erases keeps a copy through a power
// cut).
int boot_copies_per_group(const MtdGeometry& g);

// Writes the BOOT_COPY_SIZE bytes of swapped boot code as each copy whose
// blocks are all good, at its fixed offset; a copy that overlaps a bad block
// is skipped whole. The region is rewritten one group at a time: erase its
// blocks, program its copies, read them back and compare, then the next
// group. So at every moment the copies of the other groups hold the old or
// the new code whole, and a power cut can cost at most one group. The groups
// that hold no whole copy (as judge_boot_copies tells, read ahead without
// telling its lines) go first, then the others in ascending order: where one
// group alone holds whole copies, it is erased only once another group holds
// the new code, verified. A block
// that fails on the chip is marked bad; its copy is reported and not moved.
// A group whose copies all hold the code already, and read clean, is neither
// erased nor programmed; `tally`, when given, counts the erase blocks of the
// usable copies and of those groups.
BootWrite write_boot_copies(MtdDevice& dev, ProgressLine& line, const uint8_t* code,
                            BlockTally* tally);

// The refresh's rewrite: the groups that hold a `flagged` copy are rewritten
// as by write_boot_copies, whatever they hold, and each flagged copy read back
// prints "boot copy <k> at 0x<offset> refreshed". `whole` (in and out, a flag
// per copy) tells which copies hold the code whole. A group is erased only
// while a copy outside it is whole, so that a power cut always leaves one:
// the groups without a whole copy go first, and a group that holds the last
// whole copies is left as it is, each flagged copy in it printing "boot copy
// <k> at 0x<offset> not refreshed: no whole copy outside its erase block"
// (some_failed).
BootWrite refresh_boot_copies(MtdDevice& dev, ProgressLine& line, const uint8_t* code,
                              const bool* flagged, bool* whole);

// Compares each copy with the boot code, reading only: "boot copy <k> at
// 0x<offset> holds the image", "... differs" (a page that differs or can't be
// read clean) or "... lies on a bad block, skipped". It holds when every
// copy off bad blocks holds the code, and at least one does.
Verdict verify_boot_copies(MtdDevice& dev, ProgressLine& line, const uint8_t* code);

// Copy `k` lies on good blocks only (a failed query counts as bad).
bool boot_copy_blocks_good(MtdDevice& dev, int k);

enum class CopyRead { bad, clean, worn, damaged };
// How a copy stands to the reference copy: the same code, the code with
// pages still erased (a rewrite that was cut off, or a copy that doesn't
// read clean), or other code.
enum class CopyMatch { same, unfinished, other };

// What a read of the four copies found.
struct BootCopies {
    CopyRead state[BOOT_COPY_COUNT];
    // The reference: the copy that reads clean with the most programmed
    // pages, or -1 when none does.
    int ref;
    CopyMatch match[BOOT_COPY_COUNT];  // against the reference (other when bad or without one)
    // Holds the reference's code, read clean or wearing: the boot code is
    // there whole, and stays so until its blocks are erased.
    bool whole[BOOT_COPY_COUNT];
};

// Reads the four copies into `region` (BOOT_REGION_SIZE bytes) and judges
// them; the reads tell their lines through the device's events.
void judge_boot_copies(MtdDevice& dev, uint8_t* region, BootCopies* copies);

// Saves the page data of the flash from offset 0 up to `length` to a new file;
// the slot of a page in a bad block, or that can't be read, holds 0xFF.
Copied read_boot_region(MtdDevice& dev, ProgressLine& line, const char* path,
                        const StandardOutput& standard, uint32_t length);
