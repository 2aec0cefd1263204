#pragma once

#include <cstdint>

#include "backup/manifest.h"
#include "common/file_io.h"
#include "common/fingerprint.h"
#include "common/heap_buffer.h"
#include "common/result.h"
#include "common/sha256.h"
#include "compare/compare_source.h"
#include "console/console.h"
#include "engine/program.h"

// What a dump's directory says about its files: MANIFEST and SHA256SUMS, each
// when it is there.
struct DumpDescription {
    bool has_manifest = false;
    Manifest manifest;
    bool has_sums = false;
    HeapBuffer sums;  // SHA256SUMS's text, NUL-terminated
};

// Loads MANIFEST and SHA256SUMS from `dir` (a missing file is simply absent).
// Refused after one line saying why one of them can't be used (unreadable, not
// a regular file, or a MANIFEST line that isn't one of the format's).
Check load_description(const char* dir, DumpDescription& out);

// How a file is held against its dump's description.
enum RestoreScope {
    RESTORE_ONE,  // restore mtdx <file>: any dump-format file; the description applies when it
                  // lists the file
    RESTORE_ALL,  // restore: the ten files of one dump; a MANIFEST must list each
};

// One partition's restore from its check to its write: the device stays open
// and locked, and the file open, from the first check to the last block
// written, so that neither can change hands in between.
struct RestoreJob {
    // Its console and progress line, the device's events going there.
    Console console;
    MtdDevice dev{console};
    InputFile input;
    const char* file = nullptr;  // as named on the command line or in the dump
    const char* name = nullptr;  // its name in the description (its last path component)
    bool boot = false;           // the partition holds the boot copies
    uint32_t records = 0;
    bool described = false;                   // MANIFEST lists the file
    uint8_t digest[SHA256_DIGEST_SIZE] = {};  // of the file as it was checked
    // Taken in the same pass as the digest: a fingerprint of each block's
    // worth of records (the pieces the write takes), held against each
    // piece as it is read again to be written, so that a file changed after
    // its check is caught before the changed piece reaches the flash,
    // without a second SHA-256 of the whole file.
    FingerprintKey key{};
    HeapBuffer fingerprints;  // uint64_t each
    // check_restore refused the file for what the flash is now, not for
    // what the file is: a block gone bad since the dump (more records than
    // good pages, other bad blocks in the boot region) or a bad-block query
    // that failed. To a verify that is a difference, not a refused input.
    bool flash_differs = false;
};

// Opens the job's file and checks what can be known from its size and its
// partition (open in `job.dev`) before anything is erased: a regular file of
// whole records that fit the good pages; its geometry and record count as
// MANIFEST gives them; for the boot partition the bad blocks of the boot
// region as they were at dump time, or, without a manifest, as many records
// as the partition has good pages. Refused after the one line that says why.
// `job.flash_differs` tells a refusal that comes from the flash alone (the
// records that fit it are then counted in `job.records`, so the contents can
// still be checked).
Check check_restore(RestoreJob& job, const DumpDescription& desc, RestoreScope scope);

// Then its contents, read whole: its SHA-256 as SHA256SUMS gives it (a file
// MANIFEST describes must be listed there), and the fingerprint of each
// block's worth of records. Kept apart so that a dump already refused for
// its sizes isn't read through first.
Check check_restore_contents(RestoreJob& job, const DumpDescription& desc);

// False after "<file> changed after it was checked" when the open file's size
// is no longer the one checked.
bool file_unchanged(RestoreJob& job);

// Erases and programs the partition from the checked file: its records into
// the good pages in order, each block read first and left alone when it
// already holds its records (read clean), else erased just before it is
// programmed and read back after (data exactly, OOB as written), a failing
// block retired and its records replayed into the next good block, the good
// blocks after the last record erased unless they are already. A record
// whose data and OOB are all 0xFF stays erased. `failed` (reported) also
// when the file is no longer what was checked: each block's records are
// held against their fingerprint before they are written, so nothing of a
// changed piece reaches the flash. `tally` counts the blocks.
Outcome restore_partition(RestoreJob& job, BlockTally* tally);

// Compares the partition with what restore_partition would make of the
// checked file, reading only: record by record, data in full, OOB in the
// user's bytes (see engine/compare.h). Blocks that differ go to `lines`.
// `failed` (reported) when the file can't be read or is no longer what was
// checked.
Outcome verify_partition(RestoreJob& job, DifferLines& lines);
