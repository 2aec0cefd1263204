#pragma once

#include "common/command_status.h"

// dump, restore and restore mtdx <file>: the whole flash to and from the
// working directory.
CommandStatus run_dump();
// `digest`, when given, is the SHA-256 the file must have (restore mtdx
// <file> <sha256>).
CommandStatus run_restore(const char* device_path, const char* file, const char* digest);
CommandStatus run_restore_all();
