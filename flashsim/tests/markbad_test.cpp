// MEMSETBADBLOCK, as nand_block_markbad: the block is erased, gets the marker
// in its first page's OOB and is bad from then on, for every later process.

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

// These tests work mostly on block 2, which starts at 2 * 131072 = 0x40000 and whose first page is
// 2 * 64 = 128.
class MarkBadTest : public SimTest {
   protected:
    static constexpr uint32_t block = 128 * 1024, pages_per_block = 64;
};

TEST_F(MarkBadTest, MarksTheBlockForGood) {
    // Fills pages 128 and 129 with zeros, so that the 0xFF found later can only come from an
    // erase.
    flash_.program(4, 2 * block, std::vector<uint8_t>(4096, 0x00));
    flash_.log(true);
    // 0x40800 is the second page of block 2: an offset anywhere in the block marks the whole of
    // it.
    EXPECT_EQ(probe({"open", "/dev/mtd4", "rw", "markbad", "0x40800", "bad", "0x40000"}),
              (std::vector<std::string>{"open 3", "markbad 0", "bad 1"}));
    // A new process sees the mark up to the block's last page at 0x5f800, while block 3 at 0x60000
    // stays good. Erase, write, MEMWRITE and OOB write to the bad block are then all refused with
    // EIO.
    EXPECT_EQ(
        probe({"open",  "/dev/mtd4", "rw",       "bad",     "0x5f800", "bad", "0x60000",
               "erase", "0x40000",   "0x20000",  "seek",    "0x40000", "set", "write",
               "2048",  "0",         "memwrite", "0x40000", "2048",    "0",   "0",
               "0",     "place",     "writeoob", "0x40000", "1",       "0",   "eccstats"}),
        (std::vector<std::string>{"open 3", "bad 1", "bad 0", "erase -1 EIO", "seek 262144",
                                  "write -1 EIO", "memwrite -1 EIO", "writeoob -1 EIO length 0",
                                  "eccstats 0 corrected 0 failed 0 badblocks 1 bbtblocks 0"}));
    EXPECT_EQ(flash_.marked_blocks(4), std::vector<uint32_t>{2});
    EXPECT_TRUE(flash_.marked_blocks(5).empty());
    // The log keeps the offset as the program passed it, not rounded down to the block.
    EXPECT_EQ(flash_.log_lines()[1], "mtd4 ioctl MEMSETBADBLOCK 0x40800 -> 0");
    // Erased first (and counted), then the marker programmed into page 0's OOB.
    std::vector<uint8_t> data = flash_.data(4), oob = flash_.oob(4);
    EXPECT_EQ(data[2 * block], 0xFF);
    // The OOB image holds 64 bytes for each page, so page 128 begins at 128 * 64 = 8192. Only its
    // first byte carries the marker; the byte after it and the next page's OOB stay erased.
    EXPECT_EQ(oob[2 * pages_per_block * 64], 0x00);
    EXPECT_EQ(oob[2 * pages_per_block * 64 + 1], 0xFF);
    EXPECT_EQ(oob[(2 * pages_per_block + 1) * 64], 0xFF);
    // Still 1 after the second process, as the erase refused with EIO is not counted.
    EXPECT_EQ(flash_.erase_counts(4)[2], 1);
    EXPECT_EQ(flash_.program_counts(4)[2 * pages_per_block], 1);
    EXPECT_EQ(flash_.ecc_stats(4).badblocks, 1u);
}

// A block made bad by a fault is not in marked_blocks, so the empty list and the erase count of 0
// show that the call returned success without touching the flash.
TEST_F(MarkBadTest, LeavesABlockAlreadyBadAsItIs) {
    flash_.fault(4, "bad", 2);
    EXPECT_EQ(last("/dev/mtd4", {"markbad", "0x40000"}), "markbad 0");
    EXPECT_TRUE(flash_.marked_blocks(4).empty());
    EXPECT_EQ(flash_.erase_counts(4)[2], 0);
    EXPECT_EQ(flash_.ecc_stats(4).badblocks, 1u);
}

// offset is text because it goes to the probe as an argument, which also allows -1.
struct MarkCase {
    const char* name;
    const char* kind;  // a fault on mtd4, or nullptr
    uint32_t index;
    std::string offset;
    std::string expected;
    bool marked;  // block 2 bad afterwards
};

void PrintTo(const MarkCase& c, std::ostream* os) {
    *os << c.name;
}

class MarkBadCaseTest : public MarkBadTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(MarkBadCaseTest, Answers) {
    const MarkCase& c = GetParam();
    // Cases without a fault have a null kind and must skip this call.
    if (c.kind) flash_.fault(4, c.kind, c.index);
    EXPECT_EQ(last("/dev/mtd4", {"markbad", c.offset}), c.expected);
    EXPECT_EQ(flash_.marked_blocks(4),
              c.marked ? std::vector<uint32_t>{2} : std::vector<uint32_t>{});
    // Asked by a fresh probe, so the mark has to have outlived the process that made it, also
    // where markbad itself answered EIO.
    if (c.marked) {
        EXPECT_EQ(last("/dev/mtd4", {"bad", "0x40000"}), "bad 1");
    }
}

// 0x200000 is 2 MiB, the first offset past the partition. Index 2 names the block for the erase
// and query faults, while 128 names its first page, where the marker goes. A failed bad-block
// query ends the call before anything is marked.
const MarkCase mark_cases[] = {
    {"AtTheEnd", nullptr, 0, "0x200000", "markbad -1 EINVAL", false},
    {"BeforeTheStart", nullptr, 0, "-1", "markbad -1 EINVAL", false},
    {"BadBlockQueryFails", "badblock-fail", 2, "0x40000", "markbad -1 EIO", false},
    // The erase's failure doesn't stop the marking.
    {"EraseFails", "erase-fail", 2, "0x40000", "markbad 0", true},
    // The kernel's table takes the block all the same.
    {"MarkerProgramFails", "program-fail", 128, "0x40000", "markbad -1 EIO", true},
};

INSTANTIATE_TEST_SUITE_P(Mtd4, MarkBadCaseTest, ::testing::ValuesIn(mark_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Needs a flash of its own, since the fixture's has 2 KiB pages. A block here is 0x4000 / 512 = 32
// pages with 16 OOB bytes each, so block 1's OOB starts at 512 and the marker sits at 517, with
// byte 512 left at 0xFF.
TEST_F(MarkBadTest, SmallPagesCarryTheMarkerInOobByteFive) {
    Flash flash = Flash::create(scratch_dir(), geometry_for_page(512));
    RunResult r =
        run(flash.dir(), {FLASHSIM_PROBE, "open", "/dev/mtd1", "rw", "markbad", "0x4000"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"open 3", "markbad 0"}));
    std::vector<uint8_t> oob = flash.oob(1);
    EXPECT_EQ(oob[32 * 16 + 5], 0x00);
    EXPECT_EQ(oob[32 * 16], 0xFF);
}

TEST_F(MarkBadTest, InfoListsMarkedBlocks) {
    probe({"open", "/dev/mtd4", "rw", "markbad", "0x40000", "open", "/dev/mtd6", "rw", "markbad",
           "0"});
    RunResult r = run(flash_.dir(), {FLASHSIM_CLI, "info", flash_.dir()});
    // The blocks were marked in two partitions by one process; the listing is matched as one
    // piece, so its order and indentation count as well.
    EXPECT_NE(r.out.find("marked bad:\n  mtd4 block 2\n  mtd6 block 0\n"), std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace flashsim::testing
