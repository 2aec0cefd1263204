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
    HeapBuffer check;
    HeapBuffer check_oob;
    bool oob_unchecked_said = false;
};

bool take_buffers(const MtdGeometry& g, Buffers& b, bool with_oob) {
    // The OOB buffer also holds the 0xFF that a write without OOB leaves
    // there, for the comparison before it.
    const size_t oob_bytes = with_oob ? size_t{g.pages_per_block()} * g.oobsize : 0;
    b.data = HeapBuffer(g.erasesize);
    b.check = HeapBuffer(g.erasesize);
    b.oob = HeapBuffer(oob_bytes);
    b.check_oob = HeapBuffer(oob_bytes);
    return b.data.valid() && b.check.valid() && b.oob.valid() && b.check_oob.valid();
}

// The first good block at or after `*at`, passing over bad ones with the
// jump line. False at the end of the partition.
bool find_good_block(MtdDevice& dev, uint32_t asked, uint32_t* at) {
    const MtdGeometry& g = dev.geometry();
    while (mtd_block_is_bad(dev, *at)) {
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

// Index of the first of `pages` pages whose `unit` bytes in `want` and `got`
// differ, or -1.
int first_different_page(const uint8_t* want, const uint8_t* got, uint32_t unit, uint32_t pages) {
    for (uint32_t i = 0; i < pages; ++i) {
        if (std::memcmp(want + size_t{i} * unit, got + size_t{i} * unit, unit) != 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Index of the first of `pages` pages whose user OOB bytes (`user`, one flag
// per byte) differ between `want` and `got`, or -1.
int first_different_oob(const uint8_t* want, const uint8_t* got, const uint8_t* user, uint32_t oobsize,
                        uint32_t pages) {
    for (uint32_t i = 0; i < pages; ++i) {
        const uint8_t* w = want + size_t{i} * oobsize;
        const uint8_t* r = got + size_t{i} * oobsize;
        for (uint32_t k = 0; k < oobsize; ++k) {
            if (user[k] && w[k] != r[k]) return static_cast<int>(i);
        }
    }
    return -1;
}

// Index of the first page that didn't read back as written, or -1. The data
// is compared whole; of the OOB only the user's bytes, since the driver
// writes its ECC bytes (and owns the bad-block marker) whatever was given
// there.
int first_difference(MtdDevice& dev, const ProgramOptions& o, Buffers& b, ReadResult read, uint32_t pages) {
    const MtdGeometry& g = dev.geometry();
    int bad = first_different_page(b.data.data(), b.check.data(), g.writesize, pages);
    if (bad < 0 && o.with_oob) {
        if (const uint8_t* user = dev.user_oob_bytes()) {
            bad = first_different_oob(b.oob.data(), b.check_oob.data(), user, g.oobsize, pages);
        } else if (!b.oob_unchecked_said) {
            b.oob_unchecked_said = true;
            progress_clear();
            std::fflush(stdout);
            std::fprintf(stderr, "%s: the driver gives no OOB layout: OOB bytes not compared\n", dev.path());
        }
    }
    if (bad >= 0) return bad;
    // The bytes matched, but the ECC could not vouch for them.
    return read != ReadResult::clean ? 0 : -1;
}

Outcome verify_block(MtdDevice& dev, const ProgramOptions& o, Buffers& b, uint32_t at,
                     uint32_t pages) {
    uint8_t* oob = o.with_oob ? b.check_oob.data() : nullptr;
    const ReadResult read = mtd_read_block(dev, at, pages, b.check.data(), oob);
    const int bad = first_difference(dev, o, b, read, pages);
    if (bad < 0) return Outcome::done;
    progress_clear();
    std::printf("verify failed at 0x%x\n", at + static_cast<uint32_t>(bad) * dev.geometry().writesize);
    return Outcome::failed;
}

// True when the good block at `at` already holds the block's pages, the rest
// of it erased, and read clean.
bool already_holds(BlockComparer& comparer, const Buffers& b, uint32_t at, uint32_t pages_per_block) {
    BlockVerdict verdict;
    comparer.compare(at, pages_per_block, b.data.data(), b.oob.data(), &verdict);
    return verdict.holds_clean();
}

// Puts one block's pages on flash at `*at` or the next good block after it.
Outcome place_block(MtdDevice& dev, const ProgramOptions& o, Buffers& b, BlockComparer* comparer,
                    uint32_t* at, uint32_t pages, bool* left_alone) {
    const uint32_t asked = *at;
    for (;;) {
        if (!find_good_block(dev, asked, at)) return Outcome::failed;
        if (comparer && already_holds(*comparer, b, *at, dev.geometry().pages_per_block())) {
            *left_alone = true;
            return Outcome::done;
        }
        if (o.erase_first) {
            const Erased e = erase_block(dev, *at);
            if (e == Erased::failed) return Outcome::failed;
            // The failed block is now bad, so the search above moves on.
            if (e == Erased::retired) continue;
        }
        uint8_t* oob = o.with_oob ? b.oob.data() : nullptr;
        const MtdResult rc = mtd_write_pages(dev, *at, b.data.data(), oob, pages);
        if (rc == MtdResult::refused) return Outcome::failed;
        if (rc == MtdResult::block_failed) {
            if (retire_block(dev, *at, BlockFailure::program) != Retire::retired) return Outcome::failed;
            continue;
        }
        return verify_block(dev, o, b, *at, pages);
    }
}

}  // namespace

Outcome program_blocks(MtdDevice& dev, BlockSource& source, const ProgramOptions& options,
                       uint32_t* end, BlockTally* tally) {
    const MtdGeometry& g = dev.geometry();
    Buffers b;
    const bool skip = options.skip_unchanged && options.erase_first;
    BlockComparer comparer(dev, skip ? g.pages_per_block() : 0, skip);
    if (!take_buffers(g, b, options.with_oob || skip) || !comparer.valid()) {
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
        if (place_block(dev, options, b, skip ? &comparer : nullptr, &at, pages, &left_alone) == Outcome::failed) {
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
    HeapBuffer erased_data(g.erasesize), erased_oob(size_t{pages} * g.oobsize);
    if (!comparer.valid() || !erased_data.valid() || !erased_oob.valid()) {
        report("malloc failed");
        return Outcome::failed;
    }
    erased_data.fill(0xFF);
    erased_oob.fill(0xFF);
    for (uint64_t at = start; at < end; at += g.erasesize) {
        if (interrupted()) return Outcome::failed;
        const auto block = static_cast<uint32_t>(at);
        if (mtd_block_is_bad(dev, block)) continue;
        BlockVerdict verdict;
        comparer.compare(block, pages, erased_data.data(), erased_oob.data(), &verdict);
        if (!verdict.holds_clean() && erase_block(dev, block) == Erased::failed) return Outcome::failed;
        progress_update(at + g.erasesize);
    }
    return Outcome::done;
}
