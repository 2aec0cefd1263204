#pragma once

#include <cstdint>

#include "common/command_status.h"

// write mtdx <file> and read mtdx size <file> for every partition but the
// boot region and the environment.
CommandStatus run_write_plain(const char* device_path, const char* file);
CommandStatus run_read_plain(const char* device_path, int32_t size, const char* file);

// refresh mtdx <file>: the blocks whose reads needed corrections rewritten
// from the image the partition is shown to hold. Without a file: refused.
CommandStatus run_refresh_plain(const char* device_path, const char* file);
