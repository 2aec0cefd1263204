#pragma once

#include <cstdint>

#include "common/command_status.h"
#include "common/output_file.h"

// write mtd3 <file> [<sha256>] and read mtd3 size <file>: the U-Boot
// environment. `digest`, when given, is the SHA-256 the text must have.
CommandStatus run_write_env(const char* device_path, const char* file, const uint8_t* digest);
CommandStatus run_read_env(const char* device_path, const char* file,
                           const StandardOutput& standard);
// verify mtd3 <file>: does the environment on flash hold the text's variables?
CommandStatus run_verify_env(const char* device_path, const char* file);

// refresh mtd3: the environment rewritten from its own read when that read
// needed corrections and its CRC is right.
CommandStatus run_refresh_env(const char* device_path);
