// refresh mtd0: a boot copy whose read needed corrections at or above the
// kernel's threshold still holds its code; it is rewritten, with the group
// of copies that shares its erase blocks, from a copy that reads clean and
// holds the same code, by the write's own group-at-a-time rewrite. The
// source is held in memory, and a group is erased only while a copy outside
// it holds the code whole: no power cut leaves the region without a copy.

#include <cstdio>
#include <cstring>

#include "boot/boot.h"
#include "boot/commands.h"
#include "common/all_erased.h"
#include "common/heap_buffer.h"
#include "common/report.h"
#include "console/console.h"
#include "engine/refresh.h"

namespace {

enum class CopyRead { bad, clean, worn, damaged };

// Reads copy `k` into `data` (BOOT_COPY_SIZE bytes).
CopyRead read_copy(MtdDevice& dev, int k, uint8_t* data) {
    if (!boot_copy_blocks_good(dev, k)) return CopyRead::bad;
    const MtdGeometry& g = dev.geometry();
    const uint32_t step = g.erasesize < BOOT_COPY_SIZE ? g.erasesize : BOOT_COPY_SIZE;
    BlockRead seen;
    for (uint32_t at = 0; at < BOOT_COPY_SIZE; at += step) {
        seen.add(dev.read_block(static_cast<uint32_t>(k) * BOOT_COPY_SIZE + at, step / g.writesize, data + at, nullptr));
    }
    if (!seen.clean()) return CopyRead::damaged;
    return seen.worn ? CopyRead::worn : CopyRead::clean;
}

uint32_t programmed_pages(const uint8_t* copy, uint32_t page) {
    uint32_t n = 0;
    for (uint32_t at = 0; at < BOOT_COPY_SIZE; at += page) n += all_erased(copy + at, page) ? 0 : 1;
    return n;
}

enum class Match { same, unfinished, other };

// How `copy`, as read into memory, stands to `ref`, another copy read so:
// the same code, the code with pages still erased (a rewrite that was cut
// off), or other code. Nothing is read here: the flash was read once, and
// its lines told then.
Match match_copy(const uint8_t* copy, const uint8_t* ref, uint32_t page) {
    Match m = Match::same;
    for (uint32_t at = 0; at < BOOT_COPY_SIZE; at += page) {
        if (std::memcmp(copy + at, ref + at, page) == 0) continue;
        if (!all_erased(copy + at, page)) return Match::other;
        m = Match::unfinished;
    }
    return m;
}

}  // namespace

CommandStatus run_refresh_boot(const char* device_path) {
    std::puts("Refresh Boot block");
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    if (!boot_region_fits(dev)) return CommandStatus::refused;
    const uint32_t page = dev.geometry().writesize;
    if (BOOT_COPY_SIZE % page != 0 || refuse_ubi(dev)) return CommandStatus::refused;
    HeapBuffer region(BOOT_REGION_SIZE);
    if (!region.valid()) {
        report("malloc");
        return CommandStatus::refused;
    }
    CopyRead state[BOOT_COPY_COUNT];
    // The source: the clean copy with the most programmed pages. An erased
    // copy reads clean too, and a copy cut off while programmed may; neither
    // is the code.
    int ref = -1;
    uint32_t ref_pages = 0;
    for (int k = 0; k < BOOT_COPY_COUNT; ++k) {
        uint8_t* copy = region.data() + size_t{static_cast<uint32_t>(k)} * BOOT_COPY_SIZE;
        state[k] = read_copy(dev, k, copy);
        const uint32_t pages = state[k] == CopyRead::clean ? programmed_pages(copy, page) : 0;
        if (pages > ref_pages) {
            ref = k;
            ref_pages = pages;
        }
    }
    if (ref < 0) {
        std::puts("no clean boot copy to refresh from");
        return finish_refresh(dev, false);
    }
    const uint8_t* code = region.data() + size_t{static_cast<uint32_t>(ref)} * BOOT_COPY_SIZE;
    bool refresh[BOOT_COPY_COUNT] = {};
    bool whole[BOOT_COPY_COUNT] = {};
    bool any = false;
    for (int k = 0; k < BOOT_COPY_COUNT; ++k) {
        if (state[k] == CopyRead::bad) continue;
        const uint8_t* copy = region.data() + size_t{static_cast<uint32_t>(k)} * BOOT_COPY_SIZE;
        const Match m = state[k] == CopyRead::damaged ? Match::unfinished : match_copy(copy, code, page);
        // A copy must hold the clean copy's code, or pages of it with the
        // others still erased (a rewrite cut off); a clean copy that holds
        // the code is left alone.
        if (m == Match::other) {
            std::printf("boot copy %d at 0x%x holds other code than copy %d: write %s again\n", k,
                        static_cast<uint32_t>(k) * BOOT_COPY_SIZE, ref, kBootPartition.word);
            return finish_refresh(dev, false);
        }
        // A wearing copy still gives the code: it is whole until erased.
        whole[k] = m == Match::same;
        refresh[k] = m != Match::same || state[k] != CopyRead::clean;
        any = any || refresh[k];
    }
    if (!any) {
        std::puts("nothing to refresh");
        return finish_refresh(dev, true);
    }
    const BootWrite rc = refresh_boot_copies(dev, console.line(), code, refresh, whole);
    return finish_refresh(dev, rc == BootWrite::all_verified);
}
