#pragma once

#include <cstdint>

#include "mtd/mtd.h"

// Bytes of the partition's good blocks (a failed query counts as bad).
int64_t good_block_bytes(MtdDevice& dev);
