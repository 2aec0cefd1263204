#include "env/env_flash.h"

#include <cstdio>
#include <cstring>

#include "env/env_block.h"
#include "mtd/mtd.h"

HeapBuffer read_env_region(int fd) {
    HeapBuffer buffer(ENV_BUFFER_SIZE);
    if (!buffer.valid()) {
        std::perror("malloc");
        return buffer;
    }
    buffer.fill(0xFF);
    const int64_t page = mtd_geometry.writesize;
    const int64_t block = mtd_geometry.erasesize;
    const int64_t end = mtd_geometry.size;
    size_t filled = 0;
    // mtd_open only accepts page sizes that divide the buffer, so the last
    // page read ends exactly at its end.
    for (int64_t offset = 0; offset < end && filled < ENV_BUFFER_SIZE;) {
        uint8_t* dest = buffer.data() + filled;
        int rc = mtd_read_page(fd, static_cast<int32_t>(offset), dest);
        if (rc == -1) {  // bad block: it holds no part of the environment
            offset += block - offset % block;
            continue;
        }
        // A page that failed keeps its place, so the pages after it stay
        // where the write put them; a short read leaves no stray bytes.
        if (rc < 0) std::memset(dest, 0xFF, static_cast<size_t>(page));
        filled += static_cast<size_t>(page);
        offset += page;
    }
    return buffer;
}

int write_env_block(int fd, const uint8_t* buffer) {
    const uint32_t page = mtd_geometry.writesize;
    int32_t offset = 0;
    for (uint32_t written = 0; written < ENV_BLOCK_SIZE; written += page) {
        int at = mtd_write_page(fd, offset, buffer + written);
        if (at < 0) {
            std::puts("mtd_write_page failed");
            return -1;
        }
        offset = static_cast<int32_t>(at + page);
    }
    return 0;
}
