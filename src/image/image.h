#pragma once

#include <cstdint>

// Copies the good pages of the open partition below `size` to a new file, each
// as its page data followed by its OOB bytes; bad blocks are left out.
// Returns 0 when every page was copied, 1 when the copy ran but a page's seek,
// read or OOB request failed (a failed OOB request ends the copy), -1 when the
// copy could not start or the output file could not be written.
int read_with_oob(int fd, uint32_t size, const char* path);

// Dumps all ten partitions to their files in the working directory.
// Returns 0 when every partition was copied whole, 1 otherwise.
int dump_all_partitions();

// Writes the image from `input` page by page from offset 0, moving past bad
// blocks; `page` is a writesize buffer. Returns 0, or -1 when a page could not
// be written or the input could not be read.
int write_plain_image(int fd, int input, uint8_t* page);

// Bytes of the partition's good blocks (a failed query counts as bad).
int64_t good_block_bytes(int fd);
