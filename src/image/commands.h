/*
 * Entry points for writing, reading, dumping and restoring partition images; run_dump takes no
 * arguments because its devices and file names come from the dump layout table.
 */
#pragma once

#include <cstdint>

#include "common/unique_fd.h"

// Command procedures for partition images; exit statuses as for run_erase.
int run_write_plain(const char* device_path, const char* file, UniqueFd& device);
int run_write_boot(const char* device_path, const char* file, UniqueFd& device);
int run_read_plain(const char* device_path, int32_t size, const char* file, UniqueFd& device);
int run_read_boot(const char* device_path, const char* file, UniqueFd& device);
int run_dump();
int run_restore(const char* device_path, const char* file, UniqueFd& device);
int run_restore_all();
