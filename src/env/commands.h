#pragma once

#include "common/command_status.h"

// write mtd3 <file> and read mtd3 size <file>: the U-Boot environment.
CommandStatus run_write_env(const char* device_path, const char* file);
CommandStatus run_read_env(const char* device_path, const char* file);
// verify mtd3 <file>: does the environment on flash hold the text's variables?
CommandStatus run_verify_env(const char* device_path, const char* file);
