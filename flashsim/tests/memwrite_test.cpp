// MEMWRITE and MEMWRITEOOB on /dev/mtd4 (2 MiB, 2 KiB pages, 64-byte OOB,
// 128 KiB blocks, 512-byte sub-pages), opened read-write. A data write in an
// ECC mode puts the driver's ECC bytes (OOB 40 to 63) over the caller's; raw
// and OOB-only writes keep the OOB as written.

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

struct FaultSpec {
    const char* kind;
    uint32_t index = 0;
};

struct WriteCase {
    const char* name;
    std::vector<FaultSpec> faults;
    std::vector<std::string> steps;     // after "open /dev/mtd4 rw"
    std::vector<std::string> expected;  // the lines after "open 3"
    std::vector<uint8_t> programs;      // program counts of pages 0 to 3 afterwards
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

std::string raw_page(const std::string& data, const std::string& oob) {
    return "memread 0 len 2048 ooblen 64 ecc 0 0 0 data " + data + " oob " + oob;
}

const WriteCase write_cases[] = {
    {"DataAndOobOfTwoPages",
     {},
     {"memwrite", "0", "4096", "0x11", "128", "0x22", "place", "memread", "0", "4096", "128",
      "raw"},
     {"memwrite 0",
      "memread 0 len 4096 ooblen 128 ecc 0 0 0 data 11*4096 oob 22*40 "
      "{cells:0:40:24} 22*40 {cells:1:40:24}"},
     {1, 1, 0, 0}},
    {"AutoPlacesOobInTheFreeBytes",
     {},
     {"memwrite", "0", "2048", "0", "38", "0", "auto", "memread", "0", "2048", "64", "raw"},
     {"memwrite 0", raw_page("00*2048", "ff*2 00*38 {cells:0:40:24}")},
     {1, 0, 0, 0}},
    // A data write takes as much OOB as its pages have room for, no more.
    {"OobBeyondThePagesWrittenIsLeft",
     {},
     {"memwrite", "0", "2048", "0", "39", "0", "auto", "memread", "0", "2048", "64", "raw"},
     {"memwrite 0", raw_page("00*2048", "ff*2 00*38 {cells:0:40:24}")},
     {1, 0, 0, 0}},
    {"RawKeepsTheOobAsWritten",
     {},
     {"memwrite", "0x800", "2048", "0x5a", "64", "0x0f", "raw", "memread", "0x800", "2048", "64",
      "raw"},
     {"memwrite 0", raw_page("5a*2048", "0f*64")},
     {0, 1, 0, 0}},
    {"OobOnly",
     {},
     {"memwrite", "0x1000", "~2048", "0", "64", "0x3c", "place", "memread", "0x1000", "2048", "64",
      "raw"},
     {"memwrite 0", raw_page("ff*2048", "3c*64")},
     {0, 0, 1, 0}},
    {"OobOnlyLongerThanOnePage",
     {},
     {"memwrite", "0x1000", "~0", "0", "65", "0", "place"},
     {"memwrite -1 EINVAL"},
     {0, 0, 0, 0}},
    {"SubPageWrite",
     {},
     {"memwrite", "0x200", "512", "0", "0", "0", "place", "memread", "0", "2048", "0", "raw"},
     {"memwrite 0", "memread 0 len 2048 ooblen 0 ecc 0 0 0 data ff*512 00*512 ff*1024 oob -"},
     {1, 0, 0, 0}},
    {"UnalignedStart",
     {},
     {"memwrite", "0x100", "2048", "0", "0", "0", "place"},
     {"memwrite -1 EINVAL"},
     {0, 0, 0, 0}},
    {"UnalignedLength",
     {},
     {"memwrite", "0", "2000", "0", "0", "0", "place"},
     {"memwrite -1 EINVAL"},
     {0, 0, 0, 0}},
    {"PastTheEnd",
     {},
     {"memwrite", "0x1ff800", "4096", "0", "0", "0", "place"},
     {"memwrite -1 EINVAL"},
     {0, 0, 0, 0}},
    {"NothingToWrite",
     {},
     {"memwrite", "0", "0", "0", "0", "0", "place"},
     {"memwrite 0"},
     {0, 0, 0, 0}},
    // The kernel's driver writes nothing for a mode it does not know and
    // MEMWRITE then loops for ever; the simulator refuses instead.
    {"UnknownMode",
     {},
     {"memwrite", "0", "2048", "0", "0", "0", "3"},
     {"memwrite -1 ENOTSUPP"},
     {0, 0, 0, 0}},
    {"BadBlock",
     {{"bad", 0}},
     {"memwrite", "0", "2048", "0", "64", "0", "place"},
     {"memwrite -1 EIO"},
     {0, 0, 0, 0}},
    // As write(): the failing page takes its data, the pages after it nothing.
    {"FailingPageEndsIt",
     {{"program-fail", 1}},
     {"memwrite", "0", "8192", "0", "256", "0", "place", "memread", "0x800", "2048", "64", "raw"},
     {"memwrite -1 EIO", raw_page("00*2048", "00*40 {cells:1:40:24}")},
     {1, 1, 0, 0}},
    {"UnknownRequestAsOnOlderKernels",
     {{"memwrite-unknown"}},
     {"memwrite", "0", "2048", "0", "64", "0", "place", "write", "2048", "0", "writeoob", "0", "64",
      "0x77"},
     {"memwrite -1 ENOTTY", "write 2048", "writeoob 0 length 64"},
     {2, 0, 0, 0}},
    {"OobFromAColumn",
     {},
     {"writeoob", "0x803", "10", "0x44", "oob", "0x800", "16"},
     {"writeoob 0 length 10", "oob 0 length 16 ffffff44444444444444444444ffffff"},
     {0, 1, 0, 0}},
    // Refused before the write: the length stays; refused by it: 0 written.
    {"OobFromAColumnPastThePage",
     {},
     {"writeoob", "0x803", "62", "0"},
     {"writeoob -1 EINVAL length 62"},
     {0, 0, 0, 0}},
    {"OobLongerThanOnePage",
     {},
     {"writeoob", "0", "128", "0"},
     {"writeoob -1 EINVAL length 0"},
     {0, 0, 0, 0}},
    {"OobLongerThanTheKernelTakes",
     {},
     {"writeoob", "0", "4097", "0"},
     {"writeoob -1 EINVAL length 4097"},
     {0, 0, 0, 0}},
    {"OobAtTheEnd",
     {},
     {"writeoob", "0x200000", "64", "0"},
     {"writeoob -1 EINVAL length 0"},
     {0, 0, 0, 0}},
    {"OobOfABadBlock",
     {{"bad", 0}},
     {"writeoob", "0x800", "64", "0"},
     {"writeoob -1 EIO length 0"},
     {0, 0, 0, 0}},
    {"OobOfAFailingPage",
     {{"program-fail", 3}},
     {"writeoob", "0x1800", "4", "0", "oob", "0x1800", "4"},
     {"writeoob -1 EIO length 0", "oob 0 length 4 00000000"},
     {0, 0, 0, 1}},
};

class MemWriteTest : public SimTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(MemWriteTest, AnswersAsTheKernelDoes) {
    const WriteCase& c = GetParam();
    for (const FaultSpec& f : c.faults) flash_.fault(4, f.kind, f.index);
    std::vector<std::string> steps = {"open", "/dev/mtd4", "rw"};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    std::vector<std::string> out = probe(steps);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "open 3");
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()),
              with_cells(c.expected, flash_, 4));
    std::vector<uint8_t> counts = flash_.program_counts(4);
    EXPECT_EQ(std::vector<uint8_t>(counts.begin(), counts.begin() + 4), c.programs);
}

