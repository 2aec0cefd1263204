/*
 * Looks up rows of the fixed table kLayout by exact string match; the pointers returned lead into
 * that table, so callers never free them, and an unknown device is of no kind.
 */
#include "layout/layout.h"

#include <cstring>

const LayoutPartition* partition_by_word(const char* word) {
    for (const LayoutPartition& p : kLayout) {
        if (std::strcmp(word, p.word) == 0) return &p;
    }
    return nullptr;
}

const LayoutPartition* partition_by_device(const char* device) {
    for (const LayoutPartition& p : kLayout) {
        if (std::strcmp(device, p.device) == 0) return &p;
    }
    return nullptr;
}

bool is_device_of_kind(const char* device, PartitionKind kind) {
    const LayoutPartition* p = partition_by_device(device);
    return p != nullptr && p->kind == kind;
}
