#include <cstdio>
#include <cstring>

#include "backup/commands.h"
#include "backup/restore.h"
#include "common/digest.h"
#include "common/interrupt.h"
#include "common/path.h"
#include "env/env_config.h"
#include "env/env_lock.h"
#include "layout/layout.h"

namespace {

// A partition is restored only when its write completed and every block of it
// was known to be good or bad.
Outcome restore_job(RestoreJob& job, BlockTally& tally) {
    return device_job_done(job.dev, restore_partition(job, &tally) == Outcome::done)
               ? Outcome::done
               : Outcome::failed;
}

// Opens and checks the ten files of the dump in the working directory against
// their partitions, with `access`; refused after the lines of every file
// refused. With `verifying`, a file refused only for what the flash is now
// (job.flash_differs) is not refused: to a verify that partition differs.
Check check_dump(RestoreJob (&jobs)[PARTITION_COUNT], const DumpDescription& desc, MtdAccess access,
                 bool verifying) {
    bool refused = false;
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        const LayoutPartition& part = kLayout[i];
        RestoreJob& job = jobs[i];
        job.file = job.name = part.dump_file;
        job.boot = part.kind == PartitionKind::boot;
        std::printf("Checking %s .....\n", part.dump_file);
        if (!open_device(job.dev, part.device, access)) {
            refused = true;
        } else if (check_restore(job, desc, RESTORE_ALL) == Check::refused &&
                   !(verifying && job.flash_differs)) {
            refused = true;
        }
    }
    if (refused) return Check::refused;
    for (RestoreJob& job : jobs) {
        if (check_restore_contents(job, desc) == Check::refused) refused = true;
    }
    return refused ? Check::refused : Check::passed;
}

}  // namespace

CommandStatus run_restore(const char* device_path, const char* file, const uint8_t* digest) {
    std::puts("Restore partition from file");
    RestoreJob job;
    if (!open_device(job.dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    char folder[4096];
    path_folder(file, folder, sizeof folder);
    DumpDescription desc;
    if (load_description(folder, desc) == Check::refused) return CommandStatus::refused;
    job.file = file;
    job.name = path_base(file);
    job.boot = is_device_of_kind(device_path, PartitionKind::boot);
    if (check_restore(job, desc, RESTORE_ONE) == Check::refused ||
        check_restore_contents(job, desc) == Check::refused) {
        return CommandStatus::refused;
    }
    if (digest && std::memcmp(job.digest, digest, SHA256_DIGEST_SIZE) != 0) {
        std::printf("%s does not match its SHA-256\n", file);
        return CommandStatus::refused;
    }
    // The environment's partition: only where the board keeps its
    // environment as the dump does, and never beside a fw_setenv.
    UniqueFd env_lock;
    CommandStatus stopped = CommandStatus::refused;
    if (is_env_device(device_path) &&
        (!env_layout_agrees() || hold_env_lock(env_lock, stopped) == Outcome::failed)) {
        return stopped;
    }
    std::printf("Restoring %s .....\n", file);
    BlockTally tally;
    const bool done = restore_job(job, tally) == Outcome::done;
    say_left_alone(tally);
    return finish_command(done, "Restore success", "Restore failed");
}

CommandStatus run_restore_all() {
    std::puts("Restore Nand flash from files");
    DumpDescription desc;
    if (load_description(".", desc) == Check::refused) return CommandStatus::refused;
    // Every file is checked against its partition before the first erase, so
    // a damaged or foreign dump leaves the whole flash as it was; the devices
    // stay locked from here to the end.
    RestoreJob jobs[PARTITION_COUNT];
    if (check_dump(jobs, desc, MTD_WRITE, false) == Check::refused) return CommandStatus::refused;
    // mtd3 is among the partitions written: libubootenv's lock is held from
    // before the first erase to the last line.
    if (!env_layout_agrees()) return CommandStatus::refused;
    UniqueFd env_lock;
    CommandStatus stopped = CommandStatus::refused;
    if (hold_env_lock(env_lock, stopped) == Outcome::failed) return stopped;
    int failures = 0;
    BlockTally tally;
    for (int i = 0; i < PARTITION_COUNT && !interrupted(); ++i) {
        std::printf("Restoring %s .....\n", jobs[i].file);
        if (restore_job(jobs[i], tally) == Outcome::failed) {
            std::printf("Restoring %s failed.\n", jobs[i].file);
            ++failures;
        }
    }
    say_left_alone(tally);
    return finish_command(failures == 0, "Restore success", "Restore failed");
}

// The same checks as the restore's, then each partition compared with its
// file, reading only: the devices are opened read-only and their locks shared.
CommandStatus run_verify_all() {
    std::puts("Verify Nand flash against files");
    DumpDescription desc;
    if (load_description(".", desc) == Check::refused) return CommandStatus::refused;
    RestoreJob jobs[PARTITION_COUNT];
    if (check_dump(jobs, desc, MTD_READ, true) == Check::refused) return CommandStatus::refused;
    bool same = true;
    for (int i = 0; i < PARTITION_COUNT && !interrupted(); ++i) {
        RestoreJob& job = jobs[i];
        std::printf("Verifying %s .....\n", job.file);
        if (job.flash_differs) {
            // Its check said how: its records can't lie where they were.
            same = false;
            continue;
        }
        // The environment is compared under libubootenv's lock, so that a
        // fw_setenv half way through its write isn't taken for a difference;
        // still held by another after the wait, mtd3 counts as not verified.
        UniqueFd env_lock;
        if (kLayout[i].kind == PartitionKind::env && take_env_lock(env_lock) != EnvLock::taken) {
            same = false;
            continue;
        }
        DifferLines lines(job.console.line());
        const Outcome rc = verify_partition(job, lines);
        lines.finish();
        if (device_job_done(job.dev, rc == Outcome::done && lines.count() == 0)) {
            std::printf("%s: same\n", job.file);
        } else {
            same = false;
        }
    }
    return finish_command(same, "Verify success", "Verify failed");
}
