// What every refresh shares: the UBI refusal and the last line.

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
        // An unreadable page is 0xFF and shows no header.
        const ReadResult read = mtd_read_block(dev, static_cast<uint32_t>(at), 1, page.data(), nullptr);
        return read != ReadResult::unreadable && std::memcmp(page.data(), "UBI#", 4) == 0;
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
