#include <cstdio>

#include "common/interrupt.h"
#include "common/progress.h"
#include "engine/engine.h"

namespace {

// Good blocks erased with one request: an eighth of the requests, while a
// stop asked for is still heeded within a few blocks.
constexpr uint32_t kRunBlocks = 8;

void say_erase_error(uint32_t block) {
    progress_clear();
    std::printf("erase error %d at 0x%x\n", -1, block);
}

// Erases `count` good blocks from `first` with one request. When the chip
// failed one, the kernel has erased the blocks before it but doesn't say
// which that was: the blocks are erased again one by one, so that the failing
// one is named and retired.
Outcome erase_good_run(MtdDevice& dev, uint32_t first, uint32_t count, bool* stop) {
    if (count > 1) {
        const MtdResult rc = dev.erase_blocks(first, count);
        if (rc == MtdResult::ok) return Outcome::done;
        if (rc == MtdResult::refused) {
            say_erase_error(first);
            *stop = true;
            return Outcome::failed;
        }
    }
    Outcome result = Outcome::done;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t block = first + i * dev.geometry().erasesize;
        const MtdResult rc = dev.erase_blocks(block, 1);
        if (rc == MtdResult::ok) continue;
        say_erase_error(block);
        if (rc == MtdResult::refused) {
            *stop = true;
            return Outcome::failed;
        }
        const Retire r = retire_block(dev, block, BlockFailure::erase);
        if (r == Retire::too_many) *stop = true;
        if (r != Retire::retired) result = Outcome::failed;
        if (*stop) return result;
    }
    return result;
}

}  // namespace

Erased erase_block(MtdDevice& dev, uint32_t offset) {
    const MtdResult rc = dev.erase_blocks(offset, 1);
    if (rc == MtdResult::ok) return Erased::ok;
    say_erase_error(offset);
    if (rc == MtdResult::refused) return Erased::failed;
    return retire_block(dev, offset, BlockFailure::erase) == Retire::retired ? Erased::retired
                                                                             : Erased::failed;
}

Outcome erase_range(MtdDevice& dev, uint32_t start, uint32_t end) {
    const uint32_t block = dev.geometry().erasesize;
    Outcome result = Outcome::done;
    uint64_t at = start;
    while (at < end) {
        if (interrupted()) return Outcome::failed;
        // The good blocks from here up to a bad one, at most a run's worth.
        const auto first = static_cast<uint32_t>(at);
        uint32_t count = 0;
        while (at < end && count < kRunBlocks) {
            const bool bad = dev.block_is_bad(static_cast<uint32_t>(at));
            at += block;
            if (bad) break;
            ++count;
        }
        if (count > 0) {
            bool stop = false;
            if (erase_good_run(dev, first, count, &stop) == Outcome::failed) result = Outcome::failed;
            if (stop) return Outcome::failed;
        }
        progress_update(at);
    }
    return result;
}

int64_t good_block_bytes(MtdDevice& dev) {
    const MtdGeometry& g = dev.geometry();
    int64_t good = 0;
    for (uint32_t b = 0; b < g.size; b += g.erasesize) {
        if (!dev.block_is_bad(b)) good += g.erasesize;
    }
    return good;
}
