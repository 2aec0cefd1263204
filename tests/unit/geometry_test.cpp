#include <gtest/gtest.h>

#include "layout/layout.h"
#include "mtd/geometry.h"

namespace {

struct GeometryCase {
    MtdGeometry g;
    int64_t true_size;
    bool usable;
};

// Keeps test names readable and stable.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.g.size << "/" << c.g.erasesize << "/" << c.g.writesize << "/" << c.true_size; }

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, ProblemFound) {
    const GeometryCase& c = GetParam();
    EXPECT_EQ(!geometry_problem(c.g, c.true_size, WHOLE_PAGES_SIZE).found(), c.usable);
}

// The length the caller handles in whole pages is its own: the device layer
// names it in the refusal.
TEST(GeometryWholePages, RefusalNamesTheCallersLength) {
    const MtdGeometry g{8u << 20, 0x40000, 8192, 256};
    EXPECT_FALSE(geometry_problem(g, 8 << 20, 0x80000).found());
    EXPECT_STREQ(geometry_problem(g, 8 << 20, 0x1000).text, "page size does not divide 4 KiB");
    EXPECT_STREQ(geometry_problem(g, 8 << 20, 0x1800).text, "page size does not divide 6 KiB");
    EXPECT_STREQ(geometry_problem(g, 8 << 20, 100).text, "page size does not divide 100 bytes");
    const MtdGeometry odd{8u << 20, 0x30000, 0x3000, 64};
    EXPECT_STREQ(geometry_problem(odd, 8 << 20, WHOLE_PAGES_SIZE).text, "page size does not divide 512 KiB");
}

constexpr uint32_t MiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Cases, Geometry,
    ::testing::Values(GeometryCase{{8 * MiB, 0x20000, 2048, 64}, 8 * MiB, true},
                      GeometryCase{{8 * MiB, 0x4000, 512, 16}, 8 * MiB, true},
                      GeometryCase{{8 * MiB, 0x40000, 4096, 128}, 8 * MiB, true},
                      GeometryCase{{8 * MiB, 0x20000, 0, 64}, 8 * MiB, false},
                      GeometryCase{{8 * MiB, 0, 2048, 64}, 8 * MiB, false},
                      GeometryCase{{8 * MiB, 0x20000, 3000, 64}, 8 * MiB, false},
                      GeometryCase{{8 * MiB, 0x30000, 0x30000, 64}, 8 * MiB, false},
                      GeometryCase{{8 * MiB + 2048, 0x20000, 2048, 64}, 8 * MiB, false},
                      // MEMGETINFO's 32-bit size wraps at 4 GiB; the file length does not.
                      GeometryCase{{0, 0x20000, 2048, 64}, int64_t{4096} * MiB, false},
                      GeometryCase{{0x80000000u, 0x20000, 2048, 64}, 0x80000000, false}));

}  // namespace
