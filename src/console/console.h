#pragma once

// The tool's console side of the device layer: the lines the device's
// events print, the report of a failed open, and the last line of a command
// over a device. src/mtd itself prints nothing.

#include <cstdint>

#include "common/command_status.h"
#include "mtd/mtd.h"

// The device events as the tool's console lines.
MtdEvents& console_events();

// Opens the device; on failure prints the open-failure report ("fail to open
// <path>: error -1", not for a busy device, which said so itself).
bool open_device(MtdDevice& dev, const char* path, MtdAccess access);

// A job over a device was done only when, besides, every bad-block query it
// made was answered: a block whose state is unknown may hold what the job
// passed over.
bool device_job_done(const MtdDevice& dev, bool done);

// The last line and status of a command over one device (finish_command),
// its job judged as device_job_done judges it.
CommandStatus finish_command(const MtdDevice& dev, bool done, const char* success, const char* failure);
