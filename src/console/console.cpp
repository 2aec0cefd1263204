/*
 * Prints device events to standard output in fixed wording, and folds a device's state into a
 * job's result. The bad-block, ECC and bitflip messages clear line_ first, so they don't run into
 * a progress line.
 */
#include "console/console.h"

#include <cerrno>
#include <cstdio>

#include "common/report.h"
#include "layout/layout.h"

// The lines the tool has printed for these events from its first version on:
// scripts read them.
void Console::opening(const char* path) {
    std::printf("mtd_open: %s\n", path);
}

void Console::busy(const char* path) {
    std::printf("%s is busy\n", path);
}

void Console::unusable_geometry(const char* path, const char* problem) {
    std::printf("%s: unusable geometry: %s\n", path, problem);
}

void Console::system_error(const char* label, int err) {
    // report() isn't passed err, so errno carries it; nothing that may change errno can go in
    // between.
    errno = err;
    report(line_, label);
}

void Console::query_failed(uint32_t block) {
    line_.clear();
    std::printf("bad-block query failed at 0x%x\n", block);
}

void Console::uncorrectable(uint32_t page) {
    line_.clear();
    std::printf("uncorrectable ECC error at 0x%x\n", page);
}

void Console::worn(uint32_t corrected, uint32_t offset) {
    line_.clear();
    std::printf("%u bitflips corrected at 0x%x\n", corrected, offset);
}

bool open_device(MtdDevice& dev, const char* path, MtdAccess access) {
    const MtdOpen rc = dev.open(path, access, PAGED_REGION_SIZE);
    // Other results short of opened return false with no line from here; the -1 printed is a
    // constant.
    if (rc == MtdOpen::failed) std::printf("fail to open %s: error %d\n", path, -1);
    return rc == MtdOpen::opened;
}

// A job that ran to its end still counts as failed when queries_answered() is false.
bool device_job_done(const MtdDevice& dev, bool done) {
    return done && dev.queries_answered();
}

CommandStatus finish_command(const MtdDevice& dev, bool done, const char* success,
                             const char* failure) {
    return finish_command(device_job_done(dev, done), success, failure);
}
