// What every refresh shares: the UBI refusal, the last line, and the
// comparison that shows a block still holds its image.

#include <cstdio>
#include <cstring>

#include "common/heap_buffer.h"
#include "engine/engine.h"

bool holds_ubi(MtdDevice& dev) {
    const MtdGeometry& g = dev.geometry();
    for (uint64_t at = 0; at < g.size; at += g.erasesize) {
        if (mtd_block_is_bad(dev, at)) continue;
        HeapBuffer page(g.writesize);
        if (!page.valid()) return false;
        mtd_read_block(dev, static_cast<uint32_t>(at), 1, page.data(), nullptr);
        return std::memcmp(page.data(), "UBI#", 4) == 0;
    }
    return false;
}

bool refuse_ubi(MtdDevice& dev) {
    if (!holds_ubi(dev)) return false;
    std::printf("%s holds UBI, which scrubs itself: refusing\n", dev.path());
    return true;
}

CommandStatus finish_refresh(MtdDevice& dev, bool done) {
    return finish_command(done && dev.query_failures() == 0, "Refresh success", "Refresh failed");
}

BlockHolds compare_block(MtdDevice& dev, uint32_t offset, uint32_t pages, const uint8_t* want, uint8_t* read) {
    const uint32_t worn = dev.read_counts().worn_blocks;
    if (mtd_read_block(dev, offset, pages, read, nullptr) != ReadResult::clean ||
        std::memcmp(read, want, size_t{pages} * dev.geometry().writesize) != 0) {
        return BlockHolds::differs;
    }
    return dev.read_counts().worn_blocks != worn ? BlockHolds::holds_worn : BlockHolds::holds;
}
