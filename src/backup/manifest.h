#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/offset_list.h"
#include "common/sha256.h"
#include "layout/layout.h"

// The dump's own description of what it saved, written beside the ten files
// as MANIFEST (plain text, one line per fact, each line led by its partition
// so that grep and diff show whole facts) and SHA256SUMS (sha256sum -c, see
// checksums.h).
//
//   # nandtool dump manifest ...
//   format 1
//
//   mtd4 device /dev/mtd4
//   mtd4 file kernel_0.mem
//   mtd4 size 2097152
//   mtd4 erasesize 131072
//   mtd4 writesize 2048
//   mtd4 oobsize 64
//   mtd4 records 960
//   mtd4 bad-blocks 0x40000 0x100000      ("none" when there are none)
//   mtd4 unreadable-pages 0
//   mtd4 uncorrectable-pages 0
//   mtd4 corrected-bitflips 0
//
// Sizes and counts are decimal, offsets hexadecimal from the partition's start.
constexpr const char* MANIFEST_NAME = "MANIFEST";
constexpr size_t MANIFEST_NAME_SIZE = 32;
// Larger than any manifest of ten partitions with every block bad needs to be
// is not a manifest.
constexpr size_t MANIFEST_LIMIT = 16u << 20;

struct ManifestEntry {
    bool present = false;
    char device[MANIFEST_NAME_SIZE] = {};
    char file[MANIFEST_NAME_SIZE] = {};
    uint32_t size = 0;
    uint32_t erasesize = 0;
    uint32_t writesize = 0;
    uint32_t oobsize = 0;
    uint32_t records = 0;
    uint32_t unreadable = 0;
    uint32_t uncorrectable = 0;
    uint32_t bitflips = 0;
    OffsetList bad;  // offsets of the bad blocks at dump time, in flash order
};

// Indexed by partition number: the entry of mtdN is entries[N].
struct Manifest {
    ManifestEntry entries[PARTITION_COUNT];
};

// The header, then the lines of one partition (mtdN for entries[N]).
void write_manifest_header(FILE* out);
void write_manifest_entry(FILE* out, int mtd, const ManifestEntry& entry);

enum class [[nodiscard]] ManifestParse{
    parsed,
    refused,  // `ManifestRefusal` tells where and why; nothing reported
};

// Where a text was refused: the number of the first line at fault (one past
// the last for what only the whole text shows), and a short reason.
struct ManifestRefusal {
    int line = 0;
    const char* why = nullptr;
};

// Parses MANIFEST's text (NUL-terminated).
ManifestParse parse_manifest(const char* text, Manifest& out, ManifestRefusal& refusal);

// The entry whose file name is `file`, or nullptr.
const ManifestEntry* manifest_find(const Manifest& m, const char* file);
