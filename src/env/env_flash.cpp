#include "env/env_flash.h"

#include <cstdio>
#include <cstring>

#include "env/env_block.h"
#include "mtd/mtd.h"
#include "mtd/program.h"

namespace {

struct EnvSource {
    const uint8_t* buffer;
    bool given;
};

// The environment block as one block's worth of pages, once.
int env_pages(void* context, uint8_t* data, uint8_t*) {
    auto& src = *static_cast<EnvSource*>(context);
    if (src.given) return 0;
    src.given = true;
    const uint32_t page = mtd_geometry.writesize;
    const uint32_t pages = (ENV_BLOCK_SIZE + page - 1) / page;
    std::memcpy(data, src.buffer, size_t{pages} * page);
    return static_cast<int>(pages);
}

}  // namespace

HeapBuffer read_env_region(int fd) {
    HeapBuffer buffer(ENV_BUFFER_SIZE);
    if (!buffer.valid()) {
        std::perror("malloc");
        return buffer;
    }
    buffer.fill(0xFF);
    const uint32_t page = mtd_geometry.writesize;
    const uint32_t per_block = mtd_geometry.erasesize / page;
    size_t filled = 0;
    // mtd_open only accepts page sizes that divide the buffer, so the last
    // page read ends exactly at its end.
    for (uint64_t block = 0; block < mtd_geometry.size && filled < ENV_BUFFER_SIZE;
         block += mtd_geometry.erasesize) {
        if (mtd_block_is_bad(fd, block) != 0) {  // it holds no part of the environment
            std::printf("0x%x is a bad block.\n", static_cast<unsigned>(block));
            continue;
        }
        uint32_t pages = static_cast<uint32_t>((ENV_BUFFER_SIZE - filled) / page);
        if (pages > per_block) pages = per_block;
        mtd_read_block(fd, static_cast<uint32_t>(block), pages, buffer.data() + filled, nullptr);
        filled += size_t{pages} * page;
    }
    return buffer;
}

int write_env_partition(int fd, const uint8_t* buffer) {
    EnvSource src{buffer, false};
    const BlockSource source{env_pages, &src, false, nullptr, true};
    uint32_t end = 0;
    if (program_blocks(fd, source, &end) < 0) return -1;
    return mtd_erase_range(fd, end, mtd_geometry.size);
}