INSTANTIATE_TEST_SUITE_P(Mtd4, MemWriteTest, ::testing::ValuesIn(write_cases),
                         [](const auto& p) { return std::string(p.param.name); });

class MemWriteState : public SimTest {};

// Each erase block of the request is a write of its own, taking its pages'
// OOB, so the OOB stays with its page across the blocks.
TEST_F(MemWriteState, SpansBlocksWithEveryPageTakingItsOwnOob) {
    std::vector<std::string> out = probe(
        {"open", "/dev/mtd4", "rw", "memwrite", "0x1f000", "8192", "0x0f", "256", "0x01", "place"});
    EXPECT_EQ(out, (std::vector<std::string>{"open 3", "memwrite 0"}));
    std::vector<uint8_t> oob = flash_.oob(4), data = flash_.data(4);
    for (size_t p = 62; p < 66; ++p) {
        EXPECT_EQ(oob[p * 64], 0x01) << "page " << p;
        EXPECT_EQ(oob[p * 64 + 39], 0x01) << "page " << p;
        // The same data, the same ECC bytes, whatever the caller gave there.
        EXPECT_EQ(std::vector<uint8_t>(oob.begin() + p * 64 + 40, oob.begin() + p * 64 + 64),
                  std::vector<uint8_t>(oob.begin() + 62 * 64 + 40, oob.begin() + 62 * 64 + 64))
            << "page " << p;
        EXPECT_EQ(data[p * 2048 + 2047], 0x0f) << "page " << p;
    }
    EXPECT_NE(oob[62 * 64 + 63], 0x01);
    EXPECT_EQ(oob[61 * 64 + 63], 0xFF);
    EXPECT_EQ(oob[66 * 64], 0xFF);
    EXPECT_EQ(flash_.operations(4), 4u);
}

TEST_F(MemWriteState, LoggedWithItsRequest) {
    flash_.log(true);
    probe({"open", "/dev/mtd4", "rw",    "memwrite", "0x20000", "131072", "0",
           "4096", "0",         "place", "memwrite", "0",       "2048",   "0",
           "0",    "0",         "raw",   "writeoob", "0x801",   "8",      "0"});
    std::vector<std::string> log = flash_.log_lines();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "mtd4 ioctl MEMWRITE 0x20000 131072 4096 -> 0");
    EXPECT_EQ(log[2], "mtd4 ioctl MEMWRITE 0x0 2048 0 raw -> 0");
    EXPECT_EQ(log[3], "mtd4 ioctl MEMWRITEOOB 0x801 8 -> 0");
}

TEST_F(MemWriteState, WriteSideRunsUnderAsan) {
    std::vector<std::string> out = probe(
        {"open",    "/dev/mtd4", "rw",       "memwrite", "0",     "131072",  "0x11",    "4096",
         "0x22",    "place",     "writeoob", "0x20000",  "64",    "0x33",    "markbad", "0x40000",
         "memread", "0",         "2048",     "64",       "place", "eccstats"},
        FLASHSIM_PROBE_ASAN);
    EXPECT_EQ(out, with_cells({"open 3", "memwrite 0", "writeoob 0 length 64", "markbad 0",
                               "memread 0 len 2048 ooblen 64 ecc 0 0 0 data 11*2048 oob 22*40 "
                               "{cells:0:40:24}",
                               "eccstats 0 corrected 0 failed 0 badblocks 1 bbtblocks 0"},
                              flash_, 4));
}

}  // namespace
}  // namespace flashsim::testing
