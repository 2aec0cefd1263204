// NAND semantics of the simulated devices, seen through real system calls.

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

// Each preset chip, driven at its own page size.
class GeometryTest : public SimTest, public ::testing::WithParamInterface<uint32_t> {
   protected:
    GeometryTest() : SimTest(geometry_for_page(GetParam())) {}
    Geometry g() const { return flash_.geometry(); }
    std::string page() const { return std::to_string(g().page); }
    std::string block() const { return std::to_string(g().block); }
};

TEST_P(GeometryTest, ReportsGeometryAsMemGetInfo) {
    EXPECT_EQ(last("/dev/mtd3", {"info"}), "info 0 size 524288 erasesize " + block() +
                                               " writesize " + page() + " oobsize " +
                                               std::to_string(g().oob) + " type 4");
}

TEST_P(GeometryTest, ProgramAndsBytesIntoThePageAndCountsEachProgram) {
    std::vector<std::string> out =
        probe({"open", "/dev/mtd1", "rw", "write", page(), "0xf0", "seek", "0", "set", "write",
               page(), "0x3c", "seek", "0", "set", "read", page()});
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[1], "write " + page());
    EXPECT_EQ(out[3], "write " + page());
    EXPECT_EQ(out[5], "read " + page() + " " + hex_of(g().page, 0x30));
    std::vector<uint8_t> counts = flash_.program_counts(1);
    EXPECT_EQ(counts[0], 2) << "a second program without an erase must show";
    EXPECT_EQ(counts[1], 0);
}

TEST_P(GeometryTest, EraseSetsDataAndOobToFFAndResetsProgramCounts) {
    flash_.program(2, g().block, std::vector<uint8_t>(g().page, 0x00));
    std::vector<std::string> out =
        probe({"open", "/dev/mtd2", "rw", "erase", block(), block(), "seek", block(), "set", "read",
               page(), "oob", block(), std::to_string(g().oob)});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[1], "erase 0");
    EXPECT_EQ(out[3], "read " + page() + " " + hex_of(g().page, 0xFF));
    EXPECT_EQ(out[4], "oob 0 length " + std::to_string(g().oob) + " " + hex_of(g().oob, 0xFF));
    EXPECT_EQ(flash_.program_counts(2)[g().block / g().page], 0);
    std::vector<uint8_t> expected(flash_.size(2) / g().block, 0);
    expected[1] = 1;
    EXPECT_EQ(flash_.erase_counts(2), expected);
}

TEST_P(GeometryTest, WritesMustBeAlignedToTheSubPage) {
    const uint32_t sub = g().page == 512 ? 256 : g().page / 4;
    const std::string s = std::to_string(sub);
    EXPECT_EQ(last("/dev/mtd1", {"write", s, "0"}), "write " + s);
    EXPECT_EQ(last("/dev/mtd1", {"write", std::to_string(sub - 1), "0"}), "write -1 EINVAL");
    EXPECT_EQ(last("/dev/mtd1", {"seek", "1", "set", "write", s, "0"}), "write -1 EINVAL");
    EXPECT_EQ(flash_.program_counts(1)[0], 1) << "refused writes program nothing";
}

INSTANTIATE_TEST_SUITE_P(Chips, GeometryTest, ::testing::Values(512u, 2048u, 4096u));

}  // namespace
}  // namespace flashsim::testing
