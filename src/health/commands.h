#pragma once

#include "common/command_status.h"

// info: the health of all ten partitions; info mtdx: of one.
CommandStatus run_info_all();
CommandStatus run_info(const char* device_path);
