#include "mtd/geometry.h"

namespace {
// The boot region and the environment buffer are 512 KiB; page sizes that
// don't divide it would make their page loops run past their buffers.
constexpr uint32_t kRegionSize = 0x80000;
constexpr int64_t kMaxPartition = int64_t{1} << 31;
}  // namespace

const char* geometry_problem(const MtdGeometry& g, int64_t true_size) {
    if (g.writesize == 0) return "page size is 0";
    if (g.erasesize == 0) return "erase block size is 0";
    if (g.erasesize % g.writesize != 0) return "erase block size is not a multiple of the page size";
    if (kRegionSize % g.writesize != 0) return "page size does not divide 512 KiB";
    if (true_size >= kMaxPartition || g.size >= kMaxPartition) return "partition is 2 GiB or larger";
    if (g.size % g.erasesize != 0) return "partition size is not a multiple of the erase block size";
    return nullptr;
}
