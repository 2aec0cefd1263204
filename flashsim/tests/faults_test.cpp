// Every fault kind, injected into /dev/mtd5 (2 MiB, 2 KiB pages, 128 KiB
// blocks), and what a program sees on the device. Other partitions carry on.

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

using FaultFile = ScratchTest;

// The unit of index follows the kind: an erase block for bad, erase-fail and badblock-fail, a page
// for the read, program and OOB faults. Kinds that hit the whole device carry a 0 that has no
// bearing on the result.
struct FaultCase {
    const char* name;
    const char* kind;
    uint32_t index;
    std::vector<std::string> steps;     // after "open /dev/mtd5 rw"
    std::vector<std::string> expected;  // the lines after "open 3"
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// Both tests below run for each case, one on the faulty partition and one on its neighbour.
class FaultTest : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, ShowsOnTheDevice) {
    const FaultCase& c = GetParam();
    // Set before the probe runs, so that even the open can fail, as it does for the missing kind.
    flash_.fault(5, c.kind, c.index);
    std::vector<std::string> steps = {"open", "/dev/mtd5", "rw"};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    std::vector<std::string> out = probe(steps);
    ASSERT_FALSE(out.empty());
    // c.kind is a C string, so one side is made a std::string to compare the text and not the
    // pointers.
    EXPECT_EQ(out[0], c.kind == std::string("missing") ? "open -1 ENOENT" : "open 3");
    // For a missing device the failed open is the only line, which leaves an empty range to match
    // the empty expected list.
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), c.expected);
}

TEST_P(FaultTest, LeavesOtherPartitionsAlone) {
    const FaultCase& c = GetParam();
    flash_.fault(5, c.kind, c.index);
    // mtd4 takes the same steps because its size and geometry equal mtd5's, so the offsets stay
    // valid and no call has a reason of its own to fail.
    std::vector<std::string> steps = {"open", "/dev/mtd4", "rw"};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    for (const std::string& line : probe(steps))
        EXPECT_EQ(line.find("-1"), std::string::npos) << line;
}

// Has to stay above fault_cases, which copies it while the file's globals are being built in
// order.
const std::string page_of_ff = hex_of(2048, 0xFF);

// Offsets are chosen to meet the fault and then a healthy neighbour. Page 65 is the second of
// block 1, so the write at 131072 succeeds, the next fails, and the position stays at 133120. A
// failed read likewise leaves the position at 4096. After the short read the next one starts at
// 3072, still inside page 1, and comes back in full. The OOB request for 128 bytes at 0x1800 gets
// page 3's 64 bytes before page 4 fails, hence length 64.
const FaultCase fault_cases[] = {
    {"BadBlock",
     "bad",
     1,
     {"bad", "0x20000", "erase", "0x20000", "0x20000"},
     {"bad 1", "erase -1 EIO"}},
    {"EraseFails",
     "erase-fail",
     3,
     {"bad", "0x60000", "erase", "0x60000", "0x20000", "erase", "0x40000", "0x20000"},
     {"bad 0", "erase -1 EIO", "erase 0"}},
    {"ProgramFails",
     "program-fail",
     65,
     {"seek", "0x20000", "set", "write", "2048", "0", "write", "2048", "0", "seek", "0", "cur"},
     {"seek 131072", "write 2048", "write -1 EIO", "seek 133120"}},
    {"ReadGivesGarbage",
     "read-garbage",
     2,
     {"seek", "0x1000", "set", "read", "2048", "read", "2048"},
     {"seek 4096", "read 2048 " + hex_of(2048, 0x00), "read 2048 " + page_of_ff}},
    {"ReadFails",
     "read-fail",
     2,
     {"seek", "0x1000", "set", "read", "2048", "seek", "0", "cur", "pread", "2048", "0x1800"},
     {"seek 4096", "read -1 EIO", "seek 4096", "pread 2048 " + page_of_ff}},
    {"ReadComesBackShort",
     "read-short",
     1,
     {"seek", "0x800", "set", "read", "2048", "read", "2048", "read", "2048"},
     {"seek 2048", "read 1024 " + hex_of(1024, 0xFF), "read 2048 " + page_of_ff,
      "read 2048 " + page_of_ff}},
    {"OobReadFails",
     "oob-fail",
     4,
     {"oob", "0x2000", "64", "oob", "0x1800", "128", "oob", "0x2800", "64"},
     {"oob -1 EIO length 0", "oob -1 EIO length 64", "oob 0 length 64 " + hex_of(64, 0xFF)}},
    {"BadBlockQueryFailsForOneBlock",
     "badblock-fail",
     6,
     {"bad", "0xc0000", "bad", "0xe0000"},
     {"bad -1 EIO", "bad 0"}},
    {"BadBlockQueryFailsForAll",
     "badblock-fail",
     all_blocks,
     {"bad", "0", "bad", "0x1e0000"},
     {"bad -1 EIO", "bad -1 EIO"}},
    {"GetInfoFails", "getinfo-fail", 0, {"info", "read", "1"}, {"info -1 EIO", "read 1 ff"}},
    {"EccStatsFail",
     "eccstats-fail",
     0,
     {"eccstats", "read", "1"},
     {"eccstats -1 EIO", "read 1 ff"}},
    {"DeviceIsMissing", "missing", 0, {}, {}},
    {"ZeroPageSize",
     "zero-page",
     0,
     {"info"},
     {"info 0 size 2097152 erasesize 131072 writesize 0 oobsize 64 type 4"}},
    {"ZeroBlockSize",
     "zero-block",
     0,
     {"info"},
     {"info 0 size 2097152 erasesize 0 writesize 2048 oobsize 64 type 4"}},
};

