#pragma once

#include "common/command_status.h"

// erase mtdx: every good block of the partition.
CommandStatus run_erase(const char* device_path);
