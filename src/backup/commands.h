#pragma once

#include <cstdint>

#include "common/command_status.h"

// dump, restore and restore mtdx <file>: the whole flash to and from the
// working directory.
CommandStatus run_dump();
// `digest`, when given, is the SHA-256 the file must have (restore mtdx
// <file> <sha256>).
CommandStatus run_restore(const char* device_path, const char* file, const uint8_t* digest);
CommandStatus run_restore_all();
// verify: does the flash hold the dump in the working directory?
CommandStatus run_verify_all();
