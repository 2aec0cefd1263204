#pragma once

#include <cstdint>

#include "mtd/mtd.h"

// Why a device's geometry can't be used, as the line's text; none found when
// the text is empty.
struct GeometryProblem {
    char text[64] = "";
    bool found() const { return text[0] != '\0'; }
};

// Why a device's geometry can't be used by the block and page arithmetic.
// `true_size` is the device file's length (from a seek to its end), which is
// not cut to 32 bits like MEMGETINFO's size; `paged_region` the size of the
// largest buffer its user fills page by page, which the page size must divide.
GeometryProblem geometry_problem(const MtdGeometry& g, int64_t true_size, uint32_t paged_region);
