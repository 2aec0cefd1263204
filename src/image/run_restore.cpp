/*
 * Restores one partition, or the whole flash, from the files of a dump. Each file passes two
 * stages, check_restore with the opened device and check_restore_contents on the file alone. The
 * RestoreCheck they share then goes to restore_partition, which holds the file to its record count
 * and digest. A refusal in either stage returns -1 before restore_partition is reached.
 */
#include <cstdio>
#include <cstring>

#include "common/interrupt.h"
#include "common/unique_fd.h"
#include "image/commands.h"
#include "image/layout.h"
#include "image/restore.h"
#include "mtd/mtd.h"

namespace {

// The last path component: the name the dump gave the file.
const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool is_boot_device(const char* device_path) { return std::strcmp(device_path, "/dev/mtd0") == 0; }

// The folder a file lies in, where its dump's MANIFEST and SHA256SUMS are.
void folder_of(const char* path, char* out, size_t cap) {
    // "dump/boot.mem" gives "dump" and a bare "boot.mem" gives "."; "/boot.mem" needs its own
    // case, because cutting before the slash would leave an empty path.
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::snprintf(out, cap, ".");
    } else if (slash == path) {
        std::snprintf(out, cap, "/");
    } else {
        std::snprintf(out, cap, "%.*s", static_cast<int>(slash - path), path);
    }
}

// The interrupt comes first: a run stopped between partitions may have counted no failure and
// would otherwise print success.
int finish(int failures) {
    if (report_interrupted()) return 1;
    std::puts(failures ? "Restore failed" : "Restore success");
    return failures ? 1 : 0;
}

}  // namespace

int run_restore(const char* device_path, const char* file, UniqueFd& device) {
    std::puts("Restore partition from file");
    if (!open_device(device_path, device, MTD_WRITE)) return -1;
    char folder[4096];
    folder_of(file, folder, sizeof folder);
    DumpDescription desc;
    if (load_description(folder, desc) < 0) return -1;
    RestoreCheck check;
    if (check_restore(device.get(), file, base_name(file), is_boot_device(device_path), desc,
                      RESTORE_ONE, check) < 0 ||
        check_restore_contents(file, base_name(file), desc, check) < 0) {
        return -1;
    }
    std::printf("Restoring %s .....\n", file);
    return finish(restore_partition(device.get(), file, check) < 0 ? 1 : 0);
}

int run_restore_all() {
    std::puts("Restore Nand flash from files");
    DumpDescription desc;
    if (load_description(".", desc) < 0) return -1;
    // Every file is checked against its partition before the first erase, so
    // a damaged or foreign dump leaves the whole flash as it was.
    RestoreCheck checks[DUMP_PARTITIONS];
    bool refused = false;
    // A refusal doesn't end the loop, so the remaining files are still checked in the same run.
    for (int i = 0; i < DUMP_PARTITIONS; ++i) {
        const DumpEntry& part = kDumpLayout[i];
        std::printf("Checking %s .....\n", part.file);
        UniqueFd device;
        if (!open_device(part.device, device, MTD_WRITE) ||
            check_restore(device.get(), part.file, part.file, i == 0, desc, RESTORE_ALL,
                          checks[i]) < 0) {
            refused = true;
        }
    }
    if (refused) return -1;
    // This stage starts only once every file has passed the first one, and needs no device open.
    for (int i = 0; i < DUMP_PARTITIONS; ++i) {
        const char* file = kDumpLayout[i].file;
        if (check_restore_contents(file, file, desc, checks[i]) < 0) refused = true;
    }
    if (refused) return -1;
    int failures = 0;
    // An interrupt seen between partitions keeps the next ones from being erased. A failed
    // partition is only counted, and the loop goes on.
    for (int i = 0; i < DUMP_PARTITIONS && !interrupted(); ++i) {
        const DumpEntry& part = kDumpLayout[i];
        std::printf("Restoring %s .....\n", part.file);
        // Opened again for each partition, since restore_partition works from the shared
        // mtd_geometry, which must hold this device's sizes.
        UniqueFd device;
        if (!open_device(part.device, device, MTD_WRITE) ||
            restore_partition(device.get(), part.file, checks[i]) < 0) {
            std::printf("Restoring %s failed.\n", part.file);
            ++failures;
        }
    }
    return finish(failures);
}
