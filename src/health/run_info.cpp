// The health report: one fact a line, "<partition> <key> <value>", the form
// of a dump's MANIFEST, so that scripts can grep and diff it. Everything else
// (errors, a busy device) goes to standard error.

#include <cerrno>
#include <cstdio>

#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/offset_list.h"
#include "common/path.h"
#include "common/report.h"
#include "env/env_lock.h"
#include "health/commands.h"
#include "mtd/mtd.h"

namespace {

// What the reads found, kept for the report instead of printed as they come.
class InfoEvents final : public MtdEvents {
public:
    OffsetList worn_list;  // offset, then bitflips, for each block to refresh
    OffsetList uncorrectable_at;
    bool overflow = false;

    void opening(const char*) override {}
    void busy(const char* path) override { std::fprintf(stderr, "%s is busy\n", path); }
    void unusable_geometry(const char* path, const char* problem) override {
        std::fprintf(stderr, "%s: unusable geometry: %s\n", path, problem);
    }
    void system_error(const char* label, int err) override {
        errno = err;
        report(label);
    }
    void query_failed(uint32_t block) override {
        std::fflush(stdout);
        std::fprintf(stderr, "bad-block query failed at 0x%x\n", block);
    }
    void uncorrectable(uint32_t page) override { overflow |= !uncorrectable_at.push(page); }
    void worn(uint32_t corrected, uint32_t offset) override {
        overflow |= !worn_list.push(offset) || !worn_list.push(corrected);
    }
};

enum class Health { clean, attention, unopened };

// The sysfs facts, each only when the kernel gives it.
void print_sysfs(const MtdDevice& dev, const char* part, const char* attribute) {
    char text[128];
    if (dev.sysfs_attribute(attribute, text, sizeof text)) std::printf("%s %s %s\n", part, attribute, text);
}

void fact(const char* part, const char* key, uint32_t value) { std::printf("%s %s %u\n", part, key, value); }

void print_list(const char* part, const char* count_key, const char* key, const OffsetList& list) {
    fact(part, count_key, list.count());
    for (uint32_t i = 0; i < list.count(); ++i) std::printf("%s %s 0x%x\n", part, key, list.at(i));
}

// Reads every good block, the consecutive ones of up to 1 MiB with one
// request, data only: the ECC checks every page all the same.
bool scan(MtdDevice& dev) {
    const MtdGeometry& g = dev.geometry();
    const uint32_t per_piece = g.erasesize >= (1u << 20) ? 1 : (1u << 20) / g.erasesize;
    HeapBuffer buffer(size_t{per_piece} * g.erasesize);
    if (!buffer.valid()) {
        report("malloc");
        return false;
    }
    // The bad-block answers are known by now: no query is made again.
    for (uint32_t block = 0; block < g.blocks();) {
        if (interrupted()) return false;
        uint32_t run = 0;
        while (block + run < g.blocks() && run < per_piece &&
               !mtd_block_is_bad(dev, uint64_t{block + run} * g.erasesize)) {
            ++run;
        }
        if (run > 0) mtd_read_blocks(dev, block * g.erasesize, run * g.pages_per_block(), buffer.data(), nullptr);
        block += run > 0 ? run : 1;
    }
    return true;
}

Health report_partition(const char* path) {
    InfoEvents events;
    MtdDevice dev(events);
    if (dev.open(path, MTD_READ) != MtdOpen::opened) {
        std::fflush(stdout);
        std::fprintf(stderr, "fail to open %s: error %d\n", path, -1);
        return Health::unopened;
    }
    const char* part = path_base(path);
    const MtdGeometry& g = dev.geometry();
    OffsetList bad;
    if (!bad.reserve(g.blocks()) || !events.worn_list.reserve(2 * g.blocks()) ||
        !events.uncorrectable_at.reserve(g.size / g.writesize)) {
        report("malloc");
        return Health::attention;
    }
    print_sysfs(dev, part, "name");
    fact(part, "size", g.size);
    fact(part, "erasesize", g.erasesize);
    fact(part, "writesize", g.writesize);
    fact(part, "oobsize", g.oobsize);
    // A block whose query failed is neither listed as bad nor read: its
    // state is unknown, which the status tells.
    for (uint32_t b = 0; b < g.blocks(); ++b) {
        const uint32_t failures = dev.query_failures();
        if (mtd_block_is_bad(dev, uint64_t{b} * g.erasesize) && dev.query_failures() == failures) {
            bad.push(b * g.erasesize);
        }
    }
    print_list(part, "bad-blocks", "bad-block", bad);
    print_sysfs(dev, part, "ecc_strength");
    print_sysfs(dev, part, "ecc_step_size");
    print_sysfs(dev, part, "bitflip_threshold");
    uint32_t corrected = 0, failed = 0;
    if (mtd_ecc_counters(dev, &corrected, &failed)) {
        fact(part, "ecc-corrected", corrected);
        fact(part, "ecc-failed", failed);
    }
    // The environment is read under libubootenv's lock, as its readers do;
    // when another process keeps it, mtd3's blocks are not read and their
    // counts are left out rather than given as zeros.
    UniqueFd env_lock;
    if (is_env_device(path)) {
        const EnvLock locked = take_env_lock(env_lock, stderr);
        if (locked != EnvLock::taken) return Health::attention;
    }
    const bool scanned = scan(dev);
    const uint32_t to_refresh = events.worn_list.count() / 2;
    fact(part, "blocks-to-refresh", to_refresh);
    for (uint32_t i = 0; i < events.worn_list.count(); i += 2) {
        std::printf("%s refresh 0x%x bitflips %u\n", part, events.worn_list.at(i), events.worn_list.at(i + 1));
    }
    print_list(part, "uncorrectable", "uncorrectable-page", events.uncorrectable_at);
    const uint32_t unreadable = dev.read_counts().unreadable_pages;
    fact(part, "unreadable", unreadable);
    const bool clean = scanned && !events.overflow && to_refresh == 0 &&
                       events.uncorrectable_at.count() == 0 && unreadable == 0 && dev.query_failures() == 0;
    return clean ? Health::clean : Health::attention;
}

CommandStatus status_of(Health worst) {
    if (report_interrupted()) return CommandStatus::incomplete;
    if (worst == Health::unopened) return CommandStatus::refused;
    return worst == Health::clean ? CommandStatus::done : CommandStatus::incomplete;
}

}  // namespace

CommandStatus run_info(const char* device_path) { return status_of(report_partition(device_path)); }

CommandStatus run_info_all() {
    Health worst = Health::clean;
    for (int n = 0; n < 10 && !interrupted(); ++n) {
        char path[] = "/dev/mtd0";
        path[8] = static_cast<char>('0' + n);
        const Health h = report_partition(path);
        if (h > worst) worst = h;
    }
    return status_of(worst);
}
