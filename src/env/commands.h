#pragma once

#include "common/unique_fd.h"

// Command procedures for the environment partition; exit statuses as for
// run_erase.
int run_write_env(const char* device_path, const char* file, UniqueFd& device);
int run_read_env(const char* device_path, const char* file, UniqueFd& device);
