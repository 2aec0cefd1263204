#pragma once

#include "common/unique_fd.h"

// Command procedures return the exit status:
//   0  the whole job was done;
//   1  the command began its work and did not finish all of it;
//  -1  refused before the flash was touched.
// Each opens its device into `device` (the caller's one handle, closed when
// the procedure returns).
int run_erase(const char* device_path, UniqueFd& device);
