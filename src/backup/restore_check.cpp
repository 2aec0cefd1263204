/*
 * Decides whether a dump file may go onto its partition, or be compared with it, before a block is
 * erased. load_description turns the dump's own texts into a DumpDescription, and check_restore
 * weighs the file's size and the partition's geometry and bad blocks against it.
 * check_restore_contents then reads the file through once and looks up its SHA-256. It must come
 * second, because it relies on the open input, the record count and the `described` flag that
 * check_restore leaves in the job. The key and fingerprints it stores there are what the later
 * write holds each piece against.
 */
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backup/checksums.h"
#include "backup/restore.h"
#include "boot/boot.h"
#include "common/digest.h"
#include "common/file_io.h"
#include "engine/good_blocks.h"

namespace {

// `absent` is kept apart from `refused` because a dump without one of these files can still be
// used, while one that is there but unusable stops the command.
enum class Loaded { yes, absent, refused };

// Reads one of the description files, or says in one line why it can't be.
Loaded load_text(const char* dir, const char* name, HeapBuffer& text) {
    char path[PATH_MAX];
    // snprintf returns the length it wanted, so a result equal to the buffer size already means
    // the path was cut: the terminator needs the last byte.
    if (std::snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path)) {
        std::printf("%s/%s: path too long\n", dir, name);
        return Loaded::refused;
    }
    const SmallFile got = read_small_file(path, MANIFEST_LIMIT, text);
    switch (got) {
        case SmallFile::ok:
            return Loaded::yes;
        case SmallFile::missing:
            return Loaded::absent;
        case SmallFile::not_regular:
            std::printf("%s is not a regular file\n", name);
            break;
        case SmallFile::too_large:
        case SmallFile::failed: {
            // Only `failed` has an errno to explain it; the size limit is this program's own. The
            // text is fetched before printf runs, which may change errno.
            const char* why = got == SmallFile::too_large ? "too large" : std::strerror(errno);
            std::printf("%s can't be read: %s\n", path, why);
            break;
        }
    }
    return Loaded::refused;
}

// "none", or the offsets one after another.
void format_blocks(char* out, size_t cap, const uint32_t* blocks, uint32_t count) {
    size_t used = static_cast<size_t>(std::snprintf(out, cap, "%s", count ? "" : "none"));
    // `used` adds up the lengths snprintf wanted, so it can pass `cap` when the text is cut. The
    // loop must stop there, or `cap - used` would wrap round to a huge size.
    for (uint32_t i = 0; i < count && used < cap; ++i) {
        used += static_cast<size_t>(
            std::snprintf(out + used, cap - used, "%s0x%x", i ? " " : "", blocks[i]));
    }
}

constexpr uint32_t kMaxBootBlocks = BOOT_REGION_SIZE / 0x4000;  // 16 KiB blocks at the least

// The boot copies sit at fixed offsets, so the records of the boot region
// land where they were only if the same blocks there are bad as at dump time.
Check check_boot_region(MtdDevice& dev, const char* file, const ManifestEntry& entry) {
    // Left uninitialised: only the first `now_count` and `then_count` entries hold anything, and
    // both loops stop at the arrays' capacity.
    uint32_t now[kMaxBootBlocks], then[kMaxBootBlocks];
    uint32_t now_count = 0, then_count = 0;
    const MtdGeometry& g = dev.geometry();
    // Only blocks of the partition: a partition smaller than the region has
    // nothing past its end to ask about.
    for (uint32_t b = 0; b < BOOT_REGION_SIZE && b < g.size && now_count < kMaxBootBlocks;
         b += g.erasesize) {
        if (dev.block_is_bad(b)) now[now_count++] = b;
    }
    for (uint32_t i = 0; i < entry.bad.count() && then_count < kMaxBootBlocks; ++i) {
        if (entry.bad.at(i) < BOOT_REGION_SIZE) then[then_count++] = entry.bad.at(i);
    }
    // The counts are compared first, so memcmp stays within the filled entries. It compares
    // position by position, which needs both lists in the same order: `now` is gathered ascending,
    // and the manifest lists its blocks in flash order.
    if (now_count == then_count && std::memcmp(now, then, size_t{now_count} * sizeof now[0]) == 0) {
        return Check::passed;
    }
    // An offset takes at most 11 characters: a space, "0x" and eight hex digits. The 8 left over
    // hold the terminator, or "none" with it.
    char now_text[kMaxBootBlocks * 11 + 8], then_text[kMaxBootBlocks * 11 + 8];
    format_blocks(now_text, sizeof now_text, now, now_count);
    format_blocks(then_text, sizeof then_text, then, then_count);
    std::printf(
        "%s: the bad blocks of the boot region differ from MANIFEST (now %s, at dump time %s)\n",
        file, now_text, then_text);
    return Check::refused;
}

