#include "support.h"

namespace {

class Erase : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Erase, ErasesEveryGoodBlockOnceAndLeavesBadOnesAlone) {
    SimFixture sim(GetParam());
    auto& flash = sim.flash();
    const uint32_t blocks = flash.size(5) / sim.geo().block;
    flash.program(5, 0, Bytes(sim.geo().page, 0x00));
    flash.fault(5, "bad", 1);
    flash.fault(5, "bad", blocks - 1);

    auto r = sim.tool({"erase", "mtd5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "MTD device /dev/mtd5\nmtd_open: /dev/mtd5\n");
    EXPECT_EQ(r.err, "");
    Bytes erases = flash.erase_counts(5);
    for (uint32_t b = 0; b < blocks; ++b) {
        EXPECT_EQ(erases[b], (b == 1 || b == blocks - 1) ? 0 : 1) << "block " << b;
    }
    EXPECT_EQ(flash.data(5)[0], 0xFF);
    // Nothing outside the partition.
    expect_untouched_except(flash, 5);
}

// The block is retired (marked bad) and the erase of the others makes the
// command a success.
TEST_P(Erase, BlockThatFailsToEraseIsRetiredAndTheRestErased) {
    SimFixture sim(GetParam());
    auto& flash = sim.flash();
    flash.fault(4, "erase-fail", 2);
    auto r = sim.tool({"erase", "mtd4"});
    EXPECT_EQ(r.status, 0);
    char line[128];
    std::snprintf(line, sizeof line,
                  "erase error -1 at 0x%x\nblock 0x%x failed to erase, marked bad\n",
                  2 * sim.geo().block, 2 * sim.geo().block);
    EXPECT_EQ(r.out, std::string("MTD device /dev/mtd4\nmtd_open: /dev/mtd4\n") + line);
    EXPECT_EQ(flash.marked_blocks(4), std::vector<uint32_t>{2});
    // The request for the run of blocks that held it stopped at the failing
    // block; the run is then erased again block by block to name it, so the
    // blocks before it in the run are erased twice.
    Bytes erases = flash.erase_counts(4);
    EXPECT_EQ(erases[0], 2);
    EXPECT_EQ(erases[1], 2);
    EXPECT_EQ(erases[3], 1);
    EXPECT_EQ(erases.back(), 1);
}

INSTANTIATE_TEST_SUITE_P(Geometries, Erase, ::testing::Values(512u, 2048u, 4096u));

struct OpenFailure {
    const char* fault;
    const char* out_tail;  // after "mtd_open: /dev/mtd5\n"
    const char* err;
};

// Keeps test names readable and stable.
void PrintTo(const OpenFailure& c, std::ostream* os) {
    *os << c.fault;
}

class EraseOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(EraseOpenFailure, IsRefusedWithoutTouchingFlash) {
    SimFixture sim;
    sim.flash().fault(5, GetParam().fault);
    auto r = sim.tool({"erase", "mtd5"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, std::string("MTD device /dev/mtd5\nmtd_open: /dev/mtd5\n") +
                         GetParam().out_tail + "fail to open /dev/mtd5: error -1\n");
    EXPECT_EQ(r.err, GetParam().err);
    expect_flash_untouched(sim.flash());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EraseOpenFailure,
    ::testing::Values(
        OpenFailure{"missing", "", "open: No such file or directory\n"},
        OpenFailure{"getinfo-fail", "", "ioctl: Input/output error\n"},
        OpenFailure{"zero-page", "/dev/mtd5: unusable geometry: page size is 0\n", ""},
        OpenFailure{"zero-block", "/dev/mtd5: unusable geometry: erase block size is 0\n", ""}));

// The block's state is unknown: it is left alone, said so, and the erase
// can't be called done.
TEST(EraseQuery, FailedBadBlockQueryLeavesTheBlockAlone) {
    SimFixture sim;
    sim.flash().fault(6, "badblock-fail", 3);
    auto r = sim.tool({"erase", "mtd6"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ioctl: Input/output error\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("bad-block query failed at 0x" + hex(3 * sim.geo().block) + "\n"),
              std::string::npos)
        << r.out;
    Bytes erases = sim.flash().erase_counts(6);
    EXPECT_EQ(erases[3], 0);
    EXPECT_EQ(erases[2], 1);
    EXPECT_EQ(erases[4], 1);
}

}  // namespace
