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
#include "common/heap_buffer.h"
#include "common/report.h"
#include "console/console.h"
#include "engine/refresh.h"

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
    BootCopies copies;
    judge_boot_copies(dev, region.data(), &copies);
    const int ref = copies.ref;
    if (ref < 0) {
        std::puts("no clean boot copy to refresh from");
        return finish_refresh(dev, false);
    }
    const uint8_t* code = region.data() + size_t{static_cast<uint32_t>(ref)} * BOOT_COPY_SIZE;
    bool refresh[BOOT_COPY_COUNT] = {};
    bool any = false;
    for (int k = 0; k < BOOT_COPY_COUNT; ++k) {
        if (copies.state[k] == CopyRead::bad) continue;
        const CopyMatch m = copies.match[k];
        // A copy must hold the clean copy's code, or pages of it with the
        // others still erased (a rewrite cut off); a clean copy that holds
        // the code is left alone.
        if (m == CopyMatch::other) {
            std::printf("boot copy %d at 0x%x holds other code than copy %d: write %s again\n", k,
                        static_cast<uint32_t>(k) * BOOT_COPY_SIZE, ref, kBootPartition.word);
            return finish_refresh(dev, false);
        }
        refresh[k] = m != CopyMatch::same || copies.state[k] != CopyRead::clean;
        any = any || refresh[k];
    }
    if (!any) {
        std::puts("nothing to refresh");
        return finish_refresh(dev, true);
    }
    const BootWrite rc = refresh_boot_copies(dev, console.line(), code, refresh, copies.whole);
    return finish_refresh(dev, rc == BootWrite::all_verified);
}
