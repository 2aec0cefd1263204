#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/report.h"
#include "common/stdio_file.h"
#include "common/unique_fd.h"
#include "image/commands.h"
#include "image/image.h"
#include "image/layout.h"
#include "image/manifest.h"
#include "mtd/mtd.h"

namespace {

// What the dump saved of one partition, for MANIFEST and SHA256SUMS.
struct Saved {
    ManifestEntry entry;
    uint8_t digest[SHA256_DIGEST_SIZE];
};

// Copies one partition into its file; fills `saved` when the file holds every
// good page. Returns copy_with_oob's result (-1 also when the file can't be
// created or closed).
int dump_partition(int fd, const DumpEntry& part, Saved& saved) {
    CopyStats stats;
    if (!stats.prepare(mtd_geometry.size / mtd_geometry.erasesize)) {
        report("malloc");
        return -1;
    }
    UniqueFd out(create_output_nofollow(part.file));
    if (!out.valid()) {
        report("open file failed");
        return -1;
    }
    int rc = copy_with_oob(fd, mtd_geometry.size, out.get(), &stats);
    if (out.reset() != 0 && rc >= 0) {
        report("write file failed");
        rc = -1;
    }
    if (rc < 0 || !stats.whole) return rc;
    ManifestEntry& e = saved.entry;
    e.present = true;
    std::snprintf(e.device, sizeof e.device, "%s", part.device);
    std::snprintf(e.file, sizeof e.file, "%s", part.file);
    e.size = mtd_geometry.size;
    e.erasesize = mtd_geometry.erasesize;
    e.writesize = mtd_geometry.writesize;
    e.oobsize = mtd_geometry.oobsize;
    e.records = stats.records;
    e.unreadable = stats.unreadable;
    e.uncorrectable = stats.uncorrectable;
    e.bitflips = stats.bitflips;
    e.bad = static_cast<OffsetList&&>(stats.bad);
    std::memcpy(saved.digest, stats.digest, sizeof saved.digest);
    return rc;
}

// Writes one of the two description files through `write_lines`.
template <typename Lines>
bool write_description(const char* name, Lines write_lines) {
    std::printf("Writing %s .....\n", name);
    const int fd = create_output_nofollow(name);
    StdioFile text(fd >= 0 ? ::fdopen(fd, "w") : nullptr);
    if (fd >= 0 && !text.valid()) ::close(fd);
    if (!text.valid()) {
        report("open file failed");
    } else {
        write_lines(text.get());
        const bool failed = std::ferror(text.get()) != 0;
        if (text.reset() == 0 && !failed) return true;
        report("write file failed");
    }
    std::printf("Writing %s failed.\n", name);
    return false;
}

// MANIFEST and SHA256SUMS for the partitions whose files are whole.
bool describe_dump(const Saved (&saved)[DUMP_PARTITIONS]) {
    bool ok = write_description(MANIFEST_NAME, [&](FILE* out) {
        write_manifest_header(out);
        for (int i = 0; i < DUMP_PARTITIONS; ++i) {
            if (saved[i].entry.present) write_manifest_entry(out, i, saved[i].entry);
        }
    });
    ok = write_description(CHECKSUMS_NAME,
                           [&](FILE* out) {
                               for (const Saved& s : saved) {
                                   if (s.entry.present) write_checksum_line(out, s.digest, s.entry.file);
                               }
                           }) &&
         ok;
    return ok;
}

}  // namespace

int dump_all_partitions() {
    Saved saved[DUMP_PARTITIONS];
    int status = 0;
    for (int i = 0; i < DUMP_PARTITIONS; ++i) {
        const DumpEntry& part = kDumpLayout[i];
        if (interrupted()) {
            status = 1;
            break;
        }
        std::printf("Dumping %s .....\n", part.file);
        UniqueFd device;
        if (!open_device(part.device, device, MTD_READ)) {
            status = 1;
            break;
        }
        int rc = dump_partition(device.get(), part, saved[i]);
        if (rc < 0) std::puts("Dumping boot partition failed.");
        if (rc != 0) status = 1;
    }
    // Also after a device that could not be opened: the files dumped before it
    // are whole and described.
    if (!describe_dump(saved)) status = 1;
    return status;
}

int run_dump() {
    std::puts("Dump Nand flash to file");
    const int rc = dump_all_partitions();
    return report_interrupted() ? 1 : rc;
}
