#include "engine/compare.h"

#include <cstdio>
#include <cstring>

#include "common/interrupt.h"
#include "common/progress.h"

bool all_erased(const uint8_t* bytes, size_t n) {
    // Word by word where it can: a rootfs image is mostly compared here.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        if (w != ~uint64_t{0}) return false;
    }
    for (; i < n; ++i) {
        if (bytes[i] != 0xFF) return false;
    }
    return true;
}

BlockComparer::BlockComparer(MtdDevice& dev, uint32_t max_pages, bool with_oob)
    : dev_(dev),
      with_oob_(with_oob),
      data_(size_t{max_pages} * dev.geometry().writesize),
      oob_(with_oob ? size_t{max_pages} * dev.geometry().oobsize : 0) {}

int BlockComparer::first_difference(uint32_t first_page, uint32_t pages, const uint8_t* want_data,
                                    const uint8_t* want_oob) {
    const MtdGeometry& g = dev_.geometry();
    const uint8_t* user = want_oob ? dev_.user_oob_bytes() : nullptr;
    const size_t first = size_t{first_page} * g.writesize;
    // The data of a block that holds its image, the most common case by far,
    // in one comparison; a difference is then looked for page by page.
    if (!want_oob && std::memcmp(want_data + first, data_.data() + first, size_t{pages} * g.writesize) == 0) {
        return -1;
    }
    for (uint32_t i = 0; i < pages; ++i) {
        const size_t p = size_t{first_page} + i;
        const uint8_t* wd = want_data + p * g.writesize;
        const uint8_t* rd = data_.data() + p * g.writesize;
        if (std::memcmp(wd, rd, g.writesize) != 0) return static_cast<int>(i);
        if (!want_oob) continue;
        const uint8_t* wo = want_oob + p * g.oobsize;
        const uint8_t* ro = oob_.data() + p * g.oobsize;
        if (all_erased(wd, g.writesize) && all_erased(wo, g.oobsize)) {
            // Left erased by a write: erased it must be, ECC bytes and all.
            if (!all_erased(ro, g.oobsize)) return static_cast<int>(i);
            continue;
        }
        if (!user) {
            // Said once, and only when the OOB came from the caller.
            if (!unchecked_said_ && !all_erased(wo, g.oobsize)) {
                unchecked_said_ = true;
                progress_clear();
                std::fflush(stdout);
                std::fprintf(stderr, "%s: the driver gives no OOB layout: OOB bytes not compared\n", dev_.path());
            }
            continue;
        }
        for (uint32_t k = 0; k < g.oobsize; ++k) {
            if (user[k] && wo[k] != ro[k]) return static_cast<int>(i);
        }
    }
    return -1;
}

void BlockComparer::compare(uint32_t offset, uint32_t pages, const uint8_t* want_data,
                            const uint8_t* want_oob, BlockVerdict* each) {
    const uint32_t per_block = dev_.geometry().pages_per_block();
    if (!with_oob_) want_oob = nullptr;
    // The OOB is read only when it is compared: a data-only read costs less.
    const uint32_t blocks = (pages + per_block - 1) / per_block;
    for (uint32_t done = 0; done < blocks;) {
        // At most as many blocks per request as `reads` has room for.
        const uint32_t n = blocks - done < 64 ? blocks - done : 64;
        BlockRead reads[64];  // clean until the read says otherwise
        const uint32_t first_page = done * per_block;
        const uint32_t run_pages = (done + n) * per_block < pages ? n * per_block : pages - first_page;
        // Each block's answer is in `reads`.
        (void)dev_.read_blocks(offset + first_page * dev_.geometry().writesize, run_pages,
                               data_.data() + size_t{first_page} * dev_.geometry().writesize,
                               want_oob ? oob_.data() + size_t{first_page} * dev_.geometry().oobsize : nullptr, reads);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t start = first_page + i * per_block;
            const uint32_t in_block = pages - start < per_block ? pages - start : per_block;
            BlockVerdict& v = each[done + i];
            v.read = reads[i].result;
            v.worn = reads[i].worn;
            v.first_difference = first_difference(start, in_block, want_data, want_oob);
        }
        done += n;
    }
}

