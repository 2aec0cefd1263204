#include "compare/compare_source.h"

#include <cstdio>
#include <cstring>

#include "common/batch.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"

void DifferLines::block_differs(uint32_t page_offset) {
    if (++count_ > kMaxDifferLines) return;
    line_.clear();
    std::printf("0x%x differs\n", page_offset);
}

void DifferLines::finish() {
    if (count_ <= kMaxDifferLines) return;
    line_.clear();
    std::printf("... and %u more blocks differ\n", count_ - kMaxDifferLines);
}

namespace {

// Most blocks of one run: the verdicts of a run are kept on the stack.
constexpr uint32_t kMaxRunBlocks = 64;

struct Run {
    uint32_t start = 0;   // offset of its first block
    uint32_t blocks = 0;  // consecutive good blocks queued
    uint32_t pages = 0;   // pages to compare (every block's but the last whole)
};

}  // namespace

Outcome compare_source(MtdDevice& dev, ProgressLine& line, BlockSource& source,
                       const CompareOptions& options) {
    const MtdGeometry& g = dev.geometry();
    const uint32_t per_block = g.pages_per_block();
    const bool with_oob = options.with_oob || options.as_written;
    // Half a batch: a comparison holds two such runs (what the flash holds,
    // what it should hold), and with a whole batch each a whole-dump verify
    // took more than 3 MiB of memory; a request per half batch costs no more
    // time.
    uint32_t group = batch_blocks(g.erasesize) / 2;
    if (group == 0) group = 1;
    if (group > kMaxRunBlocks) group = kMaxRunBlocks;
    BlockComparer comparer(dev, line, group * per_block, with_oob);
    HeapBuffer want(size_t{group} * g.erasesize);
    // Also without OOB compared: a source may fill it all the same.
    HeapBuffer want_oob(size_t{group} * per_block * g.oobsize);
    if (!comparer.valid() || !want.valid() || !want_oob.valid()) {
        std::perror("malloc");
        return Outcome::failed;
    }
    BlockVerdict verdicts[kMaxRunBlocks];
    // Filled once, not before every block: a source fills every page it
    // gives whole (see compare.h), and pages past those are not compared.
    want.fill(0xFF);
    want_oob.fill(0xFF);
    uint64_t at = 0;
    uint32_t source_blocks = 0;  // blocks the source gave so far
    bool source_ended = false;   // with `as_written`: the blocks from here on must be erased
    bool ended = false;
    while (!ended) {
        if (interrupted()) return Outcome::failed;
        Run run;
        const uint32_t source_before = source_blocks;
        while (run.blocks < group) {
            const bool past_end = at >= g.size;
            if (!past_end && dev.block_is_bad(static_cast<uint32_t>(at))) {
                // A bad block ends a run; before the next one it is passed over.
                if (run.blocks > 0) break;
                line.clear();
                std::printf("0x%x is a bad block.\n", static_cast<unsigned>(at));
                at += g.erasesize;
                continue;
            }
            if (past_end && run.blocks > 0) break;
            if (past_end && source_ended) {
                ended = true;
                break;
            }
            if (run.blocks == 0) run.start = static_cast<uint32_t>(at);
            uint32_t pages = 0;
            const size_t slot = size_t{run.blocks} * per_block;
            uint8_t* data = want.data() + slot * g.writesize;
            uint8_t* oob = want_oob.data() + slot * g.oobsize;
            if (!source_ended) {
                const BlockSource::Next next = source.next(data, oob, &pages);
                if (next == BlockSource::Next::failed) return Outcome::failed;
                if (next == BlockSource::Next::end) {
                    source_ended = true;
                    ended = !options.as_written || past_end;
                    if (ended) break;
                } else if (past_end) {
                    // The source has more, but the partition has no more good blocks.
                    line.clear();
                    std::puts("reached the end of this mtd partition");
                    return Outcome::failed;
                } else {
                    ++source_blocks;
                }
            }
            if (options.as_written) {
                // The block whole: erased after the pages the source gave.
                std::memset(data + size_t{pages} * g.writesize, 0xFF,
                            size_t{per_block - pages} * g.writesize);
                std::memset(oob + size_t{pages} * g.oobsize, 0xFF,
                            size_t{per_block - pages} * g.oobsize);
                // A short block is the source's last.
                if (pages < per_block) source_ended = true;
                pages = per_block;
            }
            ++run.blocks;
            run.pages += pages;
            at += g.erasesize;
            // A short block is the source's last.
            if (pages < per_block) {
                ended = true;
                break;
            }
        }
        if (run.blocks == 0) continue;
        comparer.compare(run.start, run.pages, want.data(), with_oob ? want_oob.data() : nullptr,
                         verdicts);
        for (uint32_t i = 0; i < run.blocks; ++i) {
            const uint32_t offset = run.start + i * g.erasesize;
            if (!verdicts[i].holds() && options.lines) {
                options.lines->block_differs(offset + verdicts[i].page_to_name() * g.writesize);
            }
            if (options.sink &&
                !options.sink->judged(offset, source_before + i >= source_blocks, verdicts[i])) {
                return Outcome::done;
            }
        }
        line.update(at);
    }
    return Outcome::done;
}
