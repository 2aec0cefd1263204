#pragma once

#include "common/command_status.h"
#include "common/output_file.h"

// info: the health of all ten partitions; info mtdx: of one.
CommandStatus run_info_all();
CommandStatus run_info(const char* device_path);

// metrics: the same scan as info, as Prometheus' text exposition format on
// standard output, written whole at the end or not at all.
CommandStatus run_metrics_all(StandardOutput& standard);
CommandStatus run_metrics(const char* device_path, StandardOutput& standard);
