#pragma once

#include <cstdint>

#include "mtd/mtd.h"

// Why a device's geometry can't be used by the block and page arithmetic.
struct [[nodiscard]] GeometryProblem {
    char text[64] = "";  // empty when the geometry can be used
    bool found() const { return text[0] != '\0'; }
};

// `true_size` is the device file's length (from a seek to its end), which is
// not cut to 32 bits like MEMGETINFO's size. `whole_pages` is a length the
// caller handles in whole pages: a page size must divide it.
GeometryProblem geometry_problem(const MtdGeometry& g, int64_t true_size, uint32_t whole_pages);
