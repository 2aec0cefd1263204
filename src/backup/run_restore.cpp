#include <cstdio>
#include <cstring>

#include "backup/commands.h"
#include "backup/layout.h"
#include "backup/restore.h"
#include "common/digest.h"
#include "common/interrupt.h"
#include "common/path.h"

namespace {

bool is_boot_device(const char* device_path) { return std::strcmp(device_path, "/dev/mtd0") == 0; }

// A partition is restored only when its write completed and every block of it
// was known to be good or bad.
bool restored(RestoreJob& job) {
    return restore_partition(job) == Outcome::done && job.dev.query_failures() == 0;
}

}  // namespace

CommandStatus run_restore(const char* device_path, const char* file, const char* digest) {
    std::puts("Restore partition from file");
    uint8_t want[SHA256_DIGEST_SIZE];
    if (digest && !parse_sha256_text(digest, want)) return CommandStatus::refused;
    RestoreJob job;
    if (!open_device(job.dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    char folder[4096];
    path_folder(file, folder, sizeof folder);
    DumpDescription desc;
    if (!load_description(folder, desc)) return CommandStatus::refused;
    job.file = file;
    job.name = path_base(file);
    job.boot = is_boot_device(device_path);
    if (!check_restore(job, desc, RESTORE_ONE) || !check_restore_contents(job, desc)) {
        return CommandStatus::refused;
    }
    if (digest && std::memcmp(job.digest, want, sizeof want) != 0) {
        std::printf("%s does not match its SHA-256\n", file);
        return CommandStatus::refused;
    }
    std::printf("Restoring %s .....\n", file);
    return finish_command(restored(job), "Restore success", "Restore failed");
}

CommandStatus run_restore_all() {
    std::puts("Restore Nand flash from files");
    DumpDescription desc;
    if (!load_description(".", desc)) return CommandStatus::refused;
    // Every file is checked against its partition before the first erase, so
    // a damaged or foreign dump leaves the whole flash as it was; the devices
    // stay locked from here to the end.
    RestoreJob jobs[DUMP_PARTITIONS];
    bool refused = false;
    for (int i = 0; i < DUMP_PARTITIONS; ++i) {
        const DumpEntry& part = kDumpLayout[i];
        RestoreJob& job = jobs[i];
        job.file = job.name = part.file;
        job.boot = i == 0;
        std::printf("Checking %s .....\n", part.file);
        if (!open_device(job.dev, part.device, MTD_WRITE) || !check_restore(job, desc, RESTORE_ALL)) {
            refused = true;
        }
    }
    if (refused) return CommandStatus::refused;
    for (RestoreJob& job : jobs) {
        if (!check_restore_contents(job, desc)) refused = true;
    }
    if (refused) return CommandStatus::refused;
    int failures = 0;
    for (int i = 0; i < DUMP_PARTITIONS && !interrupted(); ++i) {
        std::printf("Restoring %s .....\n", jobs[i].file);
        if (!restored(jobs[i])) {
            std::printf("Restoring %s failed.\n", jobs[i].file);
            ++failures;
        }
    }
    return finish_command(failures == 0, "Restore success", "Restore failed");
}
