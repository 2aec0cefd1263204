// Which boot copies hold their code whole: the judgement the refresh makes
// before it rewrites, and the write before it chooses its order.

#include <cstring>

#include "boot/boot.h"
#include "common/all_erased.h"

namespace {

// Reads copy `k` into `data` (BOOT_COPY_SIZE bytes).
CopyRead read_copy(MtdDevice& dev, int k, uint8_t* data) {
    if (!boot_copy_blocks_good(dev, k)) return CopyRead::bad;
    const MtdGeometry& g = dev.geometry();
    const uint32_t step = g.erasesize < BOOT_COPY_SIZE ? g.erasesize : BOOT_COPY_SIZE;
    BlockRead seen;
    for (uint32_t at = 0; at < BOOT_COPY_SIZE; at += step) {
        seen.add(dev.read_block(static_cast<uint32_t>(k) * BOOT_COPY_SIZE + at, step / g.writesize,
                                data + at, nullptr));
    }
    if (!seen.clean()) return CopyRead::damaged;
    return seen.worn ? CopyRead::worn : CopyRead::clean;
}

uint32_t programmed_pages(const uint8_t* copy, uint32_t page) {
    uint32_t n = 0;
    for (uint32_t at = 0; at < BOOT_COPY_SIZE; at += page) n += all_erased(copy + at, page) ? 0 : 1;
    return n;
}

// How `copy`, as read into memory, stands to `ref`, another copy read so:
// the same code, the code with pages still erased (a rewrite that was cut
// off), or other code. Nothing is read here: the flash was read once, and
// its lines told then.
CopyMatch match_copy(const uint8_t* copy, const uint8_t* ref, uint32_t page) {
    CopyMatch m = CopyMatch::same;
    for (uint32_t at = 0; at < BOOT_COPY_SIZE; at += page) {
        if (std::memcmp(copy + at, ref + at, page) == 0) continue;
        if (!all_erased(copy + at, page)) return CopyMatch::other;
        m = CopyMatch::unfinished;
    }
    return m;
}

}  // namespace

void judge_boot_copies(MtdDevice& dev, uint8_t* region, BootCopies* copies) {
    const uint32_t page = dev.geometry().writesize;
    auto copy_at = [&](int k) {
        return region + size_t{static_cast<uint32_t>(k)} * BOOT_COPY_SIZE;
    };
    // The reference: the clean copy with the most programmed pages. An erased
    // copy reads clean too, and a copy cut off while programmed may; neither
    // is the code.
    copies->ref = -1;
    uint32_t ref_pages = 0;
    for (int k = 0; k < BOOT_COPY_COUNT; ++k) {
        copies->state[k] = read_copy(dev, k, copy_at(k));
        const uint32_t pages =
            copies->state[k] == CopyRead::clean ? programmed_pages(copy_at(k), page) : 0;
        if (pages > ref_pages) {
            copies->ref = k;
            ref_pages = pages;
        }
    }
    for (int k = 0; k < BOOT_COPY_COUNT; ++k) {
        const CopyRead s = copies->state[k];
        if (copies->ref < 0 || s == CopyRead::bad) {
            copies->match[k] = CopyMatch::other;
        } else {
            copies->match[k] = s == CopyRead::damaged
                                   ? CopyMatch::unfinished
                                   : match_copy(copy_at(k), copy_at(copies->ref), page);
        }
        // A wearing copy still gives the code: it is whole until erased.
        copies->whole[k] =
            copies->ref >= 0 && s != CopyRead::bad && copies->match[k] == CopyMatch::same;
    }
}
