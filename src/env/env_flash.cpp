#include "env/env_flash.h"

#include <cstdio>
#include <cstring>

#include "engine/program.h"
#include "env/env_block.h"

namespace {

// The environment block as one block's worth of pages, once.
class EnvSource final : public BlockSource {
   public:
    EnvSource(const MtdGeometry& g, const uint8_t* buffer) : g_(g), buffer_(buffer) {}

    Next next(uint8_t* data, uint8_t*, uint32_t* pages) override {
        if (given_) return Next::end;
        given_ = true;
        *pages = static_cast<uint32_t>((ENV_BLOCK_SIZE + g_.writesize - 1) / g_.writesize);
        std::memcpy(data, buffer_, size_t{*pages} * g_.writesize);
        return Next::block;
    }

   private:
    const MtdGeometry& g_;
    const uint8_t* buffer_;
    bool given_ = false;
};

}  // namespace

HeapBuffer read_env_region(MtdDevice& dev, ProgressLine& line, BlockRead* own, BlockRead* region) {
    HeapBuffer buffer(ENV_BUFFER_SIZE);
    if (!buffer.valid()) {
        std::perror("malloc");
        return buffer;
    }
    buffer.fill(0xFF);
    const MtdGeometry& g = dev.geometry();
    const uint32_t per_block = g.pages_per_block();
    size_t filled = 0;
    // The device accepts only page sizes that divide the buffer, so the last
    // page read ends exactly at its end.
    for (uint32_t block = 0; block < g.size && filled < ENV_BUFFER_SIZE; block += g.erasesize) {
        if (dev.block_is_bad(block)) {  // it holds no part of the environment
            line.clear();
            std::printf("0x%x is a bad block.\n", block);
            continue;
        }
        uint32_t pages = static_cast<uint32_t>((ENV_BUFFER_SIZE - filled) / g.writesize);
        if (pages > per_block) pages = per_block;
        const BlockRead seen = dev.read_block(block, pages, buffer.data() + filled, nullptr);
        if (region) region->add(seen);
        if (own && filled == 0 && (!seen.clean() || seen.worn)) {
            // The block read found something: whether it lies in the
            // block's own pages (the first of the first good block) tells a
            // read of those alone, whose lines name the same block.
            uint32_t first =
                static_cast<uint32_t>((ENV_BLOCK_SIZE + g.writesize - 1) / g.writesize);
            if (first > pages) first = pages;
            *own = dev.read_block(block, first, buffer.data(), nullptr);
        }
        filled += size_t{pages} * g.writesize;
    }
    return buffer;
}

Outcome write_env_partition(MtdDevice& dev, ProgressLine& line, const uint8_t* buffer) {
    EnvSource source(dev.geometry(), buffer);
    ProgramOptions options;
    options.erase_first = true;
    options.tail = ProgramOptions::Tail::erase;
    return program_blocks(dev, line, source, options);
}
