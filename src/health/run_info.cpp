// The health report: one fact a line, "<partition> <key> <value>", the form
// of a dump's MANIFEST, so that scripts can grep and diff it. Everything else
// (errors, a busy device) goes to standard error.

#include <cstdio>
#include <cstring>

#include "common/interrupt.h"
#include "common/report.h"
#include "health/commands.h"
#include "health/partition_health.h"
#include "layout/layout.h"

namespace {

enum class Health { clean, attention, unopened };

void print_sysfs(const char* part, const char* key, const SysfsFact& f) {
    if (f.known) std::printf("%s %s %s\n", part, key, f.text);
}

void fact(const char* part, const char* key, uint32_t value) {
    std::printf("%s %s %u\n", part, key, value);
}

void print_list(const char* part, const char* key, const OffsetList& list) {
    for (uint32_t i = 0; i < list.count(); ++i) std::printf("%s %s 0x%x\n", part, key, list.at(i));
}

// Why a partition has no scan to report, or null when it has one.
const char* unavailable_reason(const PartitionHealth& h) {
    switch (h.availability) {
        case Availability::scanned:
            return nullptr;
        case Availability::busy:
            return "busy";
        case Availability::unopened:
            return h.open_errno != 0 ? std::strerror(h.open_errno) : "unusable geometry";
        case Availability::all_bad:
            return "all blocks bad";
        case Availability::queries_failed:
            return "bad-block queries failed";
        case Availability::ecc_unknown:
            return "ECC counters unreadable";
    }
    return nullptr;
}

// A count is printed only where it was measured: the bad blocks when every
// query answered, the scan's counts when a block was read.
void print_partition(const PartitionHealth& h) {
    const char* part = h.part;
    print_sysfs(part, "name", h.name);
    if (h.opened()) {
        const MtdGeometry& g = h.geometry;
        fact(part, "size", g.size);
        fact(part, "erasesize", g.erasesize);
        fact(part, "writesize", g.writesize);
        fact(part, "oobsize", g.oobsize);
        if (h.query_failures == 0) fact(part, "bad-blocks", h.bad.count());
        print_list(part, "bad-block", h.bad);
        print_sysfs(part, "ecc_strength", h.ecc_strength);
        print_sysfs(part, "ecc_step_size", h.ecc_step_size);
        print_sysfs(part, "bitflip_threshold", h.bitflip_threshold);
        if (h.ecc_counters_known) {
            fact(part, "ecc-corrected", h.ecc_corrected);
            fact(part, "ecc-failed", h.ecc_failed);
        }
    }
    if (const char* why = unavailable_reason(h)) {
        std::printf("%s unavailable %s\n", part, why);
        return;
    }
    fact(part, "blocks-to-refresh", h.worn.count() / 2);
    for (uint32_t i = 0; i < h.worn.count(); i += 2) {
        std::printf("%s refresh 0x%x bitflips %u\n", part, h.worn.at(i), h.worn.at(i + 1));
    }
    fact(part, "uncorrectable", h.uncorrectable.count());
    print_list(part, "uncorrectable-page", h.uncorrectable);
    fact(part, "unreadable", h.unreadable);
}

Health report_partition(const char* path) {
    PartitionHealth h;
    if (check_partition(path, h) == Outcome::failed) return Health::attention;
    print_partition(h);
    if (!h.opened()) return Health::unopened;
    return h.clean() ? Health::clean : Health::attention;
}

// The report is data for scripts: one that did not reach standard output (a
// full disk, a closed descriptor, a reader gone) is no success.
Outcome report_delivered() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return Outcome::done;
    report("standard output");
    return Outcome::failed;
}

CommandStatus status_of(Health worst) {
    const bool stopped = report_interrupted();
    if (report_delivered() == Outcome::failed && worst != Health::unopened)
        return CommandStatus::incomplete;
    if (stopped) return CommandStatus::incomplete;
    if (worst == Health::unopened) return CommandStatus::refused;
    return worst == Health::clean ? CommandStatus::done : CommandStatus::incomplete;
}

}  // namespace

CommandStatus run_info(const char* device_path) {
    return status_of(report_partition(device_path));
}

// A partition that can't be opened is one fact among the others here: the
// report of all of them was made, so the status is 1, not a refusal.
CommandStatus run_info_all() {
    Health worst = Health::clean;
    for (int n = 0; n < PARTITION_COUNT && !interrupted(); ++n) {
        Health h = report_partition(kLayout[n].device);
        if (h == Health::unopened) h = Health::attention;
        if (h > worst) worst = h;
    }
    return status_of(worst);
}
