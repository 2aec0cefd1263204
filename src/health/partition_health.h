#pragma once

// What one scan of a partition found, kept as a record so that the health
// report (info) and the metrics exposition tell the same facts from one
// scan. A fact that was not measured is marked so, never set to zero.

#include <cstdint>

#include "common/offset_list.h"
#include "common/result.h"
#include "mtd/mtd.h"

enum class Availability {
    scanned,         // opened, and its good blocks read (see `whole`)
    busy,            // a writer holds the device's lock
    unopened,        // missing, MEMGETINFO failed, or an unusable geometry
    all_bad,         // every block is marked bad: nothing to read
    queries_failed,  // no block was known good: every bad-block query that
                     // did not say "bad" failed
    ecc_unknown,     // read without MEMREAD and without the ECC counters: the
                     // ECC's findings are not known
};

// A sysfs fact: its text, when the kernel gives it.
struct SysfsFact {
    bool known = false;
    char text[128] = "";
};

struct PartitionHealth {
    char part[16] = "";  // "mtd4"
    SysfsFact name;      // the kernel's name of the partition
    Availability availability = Availability::unopened;
    int open_errno = 0;  // why it could not be opened; 0: no system error (a geometry it can't use)

    MtdGeometry geometry;  // from here on: only when opened
    OffsetList bad;        // the blocks whose query said "bad"
    uint32_t query_failures = 0;
    SysfsFact ecc_strength, ecc_step_size, bitflip_threshold;

    // The scan, over the blocks known good.
    bool read_any = false;     // a block was read: the counts below are measured
    bool whole = false;        // every block was known and read, and nothing was cut short
    OffsetList worn;           // offset, then bitflips, for each block to refresh
    OffsetList uncorrectable;  // pages whose ECC failed
    bool lists_full = false;   // a list ran out of room: the counts are too low
    uint32_t unreadable = 0;
    uint32_t max_bitflips = 0;
    bool max_bitflips_known = false;

    // The kernel's ECC counters, read after the scan.
    bool ecc_counters_known = false;
    uint32_t ecc_corrected = 0, ecc_failed = 0;

    double seconds = 0;  // open to the last counter

    bool opened() const {
        return availability != Availability::busy && availability != Availability::unopened;
    }
    // Nothing to act on: scanned whole, no block wearing, no page lost.
    bool clean() const {
        return availability == Availability::scanned && whole && !lists_full && worn.count() == 0 &&
               uncorrectable.count() == 0 && unreadable == 0 && query_failures == 0;
    }
};

// Opens `path` read-only with the shared lock, asks about every block, reads
// every good one and fills `out`. Errors go to standard error as they are
// met; failed only when memory ran out (reported).
Outcome check_partition(const char* path, PartitionHealth& out);
