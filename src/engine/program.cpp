#include "engine/program.h"

#include <cstdio>
#include <cstring>

#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/report.h"
#include "compare/block_comparer.h"
#include "engine/erase_range.h"
#include "engine/retire.h"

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
bool find_good_block(MtdDevice& dev, ProgressLine& line, uint32_t asked, uint32_t* at) {
    const MtdGeometry& g = dev.geometry();
    while (dev.block_is_bad(*at)) {
        const uint64_t next = uint64_t{*at} + g.erasesize;
        line.clear();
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
// see compare/block_comparer.h); bytes that match but failed their ECC can't be
// trusted either.
Outcome verify_block(MtdDevice& dev, ProgressLine& line, const ProgramOptions& o, Buffers& b,
                     BlockComparer& comparer, uint32_t at, uint32_t pages) {
    BlockVerdict verdict;
    comparer.compare(at, pages, b.data.data(), o.with_oob ? b.oob.data() : nullptr, &verdict);
    if (verdict.holds()) return Outcome::done;
    line.clear();
    std::printf("verify failed at 0x%x\n", at + verdict.page_to_name() * dev.geometry().writesize);
    return Outcome::failed;
}

// True when the good block at `at` already holds the block's pages, the rest
// of it erased, and read clean: the judgement of compare_source's
// `as_written` (for a source without OOB, `b.oob` is 0xFF). Read no further
// than its first difference: a block of a new image is mostly rewritten.
bool already_holds(BlockComparer& comparer, const Buffers& b, uint32_t at,
                   uint32_t pages_per_block) {
    BlockVerdict verdict;
    comparer.compare_until_difference(at, pages_per_block, b.data.data(), b.oob.data(), &verdict);
    return verdict.holds_clean();
}

// Puts one block's pages on flash at `*at` or the next good block after it;
// the source is told of every block retired on the way.
Outcome place_block(MtdDevice& dev, ProgressLine& line, const ProgramOptions& o, Buffers& b,
                    BlockComparer& comparer, BlockSource& source, uint32_t* at, uint32_t pages,
                    bool* left_alone) {
    const uint32_t asked = *at;
    const bool skip = o.skip_unchanged && o.erase_first;
    for (;;) {
        if (!find_good_block(dev, line, asked, at)) return Outcome::failed;
        if (skip && already_holds(comparer, b, *at, dev.geometry().pages_per_block())) {
            *left_alone = true;
            return Outcome::done;
        }
        if (o.erase_first) {
            const Erased e = erase_block(dev, line, *at);
            if (e == Erased::unmarked || e == Erased::stop) return Outcome::failed;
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
            if (retire_block(dev, line, *at, BlockFailure::program) != Retire::retired)
                return Outcome::failed;
            source.block_retired();
            continue;
        }
        return verify_block(dev, line, o, b, comparer, *at, pages);
    }
}

// Erases the good blocks from `start` (a block boundary) up to `end` that
// don't read as erased already (every page's data and OOB 0xFF, read clean);
// a block that fails on the chip is retired. `failed` as for erase_range.
Outcome erase_unless_erased(MtdDevice& dev, ProgressLine& line, uint32_t start, uint32_t end) {
    const MtdGeometry& g = dev.geometry();
    const uint32_t pages = g.pages_per_block();
    BlockComparer comparer(dev, line, pages, true);
    // An erased block's data, then its OOB.
    HeapBuffer erased(g.erasesize + size_t{pages} * g.oobsize);
    if (!comparer.valid() || !erased.valid()) {
        report(line, "malloc failed");
        return Outcome::failed;
    }
    erased.fill(0xFF);
    for (uint64_t at = start; at < end; at += g.erasesize) {
        if (interrupted()) return Outcome::failed;
        const auto block = static_cast<uint32_t>(at);
        if (dev.block_is_bad(block)) continue;
        BlockVerdict verdict;
        comparer.compare_until_difference(block, pages, erased.data(), erased.data() + g.erasesize,
                                          &verdict);
        if (!verdict.holds_clean()) {
            const Erased e = erase_block(dev, line, block);
            if (e == Erased::unmarked || e == Erased::stop) return Outcome::failed;
        }
        line.update(at + g.erasesize);
    }
    return Outcome::done;
}

// The good blocks from `at`, past the last block the write used, as the
// options want them.
Outcome finish_tail(MtdDevice& dev, ProgressLine& line, const ProgramOptions& o, uint32_t at) {
    const uint32_t size = dev.geometry().size;
    if (at >= size) return Outcome::done;
    switch (o.tail) {
        case ProgramOptions::Tail::keep:
            break;
        case ProgramOptions::Tail::erase:
            return erase_range(dev, line, at, size);
        case ProgramOptions::Tail::erase_unless_erased:
            return erase_unless_erased(dev, line, at, size);
    }
    return Outcome::done;
}

}  // namespace

Outcome program_blocks(MtdDevice& dev, ProgressLine& line, BlockSource& source,
                       const ProgramOptions& options, uint32_t* end, BlockTally* tally) {
    const MtdGeometry& g = dev.geometry();
    Buffers b;
    BlockComparer comparer(dev, line, g.pages_per_block(), true);
    if (!take_buffers(g, b) || !comparer.valid()) {
        report(line, "malloc failed");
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
        if (next == BlockSource::Next::end) return finish_tail(dev, line, options, at);
        if (next == BlockSource::Next::failed) return Outcome::failed;
        if (at >= g.size) {
            std::puts("reached the end of this mtd partition");
            return Outcome::failed;
        }
        bool left_alone = false;
        if (place_block(dev, line, options, b, comparer, source, &at, pages, &left_alone) ==
            Outcome::failed) {
            return Outcome::failed;
        }
        if (tally) {
            ++tally->blocks;
            if (left_alone) ++tally->left_alone;
        }
        at += g.erasesize;
        if (end) *end = at;  // also when a signal stops the run here
        done += uint64_t{pages} * g.writesize;
        line.update(done);
        // Between blocks: the one just written is whole and verified.
        if (interrupted()) return Outcome::failed;
    }
}

void say_left_alone(const BlockTally& tally) {
    if (tally.left_alone == 0) return;
    std::printf("%u of %u blocks already held the image\n", tally.left_alone, tally.blocks);
}
