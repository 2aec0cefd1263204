#include "mtd/geometry.h"

#include <gtest/gtest.h>

namespace {

struct GeometryCase {
    MtdGeometry g;
    int64_t true_size;
    bool usable;
};

// Keeps test names readable and stable.
void PrintTo(const GeometryCase& c, std::ostream* os) {
    *os << c.g.size << "/" << c.g.erasesize << "/" << c.g.writesize << "/" << c.true_size;
}

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

constexpr uint32_t kRegion = 0x80000;

TEST_P(Geometry, ProblemFound) {
    const GeometryCase& c = GetParam();
    EXPECT_EQ(!geometry_problem(c.g, c.true_size, kRegion).found(), c.usable);
}

constexpr uint32_t MiB = 1024 * 1024;

// The region the caller fills page by page is the caller's: the device only
// checks that its pages divide it, and names it in the line.
TEST(GeometryRegion, PagesMustDivideTheCallersRegion) {
    const MtdGeometry g{0x300000, 0x30000, 0x3000, 64};
    EXPECT_STREQ(geometry_problem(g, 0x300000, kRegion).text, "page size does not divide 512 KiB");
    EXPECT_FALSE(geometry_problem(g, 0x300000, 0x6000).found());
    EXPECT_STREQ(geometry_problem(g, 0x300000, 0x1000).text, "page size does not divide 4 KiB");
}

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
