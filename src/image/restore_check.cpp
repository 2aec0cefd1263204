/*
 * Decides whether a dump file may be restored to the open partition, using reads only, so a
 * refusal leaves the flash as it was. load_description gathers MANIFEST and SHA256SUMS once;
 * check_restore then compares sizes, geometry and bad blocks, and check_restore_contents hashes
 * the file. The two checks share a RestoreCheck and must run in that order, since the second
 * relies on the record count, record size and described flag set by the first. The digest left
 * there identifies the checked contents for the writing step.
 */
#include <limits.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "image/boot.h"
#include "image/image.h"
#include "image/restore.h"
#include "mtd/mtd.h"

namespace {

// Reads one of the description files; 1 when loaded, 0 when it isn't there,
// -1 after the line that says why it can't be read.
int load_text(const char* dir, const char* name, HeapBuffer& text) {
    char path[PATH_MAX];
    // snprintf returns the length it needed, so a result equal to the buffer size already means
    // the path was cut.
    if (std::snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path)) {
        std::printf("%s/%s: path too long\n", dir, name);
        return -1;
    }
    const ssize_t n = read_small_file(path, MANIFEST_LIMIT, text);
    if (n >= 0) return 1;
    // Only a missing file counts as absent; a permission or I/O error must not pass for a dump
    // without a description.
    if (n == -1 && errno == ENOENT) return 0;
    std::printf("%s can't be read: %s\n", path, n == -2 ? "too large" : std::strerror(errno));
    return -1;
}

// "none", or the offsets one after another.
void format_blocks(char* out, size_t cap, const uint32_t* blocks, uint32_t count) {
    // used grows by the length wanted, not the length stored, so it can pass cap; the loop
    // condition then stops before cap - used wraps around. Offsets 0x20000 and 0x40000 give
    // "0x20000 0x40000".
    size_t used = static_cast<size_t>(std::snprintf(out, cap, "%s", count ? "" : "none"));
    for (uint32_t i = 0; i < count && used < cap; ++i) {
        used += static_cast<size_t>(
            std::snprintf(out + used, cap - used, "%s0x%x", i ? " " : "", blocks[i]));
    }
}

constexpr uint32_t kMaxBootBlocks = BOOT_REGION_SIZE / 0x4000;  // 16 KiB blocks at the least

// The boot copies sit at fixed offsets, so the records of the boot region
// land where they were only if the same blocks there are bad as at dump time.
int check_boot_region(int fd, const char* file, const ManifestEntry& entry) {
    // Each list has room for 0x80000 / 0x4000 = 32 offsets, and both loops stop at that limit.
    uint32_t now[kMaxBootBlocks], then[kMaxBootBlocks];
    uint32_t now_count = 0, then_count = 0;
    for (uint32_t b = 0; b < BOOT_REGION_SIZE && now_count < kMaxBootBlocks;
         b += mtd_geometry.erasesize) {
        if (mtd_block_is_bad(fd, b) != 0) now[now_count++] = b;
    }
    for (uint32_t i = 0; i < entry.bad.count() && then_count < kMaxBootBlocks; ++i) {
        if (entry.bad.at(i) < BOOT_REGION_SIZE) then[then_count++] = entry.bad.at(i);
    }
    // The comparison goes position by position, so order matters as well as content. Example with
    // 128 KiB blocks: if 0x20000 was bad at dump time, the records after the first block came from
    // 0x40000; were 0x20000 good now, they would land there, one block too low.
    if (now_count == then_count &&
        std::memcmp(now, then, size_t{now_count} * sizeof now[0]) == 0) {
        return 0;
    }
    // Eleven characters per block cover a space, "0x" and eight hex digits.
    char now_text[kMaxBootBlocks * 11 + 8], then_text[kMaxBootBlocks * 11 + 8];
    format_blocks(now_text, sizeof now_text, now, now_count);
    format_blocks(then_text, sizeof then_text, then, then_count);
    std::printf("%s: the bad blocks of the boot region differ from MANIFEST (now %s, at dump time %s)\n",
                file, now_text, then_text);
    return -1;
}

// Geometry comes first because record counts and block offsets only compare between equal layouts.
// The record count also catches a file cut exactly at a record boundary, which the whole-record
// test in check_restore lets through.
int check_against_manifest(const char* file, const ManifestEntry& e, uint32_t records) {
    const MtdGeometry& g = mtd_geometry;
    if (e.size != g.size || e.erasesize != g.erasesize || e.writesize != g.writesize ||
        e.oobsize != g.oobsize) {
        std::printf(
            "%s: MANIFEST gives size %u, erase block %u, page %u, OOB %u; the partition has size "
            "%u, erase block %u, page %u, OOB %u\n",
            file, e.size, e.erasesize, e.writesize, e.oobsize, g.size, g.erasesize, g.writesize,
            g.oobsize);
        return -1;
    }
    if (records != e.records) {
        std::printf("%s holds %u records, MANIFEST gives %u\n", file, records, e.records);
        return -1;
    }
    return 0;
}

// Hashes the whole file, so a changed byte is found before anything is erased.
int hash_file(int input, const char* file, int64_t size, uint8_t digest[SHA256_DIGEST_SIZE]) {
    constexpr size_t kPiece = 256 * 1024;
    HeapBuffer piece(kPiece);
    if (!piece.valid()) {
        std::printf("%s can't be read: %s\n", file, std::strerror(ENOMEM));
        return -1;
    }
    Sha256 hash;
    sha256_init(hash);
    for (int64_t left = size; left > 0;) {
        // The comparison is made in 64 bits before narrowing, so a large remainder isn't
        // truncated. A 600 KiB file is read as 256, 256 and 88 KiB.
        const size_t n = left < static_cast<int64_t>(kPiece) ? static_cast<size_t>(left) : kPiece;
        const int rc = read_exact(input, piece.data(), n);
        if (rc != 0) {
            std::printf("%s can't be read: %s\n", file,
                        rc == -2 ? "it ended before its size" : std::strerror(errno));
            return -1;
        }
        sha256_update(hash, piece.data(), n);
        left -= static_cast<int64_t>(n);
    }
    sha256_final(hash, digest);
    return 0;
}

