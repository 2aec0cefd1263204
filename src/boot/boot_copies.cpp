#include <cstdio>
#include <cstring>

#include "boot/boot.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/report.h"
#include "compare/block_comparer.h"
#include "engine/erase_range.h"
#include "engine/retire.h"

namespace {

uint32_t copy_offset(int k) {
    return static_cast<uint32_t>(k) * BOOT_COPY_SIZE;
}

// A piece of a copy that lies in one erase block.
struct CopyPiece {
    uint32_t offset;  // on flash
    uint32_t start;   // within the copy
    uint32_t length;
};

// The k-th piece of copy `k`, or false past its end.
bool copy_piece(const MtdGeometry& g, int k, uint32_t index, CopyPiece* piece) {
    const uint32_t block = g.erasesize;
    const uint32_t step = block < BOOT_COPY_SIZE ? block : BOOT_COPY_SIZE;
    const uint32_t start = index * step;
    if (start >= BOOT_COPY_SIZE) return false;
    *piece = {copy_offset(k) + start, start, step};
    return true;
}

struct Group {
    int first;
    int count;
    bool usable[BOOT_COPY_COUNT];
    bool failed[BOOT_COPY_COUNT];
};

bool overlaps(int k, uint32_t at, uint32_t length) {
    return copy_offset(k) < at + length && at < copy_offset(k) + BOOT_COPY_SIZE;
}

// Erases the blocks of the group's usable copies, each once; a skipped copy's
// blocks keep what they hold. A block that fails is marked bad and fails every
// copy on it; its copies get no program request. False when the command must
// stop.
bool erase_group(MtdDevice& dev, ProgressLine& line, Group& g) {
    const uint32_t block = dev.geometry().erasesize;
    const uint32_t begin = copy_offset(g.first);
    const uint32_t end = copy_offset(g.first + g.count);
    for (uint32_t at = begin; at < end; at += block) {
        bool needed = false;
        for (int k = g.first; k < g.first + g.count; ++k)
            needed = needed || (g.usable[k] && overlaps(k, at, block));
        if (!needed || dev.block_is_bad(at)) continue;
        const Erased e = erase_block(dev, line, at);
        if (e == Erased::ok) continue;
        if (e == Erased::stop) return false;
        // A 256 KiB block holds two copies; a smaller block is one copy's.
        for (int j = g.first; j < g.first + g.count; ++j) {
            if (overlaps(j, at, block)) g.failed[j] = true;
        }
    }
    return true;
}

enum class Programmed { ok, failed, stop };

// Programs copy `k`; a block that fails on the chip is marked bad, and
// `failed_at` receives its offset.
Programmed program_copy(MtdDevice& dev, ProgressLine& line, const uint8_t* code, int k,
                        uint32_t* failed_at) {
    const MtdGeometry& g = dev.geometry();
    CopyPiece piece{};
    for (uint32_t i = 0; copy_piece(g, k, i, &piece); ++i) {
        const uint32_t pages = piece.length / g.writesize;
        const MtdResult rc = dev.write_pages(piece.offset, code + piece.start, nullptr, pages);
        if (rc == MtdResult::ok) continue;
        if (rc == MtdResult::refused) return Programmed::stop;
        *failed_at = g.block_of(piece.offset);
        if (retire_block(dev, line, piece.offset, BlockFailure::program) == Retire::too_many)
            return Programmed::stop;
        return Programmed::failed;
    }
    return Programmed::ok;
}

// Reads copy `k` and compares its page data with the code, piece by piece
// (a block, or the copy's half of a larger block). The verdict of the copy:
// the first piece that doesn't hold its part, or the last one, worn when any
// piece was. `named`, when given, gets the flash offset of the page to name
// for a copy that doesn't hold the code.
BlockVerdict compare_copy(BlockComparer& comparer, const MtdGeometry& g, const uint8_t* code, int k,
                          uint32_t* named = nullptr) {
    CopyPiece piece{};
    BlockVerdict verdict;
    bool worn = false;
    for (uint32_t i = 0; copy_piece(g, k, i, &piece); ++i) {
        comparer.compare(piece.offset, piece.length / g.writesize, code + piece.start, nullptr,
                         &verdict);
        worn = worn || verdict.worn;
        if (!verdict.holds()) {
            if (named) *named = piece.offset + verdict.page_to_name() * g.writesize;
            break;
        }
    }
    verdict.worn = worn;
    return verdict;
}

enum class [[nodiscard]] ReadBack{holds, differs};

// Reads copy `k` back after its write; the first page that differs, or the
// first of a piece whose read was not clean (bytes that match but failed
// their ECC can't be trusted either), is reported.
ReadBack read_back_copy(BlockComparer& comparer, const MtdGeometry& g, const uint8_t* code, int k) {
    uint32_t named = 0;
    if (compare_copy(comparer, g, code, k, &named).holds()) return ReadBack::holds;
    std::printf("page addr 0x%x: data doesn't match\n", named);
    return ReadBack::differs;
}

// One group: erase, program, verify. Returns how many copies were written
// (attempted) through `written`; false when the command must stop.
bool rewrite_group(MtdDevice& dev, ProgressLine& line, const uint8_t* code, Group& g,
                   BlockComparer& comparer, int* written) {
    if (!erase_group(dev, line, g)) return false;
    for (int k = g.first; k < g.first + g.count; ++k) {
        if (!g.usable[k]) continue;
        ++*written;
        if (g.failed[k]) continue;
        uint32_t failed_at = 0;
        const Programmed rc = program_copy(dev, line, code, k, &failed_at);
        if (rc == Programmed::stop) return false;
        if (rc == Programmed::failed) {
            // The other copy of a 256 KiB block lies on the block just
            // retired: it is not written into a block marked bad.
            for (int j = g.first; j < g.first + g.count; ++j) {
                if (overlaps(j, failed_at, dev.geometry().erasesize)) g.failed[j] = true;
            }
        }
    }
    for (int k = g.first; k < g.first + g.count; ++k) {
        if (!g.usable[k] || g.failed[k]) continue;
        if (read_back_copy(comparer, dev.geometry(), code, k) == ReadBack::differs)
            g.failed[k] = true;
    }
    return true;
}

uint32_t piece_pages(const MtdGeometry& g) {
    return (g.erasesize < BOOT_COPY_SIZE ? g.erasesize : BOOT_COPY_SIZE) / g.writesize;
}

// True when every usable copy of the group already holds the code and read
// clean: the group is then neither erased nor programmed. The copies of a
// group share their blocks, so they are usable all or none.
bool group_holds_code(BlockComparer& c, const MtdGeometry& g, const uint8_t* code,
                      const Group& group) {
    for (int k = group.first; k < group.first + group.count; ++k) {
        if (!group.usable[k] || !compare_copy(c, g, code, k).holds_clean()) return false;
    }
    return true;
}

}  // namespace

