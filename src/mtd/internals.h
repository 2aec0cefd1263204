/*
 * Lends out references to a device's private fields, so a write through one changes the device
 * itself and passes none of the checks that open() makes.
 */
#pragma once

// The device's own bookkeeping, for the files of this folder only.

#include "mtd/mtd.h"

struct MtdInternals {
    static UniqueFd& fd(MtdDevice& d) { return d.fd_; }
    static char* path(MtdDevice& d) { return d.path_; }
    // path() is a bare pointer that carries no length; this is the room behind it, 64 bytes
    // including the terminator.
    static constexpr size_t path_size() { return MtdDevice::kPathSize; }
    static MtdGeometry& geometry(MtdDevice& d) { return d.geo_; }
    static HeapBuffer& answers(MtdDevice& d) { return d.answers_; }
    static uint32_t& query_failures(MtdDevice& d) { return d.query_failures_; }
    static bool& memread_unknown(MtdDevice& d) { return d.memread_unknown_; }
    static bool& memwrite_unknown(MtdDevice& d) { return d.memwrite_unknown_; }
    static uint32_t& threshold(MtdDevice& d) { return d.threshold_; }
    static MtdReadCounts& counts(MtdDevice& d) { return d.counts_; }
};
