#pragma once

#include <cstdint>

#include "common/heap_buffer.h"

// Fills a new ENV_BUFFER_SIZE-byte environment buffer from the partition's
// good pages in order, passing over bad blocks as the write does, so the
// block is found where write_env_block put it. Pages that can't be read keep
// their place and stay 0xFF, as does everything past the partition's end.
// Returns an invalid buffer (after reporting "malloc") when none can be had.
HeapBuffer read_env_region(int fd);

// Programs the block at the start of `buffer` page by page from offset 0,
// each page moving past bad blocks and the next one following it. Pages
// larger than the block carry the buffer bytes behind it. 0, or -1 after
// "mtd_write_page failed" when a page is not on flash.
int write_env_block(int fd, const uint8_t* buffer);
