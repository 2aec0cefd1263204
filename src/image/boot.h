#pragma once

#include <cstdint>

// The boot partition holds the boot code four times, one copy every 128 KiB,
// each 32-bit word stored with its bytes swapped.
constexpr int BOOT_HEADER_SIZE = 3;            // skipped at the start of an image
constexpr int BOOT_COPY_SIZE = 0x20000;        // length of a copy, and its stride
constexpr int BOOT_COPY_COUNT = 4;
constexpr uint32_t BOOT_REGION_SIZE = 0x80000;  // erased by a write, saved by a read

uint32_t swap32(uint32_t word);

// Reads up to n bytes (a multiple of 4) from the file and stores them in
// swapped groups; a final group of 1 to 3 bytes is completed with zeros
// before the swap. Returns the bytes read from the file, 0 to n. A failed read
// counts as a read of no bytes.
int read_swapped_words(int fd, uint8_t* buf, int n);

// Writes the BOOT_COPY_SIZE bytes of swapped boot code as each copy whose
// blocks are all good, at its fixed offset; a copy that overlaps a bad block is
// skipped whole. `written` receives one bit per copy written. Returns the
// number of pages that failed to program, or -1 when no copy could be written.
int write_boot_image(int fd, const uint8_t* code, unsigned* written);

// Compares every copy named in `written` with the code, page by page; a page
// that can't be read counts as a mismatch. Returns 0 when all match, 1 at the
// first page that differs (reported with its flash offset), -1 without a buffer.
int verify_boot_image(const uint8_t* code, int fd, unsigned written);

// Saves the page data of the flash from offset 0 up to `length` to a new file;
// the slot of a page that can't be read holds 0xFF. Returns 0, 1 when a page
// could not be read, -1 when the file can't be created, -2 without a buffer,
// -3 when the file can't be written.
int read_boot_region(int fd, const char* path, uint32_t length);
