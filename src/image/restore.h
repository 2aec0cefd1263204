#pragma once

#include <cstdint>

#include "common/heap_buffer.h"
#include "common/sha256.h"
#include "image/manifest.h"

// What a dump's directory says about its files: MANIFEST and SHA256SUMS, each
// when it is there.
struct DumpDescription {
    bool has_manifest = false;
    Manifest manifest;
    bool has_sums = false;
    HeapBuffer sums;  // SHA256SUMS's text, NUL-terminated
};

// Loads MANIFEST and SHA256SUMS from `dir` (a missing file is simply absent).
// Returns 0, or -1 after one line saying why one of them can't be used
// (unreadable, or a MANIFEST line that isn't one of the format's).
int load_description(const char* dir, DumpDescription& out);

// What the checks found out about a dump file, for the writing.
struct RestoreCheck {
    uint32_t records = 0;
    bool described = false;                   // MANIFEST lists the file
    uint32_t record_size = 0;                 // writesize + oobsize of its partition
    uint8_t digest[SHA256_DIGEST_SIZE] = {};  // of the file as it was checked
};

// How a file is held against its dump's description.
enum RestoreScope {
    RESTORE_ONE,  // restore mtdx <file>: any dump-format file; the description applies when it lists the file
    RESTORE_ALL,  // restore: the ten files of one dump; a MANIFEST must list each
};

// What can be known about `file` from its size and its partition before the
// open partition (whose geometry is mtd_geometry) is erased: a regular file
// of whole records that fit the good pages; its geometry and record count as
// MANIFEST gives them; for the boot partition (`boot`) the bad blocks of the
// boot region as they were at dump time, or, without a manifest, as many
// records as the partition has good pages. `name` is the file's name in the
// description (its last path component). Returns 0, or -1 after the one line
// that says why it is refused.
int check_restore(int fd, const char* file, const char* name, bool boot,
                  const DumpDescription& desc, RestoreScope scope, RestoreCheck& out);

// Then its contents, read whole: its SHA-256 as SHA256SUMS gives it (a file
// MANIFEST describes must be listed there). Kept apart so that a dump already
// refused for its sizes isn't read through first. Returns 0, or -1 after the
// one line of the refusal.
int check_restore_contents(const char* file, const char* name, const DumpDescription& desc,
                           RestoreCheck& check);

// Erases and programs the open partition from the checked file: its records
// into the good pages in order, each block erased just before it is
// programmed and read back after (data exactly, OOB as written), a failing
// block retired and its records replayed into the next good block, the good
// blocks after the last record erased. A record whose data and OOB are all
// 0xFF stays erased. Returns 0 when every record is on flash and matched;
// -1 (reported) otherwise, also when the file is no longer what was checked.
int restore_partition(int fd, const char* file, const RestoreCheck& check);