// Case names end up in the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Kinds, FaultTest, ::testing::ValuesIn(fault_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FaultFile, RefusesFaultsThatNameNothing) {
    Flash flash = Flash::create(scratch_dir(), geometry_for_page(2048));
    // Partition 10 is refused even though block 0 would be a valid index.
    EXPECT_THROW(flash.fault(10, "bad", 0), std::invalid_argument);
    EXPECT_THROW(flash.fault(5, "bad", 16), std::invalid_argument) << "mtd5 has 16 blocks";
    EXPECT_THROW(flash.fault(5, "read-fail", 1024), std::invalid_argument) << "and 1024 pages";
    // all_blocks is accepted for badblock-fail in the table above, but bad needs a single block.
    EXPECT_THROW(flash.fault(5, "bad", all_blocks), std::invalid_argument);
    EXPECT_THROW(flash.fault(5, "melted", 0), std::invalid_argument);
    // Index 1023 is the last of the 1024 pages, which pins the limit from the accepted side.
    EXPECT_NO_THROW(flash.fault(5, "read-fail", 1023));
}

TEST_F(FaultFile, ProgramFailureStillProgramsThePage) {
    Flash flash = Flash::create(scratch_dir(), geometry_for_page(2048));
    flash.fault(5, "program-fail", 1);
    // One write call covers pages 0 and 1. Although page 0 succeeds, the call answers -1 EIO and
    // not a short count of 2048, so a caller can't tell from the result how much was stored.
    RunResult r =
        run(flash.dir(), {FLASHSIM_PROBE, "open", "/dev/mtd5", "rw", "write", "4096", "0"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"open 3", "write -1 EIO"}));
    std::vector<uint8_t> counts = flash.program_counts(5);
    // As nandsim's weak pages: the page takes the data, the program reports EIO.
    EXPECT_EQ(counts[0], 1);
    // The count and the byte check below go together: page 1 was programmed once, and its first
    // byte, at offset 2048, holds the written 0x00 where an erased cell would read 0xFF.
    EXPECT_EQ(counts[1], 1);
    EXPECT_EQ(flash.data(5)[2048], 0x00);
    EXPECT_EQ(counts[2], 0) << "the write stops at the failing page";
}

}  // namespace
}  // namespace flashsim::testing
