#pragma once

#include <cstdint>

#include "common/command_status.h"
#include "common/output_file.h"

// write mtdx <file> [<sha256>] and read mtdx size <file> for every partition
// but the boot region and the environment. `digest`, when given, is the
// SHA-256 the image must have (64 hexadecimal digits).
CommandStatus run_write_plain(const char* device_path, const char* file, const uint8_t* digest);
CommandStatus run_read_plain(const char* device_path, int32_t size, const char* file,
                             const StandardOutput& standard);
// verify mtdx <file>: does the partition hold what write mtdx <file> puts there?
CommandStatus run_verify_plain(const char* device_path, const char* file);

// refresh mtdx <file>: the blocks whose reads needed corrections rewritten
// from the image the partition is shown to hold. Without a file: refused.
CommandStatus run_refresh_plain(const char* device_path, const char* file);
