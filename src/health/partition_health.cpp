#include "health/partition_health.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/batch.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/path.h"
#include "common/report.h"
#include "common/unique_fd.h"
#include "console/console.h"
#include "env/env_lock.h"
#include "layout/layout.h"

namespace {

// What the reads found, kept in the record instead of printed as they come;
// errors go to standard error, as they are met.
class HealthEvents final : public MtdEvents {
   public:
    explicit HealthEvents(PartitionHealth& h) : h_(h) {}

    int last_errno = 0;

    void opening(const char*) override {}
    void busy(const char* path) override { std::fprintf(stderr, "%s is busy\n", path); }
    void unusable_geometry(const char* path, const char* problem) override {
        last_errno = 0;
        std::fprintf(stderr, "%s: unusable geometry: %s\n", path, problem);
    }
    void system_error(const char* label, int err) override {
        last_errno = err;
        errno = err;
        report(label);
    }
    void query_failed(uint32_t block) override {
        std::fflush(stdout);
        std::fprintf(stderr, "bad-block query failed at 0x%x\n", block);
    }
    void uncorrectable(uint32_t page) override { h_.lists_full |= !h_.uncorrectable.push(page); }
    void worn(uint32_t corrected, uint32_t offset) override {
        h_.lists_full |= !h_.worn.push(offset) || !h_.worn.push(corrected);
    }

   private:
    PartitionHealth& h_;
};

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void read_fact(const MtdDevice& dev, const char* attribute, SysfsFact& fact) {
    fact.known = dev.sysfs_attribute(attribute, fact.text, sizeof fact.text);
}

// Asks about every block once; the answers stay with the device, so the scan
// asks no more. A block whose query failed is neither bad nor read.
uint32_t query_blocks(MtdDevice& dev, PartitionHealth& h) {
    const MtdGeometry& g = dev.geometry();
    uint32_t good = 0;
    h.query_failures = 0;
    for (uint32_t b = 0; b < g.blocks(); ++b) {
        switch (dev.block_state(b * g.erasesize)) {
            case BlockState::good:
                ++good;
                break;
            case BlockState::bad:
                h.bad.push(b * g.erasesize);
                break;
            case BlockState::unknown:
                ++h.query_failures;
                break;
        }
    }
    return good;
}

enum class [[nodiscard]] Scan{finished, interrupted};

// Reads every good block, the consecutive ones of up to a batch with one
// request, data only: the ECC checks every page all the same. `seen` gets
// what the reads saw.
Scan scan(MtdDevice& dev, HeapBuffer& buffer, uint32_t per_piece, BlockRead& seen) {
    const MtdGeometry& g = dev.geometry();
    for (uint32_t block = 0; block < g.blocks();) {
        if (interrupted()) return Scan::interrupted;
        uint32_t run = 0;
        while (block + run < g.blocks() && run < per_piece &&
               !dev.block_is_bad((block + run) * g.erasesize)) {
            ++run;
        }
        if (run > 0)
            seen.add(dev.read_blocks(block * g.erasesize, run * g.pages_per_block(), buffer.data(),
                                     nullptr));
        block += run > 0 ? run : 1;
    }
    return Scan::finished;
}

}  // namespace

Outcome check_partition(const char* path, PartitionHealth& h) {
    const double start = now();
    std::snprintf(h.part, sizeof h.part, "%s", path_base(path));
    h.name.known = MtdDevice::sysfs_attribute_of(path, "name", h.name.text, sizeof h.name.text);
    HealthEvents events(h);
    MtdDevice dev(events);
    const MtdOpen opened = dev.open(path, MTD_READ, PAGED_REGION_SIZE);
    if (opened != MtdOpen::opened) {
        h.availability = opened == MtdOpen::busy ? Availability::busy : Availability::unopened;
        h.open_errno = events.last_errno;
        std::fflush(stdout);
        std::fprintf(stderr, "fail to open %s: error %d\n", path, -1);
        return Outcome::done;
    }
    const MtdGeometry& g = dev.geometry();
    h.geometry = g;
    // The environment is read under libubootenv's lock, as its own readers
    // read it; while another process keeps the lock past the wait, mtd3 is
    // not read and counts as busy (its busy line on standard error).
    UniqueFd env_lock;
    if (is_env_device(path) && take_env_lock(env_lock, stderr) != EnvLock::taken) {
        h.availability = Availability::busy;
        h.seconds = now() - start;
        return Outcome::done;
    }
    const uint32_t per_piece = batch_blocks(g.erasesize);
    HeapBuffer buffer(size_t{per_piece} * g.erasesize);
    if (!buffer.valid() || !h.bad.reserve(g.blocks()) || !h.worn.reserve(2 * g.blocks()) ||
        !h.uncorrectable.reserve(g.size / g.writesize)) {
        report("malloc");
        return Outcome::failed;
    }
    const uint32_t good = query_blocks(dev, h);
    read_fact(dev, "ecc_strength", h.ecc_strength);
    read_fact(dev, "ecc_step_size", h.ecc_step_size);
    read_fact(dev, "bitflip_threshold", h.bitflip_threshold);
    if (good == 0) {
        h.availability =
            h.query_failures == 0 ? Availability::all_bad : Availability::queries_failed;
    } else {
        h.availability = Availability::scanned;
        h.read_any = true;
        BlockRead seen;
        const bool finished = scan(dev, buffer, per_piece, seen) == Scan::finished;
        h.whole = finished && h.query_failures == 0;
        h.unreadable = seen.unreadable_pages;
        h.max_bitflips = seen.max_bitflips;
        h.max_bitflips_known = !seen.max_bitflips_unknown;
        // Pages whose ECC failed would have passed for clean ones: none of
        // the scan's counts is measured.
        if (seen.ecc_unknown) {
            h.availability = Availability::ecc_unknown;
            h.read_any = h.whole = false;
        }
    }
    // After the scan, so that they count its reads as the scan's own counts do.
    h.ecc_counters_known = dev.ecc_counters(&h.ecc_corrected, &h.ecc_failed);
    h.seconds = now() - start;
    return Outcome::done;
}