int boot_copies_per_group(const MtdGeometry& g) {
    const uint32_t n = g.erasesize / BOOT_COPY_SIZE;
    if (n >= BOOT_COPY_COUNT) return BOOT_COPY_COUNT;
    return n > 1 ? static_cast<int>(n) : 1;
}

// A copy is usable only when every block it overlaps is good: its pages must
// stay at their fixed offsets, where the boot code is looked for.
bool boot_copy_blocks_good(MtdDevice& dev, int k) {
    CopyPiece piece{};
    bool good = true;
    for (uint32_t i = 0; copy_piece(dev.geometry(), k, i, &piece); ++i) {
        if (dev.block_is_bad(piece.offset)) good = false;
    }
    return good;
}

namespace {

// What the write and the refresh share: the comparison of the copies (before
// a write and in its read-back), and the group at hand.
struct Rewriter {
    Rewriter(MtdDevice& d, ProgressLine& l)
        : dev(d),
          line(l),
          comparer(d, l, piece_pages(d.geometry()), false),
          per_group(boot_copies_per_group(d.geometry())) {}
    bool valid() const { return comparer.valid(); }

    // The group from copy `first`: which of its copies lie on good blocks,
    // each one off them told.
    Group group(int first) {
        Group g{first, per_group, {}, {}};
        for (int k = first; k < first + per_group; ++k) {
            g.usable[k] = boot_copy_blocks_good(dev, k);
            if (!g.usable[k]) {
                std::printf("boot copy %d at 0x%x lies on a bad block, skipped\n", k,
                            copy_offset(k));
            }
        }
        return g;
    }

    MtdDevice& dev;
    ProgressLine& line;
    BlockComparer comparer;
    const int per_group;  // never more than BOOT_COPY_COUNT
};

bool failed_any(const Group& g) {
    bool failed = false;
    for (int k = g.first; k < g.first + g.count; ++k)
        failed = failed || (g.usable[k] && g.failed[k]);
    return failed;
}

// The look taken ahead of the write: its reads tell no lines (pages that
// fail their ECC, wearing blocks). The write reads those pages again and
// tells them then, where they were told before.
class ReadsUntold {
   public:
    explicit ReadsUntold(MtdDevice& dev) : dev_(dev) { dev.tell_reads(false); }
    ~ReadsUntold() { dev_.tell_reads(true); }
    ReadsUntold(const ReadsUntold&) = delete;
    ReadsUntold& operator=(const ReadsUntold&) = delete;

   private:
    MtdDevice& dev_;
};

// The order in which the write takes its groups (their first copies, into
// `order`; returns how many): first the groups that hold no whole copy,
// then the others, each in ascending order. Erasing a group without a whole
// copy loses nothing, and once it holds the new code, verified, the next
// one may go: a power cut leaves a whole copy, old or new, whenever the
// region held one. With one group, or when the region can't be read ahead,
// the order is ascending.
int write_order(MtdDevice& dev, int per_group, int* order) {
    int n = 0;
    for (int first = 0; first < BOOT_COPY_COUNT; first += per_group) order[n++] = first;
    if (n == 1) return n;
    HeapBuffer region(BOOT_REGION_SIZE);
    if (!region.valid()) return n;
    BootCopies copies;
    {
        ReadsUntold quiet(dev);
        judge_boot_copies(dev, region.data(), &copies);
    }
    auto holds_whole = [&](int first) {
        bool any = false;
        for (int k = first; k < first + per_group; ++k) any = any || copies.whole[k];
        return any;
    };
    int at = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int first = 0; first < BOOT_COPY_COUNT; first += per_group) {
            if (holds_whole(first) == (pass == 1)) order[at++] = first;
        }
    }
    return n;
}

}  // namespace

