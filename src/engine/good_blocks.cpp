/*
 * Asks the device about each erase block in turn and sums the good ones.
 */
#include "engine/good_blocks.h"

int64_t good_block_bytes(MtdDevice& dev) {
    const MtdGeometry& g = dev.geometry();
    int64_t good = 0;
    for (uint32_t b = 0; b < g.size; b += g.erasesize) {
        if (!dev.block_is_bad(b)) good += g.erasesize;
    }
    return good;
}
