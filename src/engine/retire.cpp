/*
 * Turns a block failure into a bad-block mark, within a limit per device.
 */
#include "engine/retire.h"

#include <cstdio>

Retire retire_block(MtdDevice& dev, ProgressLine& line, uint32_t offset, BlockFailure why) {
    const uint32_t block = dev.geometry().block_of(offset);
    line.clear();
    // Checked before marking: with four already retired, a fifth failing block stays unmarked.
    if (dev.retired() >= kMaxRetired) {
        std::puts("too many failing blocks");
        return Retire::too_many;
    }
    if (!dev.mark_bad(block)) return Retire::mark_failed;
    std::printf("block 0x%x failed to %s, marked bad\n", block,
                why == BlockFailure::erase ? "erase" : "program");
    return Retire::retired;
}