BootWrite write_boot_copies(MtdDevice& dev, ProgressLine& line, const uint8_t* code,
                            BlockTally* tally) {
    Rewriter rw(dev, line);
    if (!rw.valid()) {
        report(line, "malloc mtdbuf failed");
        return BootWrite::stopped;
    }
    const uint32_t block = dev.geometry().erasesize;
    const int per_group = rw.per_group;
    // Erase blocks of a group: a copy's, or one for two or four copies.
    const uint32_t group_blocks =
        per_group * BOOT_COPY_SIZE / block > 0 ? per_group * BOOT_COPY_SIZE / block : 1;
    int order[BOOT_COPY_COUNT];
    const int groups = write_order(dev, per_group, order);
    int written = 0;
    bool failed = false;
    for (int i = 0; i < groups; ++i) {
        const int first = order[i];
        if (interrupted()) return BootWrite::stopped;
        Group g = rw.group(first);
        if (!g.usable[first]) continue;
        if (tally) tally->blocks += group_blocks;
        if (group_holds_code(rw.comparer, dev.geometry(), code, g)) {
            if (tally) tally->left_alone += group_blocks;
            written += per_group;
            continue;
        }
        if (!rewrite_group(dev, line, code, g, rw.comparer, &written)) return BootWrite::stopped;
        failed = failed || failed_any(g);
    }
    if (written == 0) return BootWrite::none_written;
    return failed ? BootWrite::some_failed : BootWrite::all_verified;
}

BootWrite refresh_boot_copies(MtdDevice& dev, ProgressLine& line, const uint8_t* code,
                              const bool* flagged, bool* whole) {
    Rewriter rw(dev, line);
    if (!rw.valid()) {
        report(line, "malloc mtdbuf failed");
        return BootWrite::stopped;
    }
    const int per_group = rw.per_group;
    auto whole_in = [&](int first) {
        bool any = false;
        for (int k = first; k < first + per_group; ++k) any = any || whole[k];
        return any;
    };
    bool failed = false;
    bool done[BOOT_COPY_COUNT] = {};  // by the group's first copy
    // First the groups that hold no whole copy (erasing them loses nothing),
    // then the others; either way only while a copy outside holds the code.
    for (int pass = 0; pass < 2; ++pass) {
        for (int first = 0; first < BOOT_COPY_COUNT; first += per_group) {
            bool wanted = false;
            for (int k = first; k < first + per_group; ++k) wanted = wanted || flagged[k];
            if (!wanted || done[first] || whole_in(first) != (pass == 1)) continue;
            done[first] = true;
            if (interrupted()) return BootWrite::stopped;
            bool outside = false;
            for (int k = 0; k < BOOT_COPY_COUNT; ++k) {
                outside = outside || ((k < first || k >= first + per_group) && whole[k]);
            }
            if (!outside) {
                for (int k = first; k < first + per_group; ++k) {
                    if (!flagged[k]) continue;
                    std::printf(
                        "boot copy %d at 0x%x not refreshed: no whole copy outside its erase "
                        "block\n",
                        k, copy_offset(k));
                }
                failed = true;
                continue;
            }
            Group g = rw.group(first);
            if (!g.usable[first]) continue;
            int written = 0;
            if (!rewrite_group(dev, line, code, g, rw.comparer, &written))
                return BootWrite::stopped;
            failed = failed || failed_any(g);
            for (int k = first; k < first + per_group; ++k) {
                // Erased with the group: whole again only when read back.
                whole[k] = g.usable[k] && !g.failed[k];
                if (flagged[k] && whole[k]) {
                    std::printf("boot copy %d at 0x%x refreshed\n", k, copy_offset(k));
                }
            }
        }
    }
    return failed ? BootWrite::some_failed : BootWrite::all_verified;
}

Verdict verify_boot_copies(MtdDevice& dev, ProgressLine& line, const uint8_t* code) {
    BlockComparer comparer(dev, line, piece_pages(dev.geometry()), false);
    if (!comparer.valid()) {
        report(line, "malloc mtdbuf failed");
        return Verdict::differs;
    }
    int held = 0;
    bool differs = false;
    for (int k = 0; k < BOOT_COPY_COUNT; ++k) {
        if (interrupted()) return Verdict::differs;
        if (!boot_copy_blocks_good(dev, k)) {
            std::printf("boot copy %d at 0x%x lies on a bad block, skipped\n", k, copy_offset(k));
            continue;
        }
        const bool holds = compare_copy(comparer, dev.geometry(), code, k).holds();
        line.clear();
        std::printf("boot copy %d at 0x%x %s\n", k, copy_offset(k),
                    holds ? "holds the image" : "differs");
        if (holds) {
            ++held;
        } else {
            differs = true;
        }
    }
    return held > 0 && !differs ? Verdict::holds : Verdict::differs;
}
