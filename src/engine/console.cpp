/*
 * Prints device events as console lines and turns the outcome of opening a device, or of a job
 * over it, into a result for the command. The event object holds no state of its own, so one
 * instance serves every caller. A job's result passes through device_job_done before
 * finish_command reports it.
 */
#include <cerrno>
#include <cstdio>

#include "common/progress.h"
#include "common/report.h"
#include "engine/engine.h"
#include "layout/layout.h"

namespace {

// The lines the tool has printed for these events from its first version on:
// scripts read them.
class ConsoleEvents final : public MtdEvents {
public:
    void opening(const char* path) override { std::printf("mtd_open: %s\n", path); }
    void busy(const char* path) override { std::printf("%s is busy\n", path); }
    void unusable_geometry(const char* path, const char* problem) override {
        std::printf("%s: unusable geometry: %s\n", path, problem);
    }
    void system_error(const char* label, int err) override {
        // report() gets only the label, so the error number reaches it through errno.
        errno = err;
        report(label);
    }
    void query_failed(uint32_t block) override {
        // Clears the progress line first, or this text would run into it.
        progress_clear();
        std::printf("bad-block query failed at 0x%x\n", block);
    }
    void uncorrectable(uint32_t page) override {
        progress_clear();
        std::printf("uncorrectable ECC error at 0x%x\n", page);
    }
    void worn(uint32_t corrected, uint32_t offset) override {
        progress_clear();
        std::printf("%u bitflips corrected at 0x%x\n", corrected, offset);
    }
};

ConsoleEvents console;

}  // namespace

MtdEvents& console_events() { return console; }

bool open_device(MtdDevice& dev, const char* path, MtdAccess access) {
    const MtdOpen rc = dev.open(path, access, PAGED_REGION_SIZE);
    // The -1 is fixed text, not the cause.
    if (rc == MtdOpen::failed) std::printf("fail to open %s: error %d\n", path, -1);
    return rc == MtdOpen::opened;
}

// Ask after the job's last bad-block query; an earlier answer can't cover later ones.
bool device_job_done(const MtdDevice& dev, bool done) { return done && dev.queries_answered(); }

CommandStatus finish_command(const MtdDevice& dev, bool done, const char* success, const char* failure) {
    // Picks the overload taking a bool, so this doesn't recurse.
    return finish_command(device_job_done(dev, done), success, failure);
}