// The record count must match exactly, not merely fit: a file cut off at a record boundary still
// consists of whole records, and it is this count that gives it away.
Check check_against_manifest(const char* file, const ManifestEntry& e, const MtdGeometry& g,
                             uint32_t records) {
    if (e.size != g.size || e.erasesize != g.erasesize || e.writesize != g.writesize ||
        e.oobsize != g.oobsize) {
        std::printf(
            "%s: MANIFEST gives size %u, erase block %u, page %u, OOB %u; the partition has size "
            "%u, erase block %u, page %u, OOB %u\n",
            file, e.size, e.erasesize, e.writesize, e.oobsize, g.size, g.erasesize, g.writesize,
            g.oobsize);
        return Check::refused;
    }
    if (records != e.records) {
        std::printf("%s holds %u records, MANIFEST gives %u\n", file, records, e.records);
        return Check::refused;
    }
    return Check::passed;
}

// Hashes the whole file, so a changed byte is found before anything is
// erased, and fingerprints it piece by piece as the write will read it.
ReadExact hash_records(RestoreJob& job) {
    const MtdGeometry& g = job.dev.geometry();
    const uint32_t per_piece = g.pages_per_block();
    const size_t piece_bytes = size_t{per_piece} * (g.writesize + g.oobsize);
    // Rounded up, so a last partial block gets its own fingerprint: with 64 pages per block, 130
    // records make pieces of 64, 64 and 2.
    const uint32_t pieces = (job.records + per_piece - 1) / per_piece;
    HeapBuffer piece(piece_bytes);
    // Kept in the job, since RecordSource looks each fingerprint up by piece index during the
    // write; `piece` serves this pass alone.
    job.fingerprints = HeapBuffer(size_t{pieces} * sizeof(uint64_t));
    if (!piece.valid() || !job.fingerprints.valid()) {
        // hash_file words a failure from errno, so a failed allocation has to set it here.
        errno = ENOMEM;
        return ReadExact::failed;
    }
    if (::lseek(job.input.fd.get(), 0, SEEK_SET) != 0) return ReadExact::failed;
    // Stored in the job because the write must compute its fingerprints with this same key; under
    // another, unchanged pieces would not match.
    job.key = fingerprint_key();
    Sha256 hash;
    sha256_init(hash);
    for (uint32_t i = 0, left = job.records; i < pieces; ++i) {
        const uint32_t n = left < per_piece ? left : per_piece;
        const size_t bytes = size_t{n} * (g.writesize + g.oobsize);
        const ReadExact rc = read_exact(job.input.fd.get(), piece.data(), bytes);
        if (rc != ReadExact::ok) return rc;
        sha256_update(hash, piece.data(), bytes);
        const uint64_t f = fingerprint(job.key, piece.data(), bytes);
        std::memcpy(job.fingerprints.data() + size_t{i} * sizeof f, &f, sizeof f);
        left -= n;
    }
    sha256_final(hash, job.digest);
    return ReadExact::ok;
}

Check hash_file(RestoreJob& job) {
    const ReadExact rc = hash_records(job);
    if (rc == ReadExact::ok) return Check::passed;
    std::printf("%s can't be read: %s\n", job.file,
                rc == ReadExact::short_file ? "it ended before its size" : std::strerror(errno));
    return Check::refused;
}

// A name in the list is compared whether or not it is `required`; that flag only decides what a
// missing entry means. Without SHA256SUMS the name counts as not listed, so a file MANIFEST
// describes is refused and an undescribed one passes. A malformed list refuses either way.
Check check_checksum(const char* file, const char* name, const DumpDescription& desc,
                     const uint8_t digest[SHA256_DIGEST_SIZE], bool required) {
    uint8_t listed[SHA256_DIGEST_SIZE];
    const ChecksumLookup found =
        desc.has_sums ? find_checksum(reinterpret_cast<const char*>(desc.sums.data()), name, listed)
                      : ChecksumLookup::not_listed;
    if (found == ChecksumLookup::malformed) {
        std::printf("%s: a line is not in the format of sha256sum\n", CHECKSUMS_NAME);
        return Check::refused;
    }
    if (found == ChecksumLookup::not_listed) {
        if (!required) return Check::passed;
        std::printf("%s is not in %s\n", file, CHECKSUMS_NAME);
        return Check::refused;
    }
    if (std::memcmp(listed, digest, SHA256_DIGEST_SIZE) != 0) {
        std::printf("%s: SHA-256 does not match %s\n", file, CHECKSUMS_NAME);
        return Check::refused;
    }
    return Check::passed;
}

}  // namespace

Check load_description(const char* dir, DumpDescription& out) {
    // The text can go when this returns: manifest entries hold their names in arrays of their own.
    // SHA256SUMS is instead loaded straight into `out`, as it is searched later.
    HeapBuffer text;
    const Loaded manifest = load_text(dir, MANIFEST_NAME, text);
    if (manifest == Loaded::refused) return Check::refused;
    if (manifest == Loaded::yes) {
        ManifestRefusal refusal;
        if (parse_manifest(reinterpret_cast<const char*>(text.data()), out.manifest, refusal) ==
            ManifestParse::refused) {
            std::printf("%s: line %d: %s\n", MANIFEST_NAME, refusal.line, refusal.why);
            return Check::refused;
        }
        out.has_manifest = true;
    }
    const Loaded sums = load_text(dir, CHECKSUMS_NAME, out.sums);
    if (sums == Loaded::refused) return Check::refused;
    out.has_sums = sums == Loaded::yes;
    return Check::passed;
}

