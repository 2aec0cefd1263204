// What every refresh shares: the UBI refusal and the last line.

#include <cstdio>
#include <cstring>

#include "common/heap_buffer.h"
#include "engine/engine.h"

bool holds_ubi(MtdDevice& dev) {
    const MtdGeometry& g = dev.geometry();
    for (uint32_t at = 0; at < g.size; at += g.erasesize) {
        if (dev.block_is_bad(at)) continue;
        HeapBuffer page(g.writesize);
        if (!page.valid()) return false;
        // A page that can't be read is 0xFF: no UBI header.
        (void)dev.read_block(at, 1, page.data(), nullptr);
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
    return finish_command(dev, done, "Refresh success", "Refresh failed");
}
