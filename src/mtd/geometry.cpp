#include "mtd/geometry.h"

#include <cstdio>

namespace {
constexpr int64_t kMaxPartition = int64_t{1} << 31;

// "<n> KiB", or "<n> bytes" for a length that is no multiple of 1 KiB.
void say_does_not_divide(GeometryProblem& out, uint32_t length) {
    if (length % 1024 == 0) {
        std::snprintf(out.text, sizeof out.text, "page size does not divide %u KiB", length / 1024);
    } else {
        std::snprintf(out.text, sizeof out.text, "page size does not divide %u bytes", length);
    }
}
}  // namespace

GeometryProblem geometry_problem(const MtdGeometry& g, int64_t true_size, uint32_t whole_pages) {
    GeometryProblem out;
    const char* why = nullptr;
    if (g.writesize == 0) {
        why = "page size is 0";
    } else if (g.erasesize == 0) {
        why = "erase block size is 0";
    } else if (g.erasesize % g.writesize != 0) {
        why = "erase block size is not a multiple of the page size";
    } else if (whole_pages % g.writesize != 0) {
        // The caller's page loops would run past the ends of its buffers.
        say_does_not_divide(out, whole_pages);
    } else if (true_size >= kMaxPartition || g.size >= kMaxPartition) {
        why = "partition is 2 GiB or larger";
    } else if (g.size % g.erasesize != 0) {
        why = "partition size is not a multiple of the erase block size";
    }
    if (why != nullptr) std::snprintf(out.text, sizeof out.text, "%s", why);
    return out;
}