// A missing SHA256SUMS is treated like one that doesn't list the name: accepted unless `required`.
// A listed digest must match in either case.
int check_checksum(const char* file, const char* name, const DumpDescription& desc,
                   const uint8_t digest[SHA256_DIGEST_SIZE], bool required) {
    uint8_t listed[SHA256_DIGEST_SIZE];
    const int found = desc.has_sums
                          ? find_checksum(reinterpret_cast<const char*>(desc.sums.data()), name, listed)
                          : 0;
    if (found < 0) {
        std::printf("%s: a line is not in the format of sha256sum\n", CHECKSUMS_NAME);
        return -1;
    }
    if (found == 0) {
        if (!required) return 0;
        std::printf("%s is not in %s\n", file, CHECKSUMS_NAME);
        return -1;
    }
    if (std::memcmp(listed, digest, SHA256_DIGEST_SIZE) != 0) {
        std::printf("%s: SHA-256 does not match %s\n", file, CHECKSUMS_NAME);
        return -1;
    }
    return 0;
}

}  // namespace

int load_description(const char* dir, DumpDescription& out) {
    HeapBuffer text;
    const int manifest = load_text(dir, MANIFEST_NAME, text);
    if (manifest < 0) return -1;
    if (manifest > 0) {
        const char* why = nullptr;
        const int line = parse_manifest(reinterpret_cast<const char*>(text.data()), out.manifest, &why);
        if (line != 0) {
            std::printf("%s: line %d: %s\n", MANIFEST_NAME, line, why);
            return -1;
        }
        out.has_manifest = true;
    }
    // The text stays in out.sums because check_checksum searches it again for each file.
    const int sums = load_text(dir, CHECKSUMS_NAME, out.sums);
    if (sums < 0) return -1;
    out.has_sums = sums > 0;
    return 0;
}

int check_restore(int fd, const char* file, const char* name, bool boot,
                  const DumpDescription& desc, RestoreScope scope, RestoreCheck& out) {
    int64_t size = 0;
    const int input_fd = open_image(file, &size);
    if (input_fd == -1) {
        // Only -1 is explained here through errno; other negative results return below without a
        // message from this function.
        if (errno == ENOENT) {
            std::printf("%s is missing\n", file);
        } else {
            std::printf("%s can't be opened: %s\n", file, std::strerror(errno));
        }
    }
    if (input_fd < 0) return -1;
    UniqueFd input(input_fd);
    const uint32_t record = mtd_geometry.writesize + mtd_geometry.oobsize;
    // With 2048-byte pages and 64 OOB bytes a record is 2112 bytes, so a file of 4224 bytes holds
    // two and one of 4300 is refused.
    if (size % record != 0) {
        std::printf("%s: %lld bytes are not a whole number of %u-byte records\n", file,
                    static_cast<long long>(size), record);
        return -1;
    }
    const int64_t records = size / record;
    const int64_t good_pages = good_block_bytes(fd) / mtd_geometry.writesize;
    if (records > good_pages) {
        std::printf("%s holds %lld records, more than the %lld good pages of the partition\n", file,
                    static_cast<long long>(records), static_cast<long long>(good_pages));
        return -1;
    }
    // The narrowing loses nothing: records is at most good_pages, which comes from a partition
    // whose size fits 32 bits.
    out.records = static_cast<uint32_t>(records);
    out.record_size = record;

    const ManifestEntry* entry = desc.has_manifest ? manifest_find(desc.manifest, name) : nullptr;
    // Under RESTORE_ONE an unlisted file goes on with a null entry, as if there were no MANIFEST.
    if (entry == nullptr && desc.has_manifest && scope == RESTORE_ALL) {
        std::printf("%s is not in %s\n", file, MANIFEST_NAME);
        return -1;
    }
    if (entry && check_against_manifest(file, *entry, out.records) < 0) return -1;
    if (boot) {
        if (entry && check_boot_region(fd, file, *entry) < 0) return -1;
        // Without an entry nothing tells which blocks the dump skipped, so the file has to fill
        // the good pages exactly; a lower count would be accepted for other partitions.
        if (!entry && records != good_pages) {
            std::printf("%s holds %lld records, but the boot partition has %lld good pages\n", file,
                        static_cast<long long>(records), static_cast<long long>(good_pages));
            return -1;
        }
    }
    out.described = entry != nullptr;
    return 0;
}

int check_restore_contents(const char* file, const char* name, const DumpDescription& desc,
                           RestoreCheck& check) {
    int64_t size = 0;
    const int input_fd = open_image(file, &size);
    if (input_fd == -1) std::printf("%s can't be opened: %s\n", file, std::strerror(errno));
    if (input_fd < 0) return -1;
    UniqueFd input(input_fd);
    // The file is opened by name a second time, so its size is compared again with what
    // check_restore accepted. Widening to 64 bits first keeps the product from overflowing.
    if (size != int64_t{check.records} * check.record_size) {
        std::printf("%s changed after it was checked\n", file);
        return -1;
    }
    if (hash_file(input.get(), file, size, check.digest) < 0) return -1;
    // A file the manifest describes must have its checksum too.
    return check_checksum(file, name, desc, check.digest, check.described);
}
