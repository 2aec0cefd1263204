#pragma once

#include <cstdint>

#include "common/unique_fd.h"

// The command procedures. Each opens its device into `device` (main's one
// handle, closed by main when the procedure returns) and returns the exit
// status:
//   0  the whole job was done;
//   1  the command began its work and did not finish all of it;
//  -1  refused before the flash was touched.
int run_erase(const char* device_path, UniqueFd& device);
int run_write_plain(const char* device_path, const char* file, UniqueFd& device);
int run_write_boot(const char* device_path, const char* file, UniqueFd& device);
int run_write_env(const char* device_path, const char* file, UniqueFd& device);
int run_read_plain(const char* device_path, int32_t size, const char* file, UniqueFd& device);
int run_read_boot(const char* device_path, const char* file, UniqueFd& device);
int run_read_env(const char* device_path, const char* file, UniqueFd& device);
int run_dump();

// Opens the device into `device`; on failure prints the open-failure report
// ("fail to open <path>: error <n>") and returns false.
bool open_device(const char* device_path, UniqueFd& device);
