#pragma once

// The tool's console side of the device layer: the lines the device's
// events print, the report of a failed open, and the last line of a command
// over a device. src/mtd itself prints nothing.

#include <cstdint>

#include "common/command_status.h"
#include "common/progress.h"
#include "mtd/mtd.h"

// The console of one running command: the device events as the tool's
// console lines, and the command's progress line, which an event's line
// takes off the screen first. The command creates it before its devices and
// hands line() to the jobs that move the line or print while it shows.
class Console final : public MtdEvents {
   public:
    ProgressLine& line() { return line_; }

    void opening(const char* path) override;
    void busy(const char* path) override;
    void unusable_geometry(const char* path, const char* problem) override;
    void system_error(const char* label, int err) override;
    void query_failed(uint32_t block) override;
    void uncorrectable(uint32_t page) override;
    void worn(uint32_t corrected, uint32_t offset) override;

   private:
    ProgressLine line_;
};

// Opens the device; on failure prints the open-failure report ("fail to open
// <path>: error -1", not for a busy device, which said so itself).
bool open_device(MtdDevice& dev, const char* path, MtdAccess access);

// A job over a device was done only when, besides, every bad-block query it
// made was answered: a block whose state is unknown may hold what the job
// passed over.
bool device_job_done(const MtdDevice& dev, bool done);

// The last line and status of a command over one device (finish_command),
// its job judged as device_job_done judges it.
CommandStatus finish_command(const MtdDevice& dev, bool done, const char* success,
                             const char* failure);
