/*
 * Gates and closes a refresh: the start of the first good block decides whether it is refused, and
 * one shared call reports how it ended.
 */
#include "engine/refresh.h"

#include <cstdio>
#include <cstring>

#include "common/heap_buffer.h"
#include "console/console.h"

UbiCheck holds_ubi(MtdDevice& dev) {
    const MtdGeometry& g = dev.geometry();
    for (uint32_t at = 0; at < g.size; at += g.erasesize) {
        if (dev.block_is_bad(at)) continue;
        // Allocated at most once per call, since every path from here returns; later blocks are
        // not looked at.
        HeapBuffer page(g.writesize);
        if (!page.valid()) return UbiCheck::unknown;
        const ReadResult rc = dev.read_block(at, 1, page.data(), nullptr).result;
        // An unreadable page reads 0xFF; an uncorrectable one still shows
        // the header when the flipped bits lie elsewhere.
        if (rc == ReadResult::unreadable) return UbiCheck::unknown;
        // Four bytes without a terminator are compared, so the page needn't hold a C string.
        return std::memcmp(page.data(), "UBI#", 4) == 0 ? UbiCheck::ubi : UbiCheck::not_ubi;
    }
    return UbiCheck::not_ubi;
}

bool refuse_ubi(MtdDevice& dev) {
    if (holds_ubi(dev) != UbiCheck::ubi) return false;
    std::printf("%s holds UBI, which scrubs itself: refusing\n", dev.path());
    return true;
}

CommandStatus finish_refresh(MtdDevice& dev, bool done) {
    return finish_command(dev, done, "Refresh success", "Refresh failed");
}
