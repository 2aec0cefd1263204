#pragma once

#include <cstdio>

#include "health/partition_health.h"

// Writes the exposition of `count` partitions' scans to `out`.
void put_exposition(FILE* out, const PartitionHealth* parts, int count);
