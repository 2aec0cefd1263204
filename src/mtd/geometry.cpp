#include "mtd/geometry.h"

#include <cstdio>

namespace {

constexpr int64_t kMaxPartition = int64_t{1} << 31;

GeometryProblem problem(const char* text) {
    GeometryProblem p;
    std::snprintf(p.text, sizeof p.text, "%s", text);
    return p;
}

}  // namespace

GeometryProblem geometry_problem(const MtdGeometry& g, int64_t true_size, uint32_t paged_region) {
    if (g.writesize == 0) return problem("page size is 0");
    if (g.erasesize == 0) return problem("erase block size is 0");
    if (g.erasesize % g.writesize != 0) return problem("erase block size is not a multiple of the page size");
    // Page sizes that don't divide the region would make its page loops run
    // past its buffer.
    if (paged_region % g.writesize != 0) {
        GeometryProblem p;
        if (paged_region % 1024 == 0) {
            std::snprintf(p.text, sizeof p.text, "page size does not divide %u KiB", paged_region / 1024);
        } else {
            std::snprintf(p.text, sizeof p.text, "page size does not divide %u bytes", paged_region);
        }
        return p;
    }
    if (true_size >= kMaxPartition || g.size >= kMaxPartition) return problem("partition is 2 GiB or larger");
    if (g.size % g.erasesize != 0) return problem("partition size is not a multiple of the erase block size");
    return GeometryProblem{};
}
