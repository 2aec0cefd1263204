#include "engine/erase_range.h"

#include <cstdio>

#include "common/interrupt.h"
#include "engine/retire.h"

namespace {

// Good blocks erased with one request: an eighth of the requests, while a
// stop asked for is still heeded within a few blocks.
constexpr uint32_t kRunBlocks = 8;

void say_erase_error(ProgressLine& line, uint32_t block) {
    line.clear();
    std::printf("erase error %d at 0x%x\n", -1, block);
}

enum class [[nodiscard]] RunErased{
    done,
    failed,  // a failing block could not be marked; the others are erased
    stop,    // refused, or too many failing blocks: the range stops here
};

// Erases `count` good blocks from `first` with one request. When the chip
// failed one, the kernel has erased the blocks before it but doesn't say
// which that was: the blocks are erased again one by one, so that the failing
// one is named and retired.
RunErased erase_good_run(MtdDevice& dev, ProgressLine& line, uint32_t first, uint32_t count) {
    if (count > 1) {
        const MtdResult rc = dev.erase_blocks(first, count);
        if (rc == MtdResult::ok) return RunErased::done;
        if (rc == MtdResult::refused) {
            say_erase_error(line, first);
            return RunErased::stop;
        }
    }
    RunErased result = RunErased::done;
    for (uint32_t i = 0; i < count; ++i) {
        const Erased e = erase_block(dev, line, first + i * dev.geometry().erasesize);
        if (e == Erased::stop) return RunErased::stop;
        if (e == Erased::unmarked) result = RunErased::failed;
    }
    return result;
}

}  // namespace

Erased erase_block(MtdDevice& dev, ProgressLine& line, uint32_t offset) {
    const MtdResult rc = dev.erase_blocks(offset, 1);
    if (rc == MtdResult::ok) return Erased::ok;
    say_erase_error(line, offset);
    if (rc == MtdResult::refused) return Erased::stop;
    switch (retire_block(dev, line, offset, BlockFailure::erase)) {
        case Retire::retired:
            return Erased::retired;
        case Retire::mark_failed:
            return Erased::unmarked;
        case Retire::too_many:
            break;
    }
    return Erased::stop;
}

Outcome erase_range(MtdDevice& dev, ProgressLine& line, uint32_t start, uint32_t end) {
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
            const RunErased rc = erase_good_run(dev, line, first, count);
            if (rc == RunErased::stop) return Outcome::failed;
            if (rc == RunErased::failed) result = Outcome::failed;
        }
        line.update(at);
    }
    return result;
}