// A fault of the file returns at once, while one of the flash only clears `flash_ok`, so that the
// remaining checks can still find the file itself at fault. `flash_differs` is set at the very
// end, so an early return leaves it as it was, false in a fresh job.
Check check_restore(RestoreJob& job, const DumpDescription& desc, RestoreScope scope) {
    const char* file = job.file;
    if (job.boot && !boot_region_fits(job.dev)) return Check::refused;
    job.input = open_input(file);
    if (job.input.status == InputStatus::open_failed) {
        if (errno == ENOENT) {
            std::printf("%s is missing\n", file);
        } else {
            std::printf("%s can't be opened: %s\n", file, std::strerror(errno));
        }
    }
    if (job.input.status != InputStatus::opened) return Check::refused;
    const MtdGeometry& g = job.dev.geometry();
    const int64_t size = job.input.size;
    // A page and its OOB bytes together: 2048 + 64 gives 2112, so 960 records take 2027520 bytes.
    const uint32_t record = g.writesize + g.oobsize;
    if (size % record != 0) {
        std::printf("%s: %lld bytes are not a whole number of %u-byte records\n", file,
                    static_cast<long long>(size), record);
        return Check::refused;
    }
    const int64_t records = size / record;
    // Must come before queries_answered is read below, since counting the good blocks is what asks
    // about them.
    const int64_t good_pages = good_block_bytes(job.dev) / g.writesize;
    // The block whose query failed has said so; the count of good pages would
    // only mislead. Both are the flash's doing (blocks gone bad): the file is
    // checked on. More records than the partition has pages at all is the
    // file's.
    bool flash_ok = job.dev.queries_answered();
    if (flash_ok && records > good_pages) {
        std::printf("%s holds %lld records, more than the %lld good pages of the partition\n", file,
                    static_cast<long long>(records), static_cast<long long>(good_pages));
        // For example, 2 MiB of 2048-byte pages is 1024 pages, 960 of them good with one 128 KiB
        // block bad. 1000 records could have fitted before that block failed; 1100 never could.
        if (records > g.size / g.writesize) return Check::refused;
        flash_ok = false;
    }
    if (records > g.size / g.writesize) return Check::refused;  // the failed query has said why
    // The count is now at most the partition's pages, so it fits 32 bits.
    job.records = static_cast<uint32_t>(records);

    const ManifestEntry* entry =
        desc.has_manifest ? manifest_find(desc.manifest, job.name) : nullptr;
    // A single file may be unknown to the manifest beside it and is then checked without an entry.
    if (entry == nullptr && desc.has_manifest && scope == RESTORE_ALL) {
        std::printf("%s is not in %s\n", file, MANIFEST_NAME);
        return Check::refused;
    }
    if (entry && check_against_manifest(file, *entry, g, job.records) == Check::refused)
        return Check::refused;
    // Written back, a damaged page would get fresh ECC bytes and read as good:
    // the damage would become invisible.
    if (entry && entry->uncorrectable > 0) {
        std::printf("%s holds uncorrectable pages, refusing\n", file);
        return Check::refused;
    }
    if (job.boot) {
        // Not returned at once: blocks gone bad since the dump are the flash's state, so this ends
        // as `flash_differs`. It is skipped when an earlier flash fault already decides that.
        if (entry && flash_ok && check_boot_region(job.dev, file, *entry) == Check::refused)
            flash_ok = false;
        // With no entry the dump-time bad blocks are unknown, and the number of good pages is what
        // the file can be held against.
        if (!entry && flash_ok && records != good_pages) {
            std::printf("%s holds %lld records, but the boot partition has %lld good pages\n", file,
                        static_cast<long long>(records), static_cast<long long>(good_pages));
            return Check::refused;
        }
    }
    job.described = entry != nullptr;
    job.flash_differs = !flash_ok;
    return flash_ok ? Check::passed : Check::refused;
}

// Looks at the size alone, through the open descriptor; a change that keeps the size is left to
// the fingerprints. A failed fstat counts as a change.
bool file_unchanged(RestoreJob& job) {
    struct stat st {};
    if (::fstat(job.input.fd.get(), &st) == 0 && st.st_size == job.input.size) return true;
    std::printf("%s changed after it was checked\n", job.file);
    return false;
}

Check check_restore_contents(RestoreJob& job, const DumpDescription& desc) {
    // Comes before the hash, which covers `job.records` records and would not see bytes appended
    // since the first check.
    if (!file_unchanged(job)) return Check::refused;
    if (hash_file(job) == Check::refused) return Check::refused;
    // A file the manifest describes must have its checksum too.
    return check_checksum(job.file, job.name, desc, job.digest, job.described);
}
