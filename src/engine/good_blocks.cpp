#include "engine/good_blocks.h"

int64_t good_block_bytes(MtdDevice& dev) {
    const MtdGeometry& g = dev.geometry();
    int64_t good = 0;
    for (uint64_t b = 0; b < g.size; b += g.erasesize) {
        if (!mtd_block_is_bad(dev, b)) good += g.erasesize;
    }
    return good;
}