void BlockComparer::compare_until_difference(uint32_t offset, uint32_t pages, const uint8_t* want_data,
                                             const uint8_t* want_oob, BlockVerdict* verdict) {
    const MtdGeometry& g = dev_.geometry();
    if (!with_oob_) want_oob = nullptr;
    *verdict = BlockVerdict{};
    BlockRunRead block(dev_, offset);
    // The first page alone, then the rest: a block that differs from its
    // first page on (a new image over an old one) costs one page. After a
    // block that held its pages the next is read whole at once, as a rerun's
    // blocks all hold theirs and a second request per block costs it a fifth
    // of its time on the kernel.
    const uint32_t first_run = last_held_ ? pages : 1;
    for (uint32_t done = 0; done < pages;) {
        const uint32_t run = done == 0 ? first_run : pages - done;
        const ReadResult rc = block.read(offset + done * g.writesize, run, data_.data() + size_t{done} * g.writesize,
                                         want_oob ? oob_.data() + size_t{done} * g.oobsize : nullptr);
        verdict->read = worse(verdict->read, rc);
        const int differs = first_difference(done, run, want_data, want_oob);
        if (differs >= 0) verdict->first_difference = static_cast<int>(done) + differs;
        done += run;
        if (!verdict->holds()) break;
    }
    last_held_ = verdict->holds();
    verdict->worn = block.finish();
}

void DifferLines::block_differs(uint32_t page_offset) {
    if (++count_ > kMaxDifferLines) return;
    progress_clear();
    std::printf("0x%x differs\n", page_offset);
}

void DifferLines::finish() {
    if (count_ <= kMaxDifferLines) return;
    progress_clear();
    std::printf("... and %u more blocks differ\n", count_ - kMaxDifferLines);
}

namespace {

// Good blocks read with one request. Half of what the plain read takes: a
// comparison holds two such runs (what the flash holds, what it should
// hold), and with 1 MiB each a whole-dump verify took more than 3 MiB of
// memory; a request per 512 KiB costs no more time than one per 1 MiB.
constexpr uint32_t kRunBytes = 1u << 19;

struct Run {
    uint32_t start = 0;   // offset of its first block
    uint32_t blocks = 0;  // consecutive good blocks queued
    uint32_t pages = 0;   // pages to compare (every block's but the last whole)
};

}  // namespace

Outcome compare_source(MtdDevice& dev, BlockSource& source, const CompareOptions& options) {
    const MtdGeometry& g = dev.geometry();
    const uint32_t per_block = g.pages_per_block();
    const bool with_oob = options.with_oob || options.as_written;
    uint32_t group = kRunBytes / g.erasesize;
    if (group == 0) group = 1;
    if (group > 64) group = 64;
    BlockComparer comparer(dev, group * per_block, with_oob);
    HeapBuffer want(size_t{group} * g.erasesize);
    // Also without OOB compared: a source may fill it all the same.
    HeapBuffer want_oob(size_t{group} * per_block * g.oobsize);
    if (!comparer.valid() || !want.valid() || !want_oob.valid()) {
        std::perror("malloc");
        return Outcome::failed;
    }
    BlockVerdict verdicts[64];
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
                progress_clear();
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
                    progress_clear();
                    std::puts("reached the end of this mtd partition");
                    return Outcome::failed;
                } else {
                    ++source_blocks;
                }
            }
            if (options.as_written) {
                // The block whole: erased after the pages the source gave.
                std::memset(data + size_t{pages} * g.writesize, 0xFF, size_t{per_block - pages} * g.writesize);
                std::memset(oob + size_t{pages} * g.oobsize, 0xFF, size_t{per_block - pages} * g.oobsize);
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
        comparer.compare(run.start, run.pages, want.data(), with_oob ? want_oob.data() : nullptr, verdicts);
        for (uint32_t i = 0; i < run.blocks; ++i) {
            const uint32_t offset = run.start + i * g.erasesize;
            if (!verdicts[i].holds() && options.lines) {
                options.lines->block_differs(offset + verdicts[i].page_to_name() * g.writesize);
            }
            if (options.sink && !options.sink->judged(offset, source_before + i >= source_blocks, verdicts[i])) {
                return Outcome::done;
            }
        }
        progress_update(at);
    }
    return Outcome::done;
}
