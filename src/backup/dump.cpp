#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "backup/checksums.h"
#include "backup/commands.h"
#include "backup/manifest.h"
#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/output_file.h"
#include "common/report.h"
#include "common/result.h"
#include "common/stdio_file.h"
#include "common/unique_fd.h"
#include "console/console.h"
#include "copy/copy_records.h"
#include "env/env_lock.h"
#include "layout/layout.h"

namespace {

// What the dump saved of one partition, for MANIFEST and SHA256SUMS.
struct Saved {
    ManifestEntry entry;
    uint8_t digest[SHA256_DIGEST_SIZE];
};

// Copies one partition into its file; fills `saved` when the file holds every
// good page.
Copied dump_partition(MtdDevice& dev, ProgressLine& line, const LayoutPartition& part,
                      Saved& saved) {
    const MtdGeometry& g = dev.geometry();
    CopyStats stats;
    if (!stats.prepare(g.blocks())) {
        report("malloc");
        return Copied::failed;
    }
    UniqueFd out(create_output_nofollow(part.dump_file));
    if (!out.valid()) {
        report("open file failed");
        return Copied::failed;
    }
    Copied rc = copy_with_oob(dev, line, g.size, out.get(), &stats);
    if (out.reset() != 0 && rc != Copied::failed) {
        report(line, "write file failed");
        rc = Copied::failed;
    }
    if (rc == Copied::failed || !stats.whole) return rc;
    ManifestEntry& e = saved.entry;
    e.present = true;
    std::snprintf(e.device, sizeof e.device, "%s", part.device);
    std::snprintf(e.file, sizeof e.file, "%s", part.dump_file);
    e.size = g.size;
    e.erasesize = g.erasesize;
    e.writesize = g.writesize;
    e.oobsize = g.oobsize;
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
Outcome write_description(const char* name, Lines write_lines) {
    std::printf("Writing %s .....\n", name);
    const int fd = create_output_nofollow(name);
    StdioFile text(fd >= 0 ? ::fdopen(fd, "w") : nullptr);
    if (fd >= 0 && !text.valid()) ::close(fd);
    if (!text.valid()) {
        report("open file failed");
    } else {
        write_lines(text.get());
        const bool failed = std::ferror(text.get()) != 0;
        if (text.reset() == 0 && !failed) return Outcome::done;
        report("write file failed");
    }
    std::printf("Writing %s failed.\n", name);
    return Outcome::failed;
}

// MANIFEST and SHA256SUMS for the partitions whose files are whole.
Outcome describe_dump(const Saved (&saved)[PARTITION_COUNT]) {
    const Outcome manifest = write_description(MANIFEST_NAME, [&](FILE* out) {
        write_manifest_header(out);
        for (int i = 0; i < PARTITION_COUNT; ++i) {
            if (saved[i].entry.present) write_manifest_entry(out, i, saved[i].entry);
        }
    });
    const Outcome sums = write_description(CHECKSUMS_NAME, [&](FILE* out) {
        for (const Saved& s : saved) {
            if (s.entry.present) write_checksum_line(out, s.digest, s.entry.file);
        }
    });
    return manifest == Outcome::done && sums == Outcome::done ? Outcome::done : Outcome::failed;
}

// Done when every partition was copied whole, each of its blocks known to be
// good or bad.
Outcome dump_all_partitions() {
    Saved saved[PARTITION_COUNT];
    bool whole = true;
    Console console;
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        const LayoutPartition& part = kLayout[i];
        if (interrupted()) {
            whole = false;
            break;
        }
        std::printf("Dumping %s .....\n", part.dump_file);
        // The environment is copied under libubootenv's lock, so the dump
        // never holds one that a fw_setenv was half way through writing.
        UniqueFd env_lock;
        if (part.kind == PartitionKind::env) {
            const EnvLock locked = take_env_lock(env_lock);
            if (locked != EnvLock::taken) {
                whole = false;
                if (locked == EnvLock::interrupted) break;
                std::puts("Dumping boot partition failed.");
                continue;
            }
        }
        MtdDevice dev(console);
        if (!open_device(dev, part.device, MTD_READ)) {
            whole = false;
            break;
        }
        const Copied rc = dump_partition(dev, console.line(), part, saved[i]);
        if (rc == Copied::failed) std::puts("Dumping boot partition failed.");
        if (!device_job_done(dev, rc == Copied::whole)) whole = false;
    }
    // Also after a device that could not be opened: the files dumped before it
    // are whole and described.
    if (describe_dump(saved) == Outcome::failed) whole = false;
    return whole ? Outcome::done : Outcome::failed;
}

}  // namespace

CommandStatus run_dump() {
    std::puts("Dump Nand flash to file");
    return finish_command(dump_all_partitions() == Outcome::done, nullptr, nullptr);
}
