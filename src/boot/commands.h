#pragma once

#include <cstdint>

#include "common/command_status.h"
#include "common/output_file.h"

// write mtd0 <file> [<sha256>] and read mtd0 size <file>: the four boot
// copies. `digest`, when given, is the SHA-256 the whole image file must have.
CommandStatus run_write_boot(const char* device_path, const char* file, const uint8_t* digest);
CommandStatus run_read_boot(const char* device_path, const char* file,
                            const StandardOutput& standard);
// verify mtd0 <file>: does each boot copy hold what write mtd0 <file> puts there?
CommandStatus run_verify_boot(const char* device_path, const char* file);

// refresh mtd0: the boot copies whose reads needed corrections, rewritten
// from a copy that reads clean.
CommandStatus run_refresh_boot(const char* device_path);
