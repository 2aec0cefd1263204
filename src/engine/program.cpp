#include "engine/program.h"

#include <cstdio>
#include <cstring>

#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/progress.h"
#include "common/report.h"
#include "engine/compare.h"

namespace {

struct Buffers {
    HeapBuffer data;
    HeapBuffer oob;
};

// The OOB buffer also holds the 0xFF that a write without OOB leaves there,
// for the comparison before it.
bool take_buffers(const MtdGeometry& g, Buffers& b) {
    b.data = HeapBuffer(g.erasesize);
    b.oob = HeapBuffer(size_t{g.pages_per_block()} * g.oobsize);
    return b.data.valid() && b.oob.valid();
}

// The first good block at or after `*at`, passing over bad ones with the
// jump line. False at the end of the partition.
bool find_good_block(MtdDevice& dev, uint32_t asked, uint32_t* at) {
    const MtdGeometry& g = dev.geometry();
    while (dev.block_is_bad(*at)) {
        const uint64_t next = uint64_t{*at} + g.erasesize;
        progress_clear();
        std::printf("0x%x is a bad block. Jump to 0x%x.\n", asked, static_cast<unsigned>(next));
        if (next >= g.size) {
            std::puts("reached the end of this mtd partition");
            return false;
        }
        *at = static_cast<uint32_t>(next);
    }
    return true;
}

// Reads the block back and compares it (data in full, the OOB as written,
// see engine/compare.h); bytes that match but failed their ECC can't be
// trusted either.
Outcome verify_block(MtdDevice& dev, const ProgramOptions& o, Buffers& b, BlockComparer& comparer, uint32_t at,
                     uint32_t pages) {
    BlockVerdict verdict;
    comparer.compare(at, pages, b.data.data(), o.with_oob ? b.oob.data() : nullptr, &verdict);
    if (verdict.holds()) return Outcome::done;
    progress_clear();
    std::printf("verify failed at 0x%x\n", at + verdict.page_to_name() * dev.geometry().writesize);
    return Outcome::failed;
}

// True when the good block at `at` already holds the block's pages, the rest
// of it erased, and read clean: the judgement of compare_source's
// `as_written` (for a source without OOB, `b.oob` is 0xFF). Read no further
// than its first difference: a block of a new image is mostly rewritten.
bool already_holds(BlockComparer& comparer, const Buffers& b, uint32_t at, uint32_t pages_per_block) {
    BlockVerdict verdict;
    comparer.compare_until_difference(at, pages_per_block, b.data.data(), b.oob.data(), &verdict);
    return verdict.holds_clean();
}

// Puts one block's pages on flash at `*at` or the next good block after it;
// the source is told of every block retired on the way.
Outcome place_block(MtdDevice& dev, const ProgramOptions& o, Buffers& b, BlockComparer& comparer,
                    BlockSource& source, uint32_t* at, uint32_t pages, bool* left_alone) {
    const uint32_t asked = *at;
    const bool skip = o.skip_unchanged && o.erase_first;
    for (;;) {
        if (!find_good_block(dev, asked, at)) return Outcome::failed;
        if (skip && already_holds(comparer, b, *at, dev.geometry().pages_per_block())) {
            *left_alone = true;
            return Outcome::done;
        }
        if (o.erase_first) {
            const Erased e = erase_block(dev, *at);
            if (e == Erased::failed) return Outcome::failed;
            // The failed block is now bad, so the search above moves on.
            if (e == Erased::retired) {
                source.block_retired();
                continue;
            }
        }
        uint8_t* oob = o.with_oob ? b.oob.data() : nullptr;
        const MtdResult rc = dev.write_pages(*at, b.data.data(), oob, pages);
        if (rc == MtdResult::refused) return Outcome::failed;
        if (rc == MtdResult::block_failed) {
            if (retire_block(dev, *at, BlockFailure::program) != Retire::retired) return Outcome::failed;
            source.block_retired();
            continue;
        }
        return verify_block(dev, o, b, comparer, *at, pages);
    }
}

}  // namespace

Outcome program_blocks(MtdDevice& dev, BlockSource& source, const ProgramOptions& options,
                       uint32_t* end, BlockTally* tally) {
    const MtdGeometry& g = dev.geometry();
    Buffers b;
    BlockComparer comparer(dev, g.pages_per_block(), true);
    if (!take_buffers(g, b) || !comparer.valid()) {
        report("malloc failed");
        return Outcome::failed;
    }
    uint32_t at = options.start;
    uint64_t done = 0;
    for (;;) {
        if (end) *end = at;
        b.data.fill(0xFF);
        b.oob.fill(0xFF);
        uint32_t pages = 0;
        const BlockSource::Next next = source.next(b.data.data(), b.oob.data(), &pages);
        if (next == BlockSource::Next::end) return Outcome::done;
        if (next == BlockSource::Next::failed) return Outcome::failed;
        if (at >= g.size) {
            std::puts("reached the end of this mtd partition");
            return Outcome::failed;
        }
        bool left_alone = false;
        if (place_block(dev, options, b, comparer, source, &at, pages, &left_alone) == Outcome::failed) {
            return Outcome::failed;
        }
        if (tally) {
            ++tally->blocks;
            if (left_alone) ++tally->left_alone;
        }
        at += g.erasesize;
        if (end) *end = at;  // also when a signal stops the run here
        done += uint64_t{pages} * g.writesize;
        progress_update(done);
        // Between blocks: the one just written is whole and verified.
        if (interrupted()) return Outcome::failed;
    }
}

void say_left_alone(const BlockTally& tally) {
    if (tally.left_alone == 0) return;
    progress_clear();
    std::printf("%u of %u blocks already held the image\n", tally.left_alone, tally.blocks);
}

Outcome erase_unless_erased(MtdDevice& dev, uint32_t start, uint32_t end) {
    const MtdGeometry& g = dev.geometry();
    const uint32_t pages = g.pages_per_block();
    BlockComparer comparer(dev, pages, true);
    // An erased block's data, then its OOB.
    HeapBuffer erased(g.erasesize + size_t{pages} * g.oobsize);
    if (!comparer.valid() || !erased.valid()) {
        report("malloc failed");
        return Outcome::failed;
    }
    erased.fill(0xFF);
    for (uint64_t at = start; at < end; at += g.erasesize) {
        if (interrupted()) return Outcome::failed;
        const auto block = static_cast<uint32_t>(at);
        if (dev.block_is_bad(block)) continue;
        BlockVerdict verdict;
        comparer.compare_until_difference(block, pages, erased.data(), erased.data() + g.erasesize, &verdict);
        if (!verdict.holds_clean() && erase_block(dev, block) == Erased::failed) return Outcome::failed;
        progress_update(at + g.erasesize);
    }
    return Outcome::done;
}
