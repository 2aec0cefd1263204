#pragma once

#include <cstdint>

#include "mtd/mtd.h"

// Why a device's geometry can't be used by the block and page arithmetic, or
// nullptr when it can. `true_size` is the device file's length (from a seek to
// its end), which is not cut to 32 bits like MEMGETINFO's size.
const char* geometry_problem(const MtdGeometry& g, int64_t true_size);
