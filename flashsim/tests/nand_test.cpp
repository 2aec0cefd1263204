// NAND semantics of the simulated devices, seen through real system calls.

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

using AccessMode = ScratchTest;
using PartialPages = ScratchTest;
using ProgramCounts = ScratchTest;
using SmallPageBadBlock = ScratchTest;

// Each preset chip, driven at its own page size.
class GeometryTest : public SimTest, public ::testing::WithParamInterface<uint32_t> {
   protected:
    // googletest sets the parameter before it constructs the fixture, so GetParam() is already
    // valid in this base initializer, and each test gets a flash of its own page size.
    GeometryTest() : SimTest(geometry_for_page(GetParam())) {}
    Geometry g() const { return flash_.geometry(); }
    std::string page() const { return std::to_string(g().page); }
    std::string block() const { return std::to_string(g().block); }
};

// The size is the same 524288 on the three chips; block, page and OOB sizes follow the geometry,
// so they are built from it and not written out.
TEST_P(GeometryTest, ReportsGeometryAsMemGetInfo) {
    EXPECT_EQ(last("/dev/mtd3", {"info"}), "info 0 size 524288 erasesize " + block() +
                                               " writesize " + page() + " oobsize " +
                                               std::to_string(g().oob) + " type 4");
}

// Programming can only clear bits, so the second write leaves the AND of both: 0xf0 & 0x3c = 0x30.
// Each write moves the position, hence the seek back to 0 before the second write and again before
// the read.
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

// Block 1 gets a page of zeros first, so that the 0xFF read back can only come from the erase.
TEST_P(GeometryTest, EraseSetsDataAndOobToFFAndResetsProgramCounts) {
    flash_.program(2, g().block, std::vector<uint8_t>(g().page, 0x00));
    std::vector<std::string> out =
        probe({"open", "/dev/mtd2", "rw", "erase", block(), block(), "seek", block(), "set", "read",
               page(), "oob", block(), std::to_string(g().oob)});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[1], "erase 0");
    EXPECT_EQ(out[3], "read " + page() + " " + hex_of(g().page, 0xFF));
    EXPECT_EQ(out[4], "oob 0 length " + std::to_string(g().oob) + " " + hex_of(g().oob, 0xFF));
    // Program counts are kept per page: block size over page size is the index of block 1's first
    // page, 64 for 2 KiB pages in 128 KiB blocks.
    EXPECT_EQ(flash_.program_counts(2)[g().block / g().page], 0);
    // One count per block, and only block 1 may show an erase; comparing the whole vector also
    // catches an erase that spills into a neighbour.
    std::vector<uint8_t> expected(flash_.size(2) / g().block, 0);
    expected[1] = 1;
    EXPECT_EQ(flash_.erase_counts(2), expected);
}

TEST_P(GeometryTest, WritesMustBeAlignedToTheSubPage) {
    // Two sub-pages a page on the 512-byte chip, four on the others: 256, 512 and 1024 bytes.
    const uint32_t sub = g().page == 512 ? 256 : g().page / 4;
    const std::string s = std::to_string(sub);
    EXPECT_EQ(last("/dev/mtd1", {"write", s, "0"}), "write " + s);
    // One write has a bad length at an aligned start, the next a good length at an unaligned
    // start, so each half of the rule is tested alone.
    EXPECT_EQ(last("/dev/mtd1", {"write", std::to_string(sub - 1), "0"}), "write -1 EINVAL");
    EXPECT_EQ(last("/dev/mtd1", {"seek", "1", "set", "write", s, "0"}), "write -1 EINVAL");
    EXPECT_EQ(flash_.program_counts(1)[0], 1) << "refused writes program nothing";
}

INSTANTIATE_TEST_SUITE_P(Chips, GeometryTest, ::testing::Values(512u, 2048u, 4096u));

}  // namespace
}  // namespace flashsim::testing

namespace flashsim::testing {
namespace {

// One call on /dev/mtd3 (512 KiB, 2 KiB pages, 128 KiB blocks) after some
// set-up steps, and the line it must print.
struct EdgeCase {
    // Becomes part of the googletest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Probe commands run in order on one descriptor; only the line of the last one is compared.
    std::vector<std::string> steps;
    const char* expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// EdgeCase; failures then print the case name instead of raw bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceEdgeTest : public SimTest, public ::testing::WithParamInterface<EdgeCase> {};

// The device ends at 524288 (0x80000), and its last page starts at 522240 (0x7f800). In an OOB
// address the offset within the 2 KiB page is the column: 0x803 is column 3 of page 1, which
// leaves 64 - 3 = 61 bytes, so 61 passes and 62 is refused. An erase of length 0 succeeds even
// from the unaligned 0x800.
const EdgeCase edge_cases[] = {
    {"SeekToTheEndIsAllowed", {"seek", "524288", "set"}, "seek 524288"},
    {"SeekPastTheEndIsRefused", {"seek", "524289", "set"}, "seek -1 EINVAL"},
    {"SeekBeforeTheStartIsRefused", {"seek", "-1", "set"}, "seek -1 EINVAL"},
    {"SeekEndGivesTheSize", {"seek", "0", "end"}, "seek 524288"},
    {"SeekEndBackwards", {"seek", "-2048", "end"}, "seek 522240"},
    {"SeekCurAddsToThePosition", {"seek", "4096", "set", "seek", "2048", "cur"}, "seek 6144"},
    {"SeekDataPastTheEnd", {"seek", "524288", "data"}, "seek -1 ENXIO"},
    {"SeekHoleIsTheEnd", {"seek", "0", "hole"}, "seek 524288"},
    {"SeekWithUnknownWhence", {"seek", "0", "bogus"}, "seek -1 EINVAL"},
    {"ReadAtTheEndGivesNothing", {"seek", "524288", "set", "read", "2048"}, "read 0"},
    {"ReadIsCutAtTheEnd", {"seek", "524287", "set", "read", "2048"}, "read 1 ff"},
    {"ReadMovesThePosition", {"read", "2048", "seek", "0", "cur"}, "seek 2048"},
    {"WriteAtTheEndHasNoSpace", {"seek", "524288", "set", "write", "2048", "0"}, "write -1 ENOSPC"},
    {"WriteIsCutAtTheEnd", {"seek", "522240", "set", "write", "4096", "0"}, "write 2048"},
    {"WriteMovesThePosition", {"write", "2048", "0", "seek", "0", "cur"}, "seek 2048"},
    {"EmptyWriteDoesNothing", {"write", "0", "0"}, "write 0"},
    {"EraseOneBlock", {"erase", "0x20000", "0x20000"}, "erase 0"},
    {"EraseSeveralBlocks", {"erase", "0", "0x80000"}, "erase 0"},
    {"EraseUnalignedStart", {"erase", "0x800", "0x20000"}, "erase -1 EINVAL"},
    {"EraseUnalignedLength", {"erase", "0", "0x800"}, "erase -1 EINVAL"},
    {"EraseStartingAtTheEnd", {"erase", "0x80000", "0x20000"}, "erase -1 EINVAL"},
    {"EraseRunningPastTheEnd", {"erase", "0x60000", "0x40000"}, "erase -1 EINVAL"},
    {"EraseOfNothingSucceeds", {"erase", "0x800", "0"}, "erase 0"},
    {"BadBlockQueryInsideABlock", {"bad", "0x20800"}, "bad 0"},
    {"BadBlockQueryAtTheEnd", {"bad", "0x80000"}, "bad -1 EINVAL"},
    {"BadBlockQueryBeforeTheStart", {"bad", "-1"}, "bad -1 EINVAL"},
    {"OobOfOnePage", {"oob", "0x800", "64"}, "oob 0 length 64 "},
    {"OobRunsOnIntoTheNextPages", {"oob", "0", "192"}, "oob 0 length 192 "},
    {"OobFromAColumn", {"oob", "0x803", "61"}, "oob 0 length 61 "},
    // A request refused before the read leaves its length as it was; one
    // refused by the read itself gets the count read, 0.
    {"OobFromAColumnPastThePage", {"oob", "0x803", "62"}, "oob -1 EINVAL length 62"},
    {"OobColumnAtTheOobEnd", {"oob", "0x840", "1"}, "oob -1 EINVAL length 1"},
    {"OobColumnBeyondTheOob", {"oob", "0x850", "1"}, "oob -1 EINVAL length 0"},
    {"OobLongerThanTheKernelTakes", {"oob", "0", "4097"}, "oob -1 EINVAL length 4097"},
    {"OobPastTheLastPage", {"oob", "0x7f800", "128"}, "oob -1 EINVAL length 0"},
    {"OobAtTheEnd", {"oob", "0x80000", "64"}, "oob -1 EINVAL length 0"},
    {"OobBeyondTheEnd", {"oob", "0x80800", "0"}, "oob -1 EINVAL length 0"},
    {"OobOfNothing", {"oob", "0", "0"}, "oob 0 length 0"},
    {"UnknownRequest", {"ioctl", "0x4d17"}, "ioctl -1 ENOTTY"},
};

// Expands the shorthand for erased OOB. The prefix test comes first, so back() is not reached on
// an empty string. The prefix is 13 characters long, and stoul stops at the trailing blank: "oob 0
// length 64 " gives 64. "oob 0 length 0" has no trailing blank and is returned unchanged.
std::string expected_oob(const EdgeCase& c) {
    std::string e = c.expected;
    if (e.rfind("oob 0 length ", 0) == 0 && e.back() == ' ') {
        size_t n = std::stoul(e.substr(13));
        e += hex_of(n, 0xFF);
    }
    return e;
}

// An expectation "oob 0 length N " stands for N bytes of 0xFF after it.
TEST_P(DeviceEdgeTest, AnswersAsTheKernelDoes) {
    EXPECT_EQ(last("/dev/mtd3", GetParam().steps), expected_oob(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Mtd3, DeviceEdgeTest, ::testing::ValuesIn(edge_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace flashsim::testing

namespace flashsim::testing {
namespace {

// Block 2 of /dev/mtd4 is marked bad.
class BadBlockTest : public SimTest {
   protected:
    // Set in the constructor, so the fault is in place before a test body opens the device.
    BadBlockTest() { flash_.fault(4, "bad", 2); }
    static constexpr uint32_t block = 128 * 1024;
};

TEST_F(BadBlockTest, IsReportedAsBadOnlyForItsOwnBlock) {
    // The offsets probe both edges: block 1, then the first byte and the last page of block 2,
    // then the first byte of block 3.
    std::vector<std::string> out = probe({"open", "/dev/mtd4", "ro", "bad", "0x20000", "bad",
                                          "0x40000", "bad", "0x5f800", "bad", "0x60000"});
    EXPECT_EQ(out, (std::vector<std::string>{"open 3", "bad 0", "bad 1", "bad 1", "bad 0"}));
}

TEST_F(BadBlockTest, RefusesEraseAndProgramWithEIO) {
    EXPECT_EQ(last("/dev/mtd4", {"erase", "0x40000", "0x20000"}), "erase -1 EIO");
    // 0x40800 is page 1 of block 2, whose program count is at 2 * 64 + 1 = 129.
    EXPECT_EQ(last("/dev/mtd4", {"seek", "0x40800", "set", "write", "2048", "0"}), "write -1 EIO");
    EXPECT_EQ(flash_.erase_counts(4)[2], 0);
    EXPECT_EQ(flash_.program_counts(4)[2 * 64 + 1], 0);
}

TEST_F(BadBlockTest, EraseOverSeveralBlocksStopsAtIt) {
    // Blocks 0 and 3 get some zeros; a byte of block 3 that is still 0x00 afterwards shows that
    // the erase didn't reach it.
    flash_.program(4, 0, std::vector<uint8_t>(16, 0));
    flash_.program(4, 3 * block, std::vector<uint8_t>(16, 0));
    // The request covers blocks 0 to 3. Blocks are erased in order, so 0 and 1 are already done
    // when block 2 ends it with EIO; the error doesn't mean that nothing changed.
    EXPECT_EQ(last("/dev/mtd4", {"erase", "0", "0x80000"}), "erase -1 EIO");
    std::vector<uint8_t> erases = flash_.erase_counts(4);
    EXPECT_EQ(erases[0], 1);
    EXPECT_EQ(erases[1], 1);
    EXPECT_EQ(erases[3], 0) << "blocks after the bad one are left as they were";
    EXPECT_EQ(flash_.data(4)[3 * block], 0x00);
}

TEST_F(BadBlockTest, CarriesTheMarkerInItsFirstPageOob) {
    std::vector<uint8_t> oob = flash_.oob(4);
    const size_t first = 2 * 64 * 64;  // block 2, page 0, 64 OOB bytes a page
    EXPECT_EQ(oob[first], 0x00);
    EXPECT_EQ(oob[first + 1], 0xFF);
    EXPECT_EQ(oob[first + 64], 0xFF) << "only the first page carries it";
    EXPECT_EQ(last("/dev/mtd4", {"oob", "0x40000", "2"}), "oob 0 length 2 00ff");
}

TEST_F(BadBlockTest, CanStillBeRead) {
    // A bad block refuses erase and program but not read; its data was not programmed, so it reads
    // as 0xFF.
    EXPECT_EQ(last("/dev/mtd4", {"seek", "0x40000", "set", "read", "4"}), "read 4 ffffffff");
}

// With 512-byte pages the marker sits in OOB byte 5, and byte 0 stays 0xFF, unlike the 2 KiB chip,
// where it is byte 0.
TEST_F(SmallPageBadBlock, CarriesTheMarkerInOobByteFive) {
    Flash flash = Flash::create(scratch_dir(), geometry_for_page(512));
    flash.fault(1, "bad", 1);
    std::vector<uint8_t> oob = flash.oob(1);
    const size_t first = 1 * 32 * 16;  // block 1, page 0, 16 OOB bytes a page
    EXPECT_EQ(oob[first + 5], 0x00);
    EXPECT_EQ(oob[first + 0], 0xFF);
}

// The errnos differ by call: write() on a read-only descriptor gives EBADF, while the erase ioctl
// gives EPERM. The refusals don't disturb the descriptor, which still reads.
TEST_F(AccessMode, ReadOnlyDescriptorsCanNeitherWriteNorErase) {
    Flash flash = Flash::create(scratch_dir(), geometry_for_page(2048));
    RunResult r = run(flash.dir(), {FLASHSIM_PROBE, "open", "/dev/mtd1", "ro", "write", "2048", "0",
                                    "erase", "0", "0x20000", "read", "1"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"open 3", "write -1 EBADF",
                                                         "erase -1 EPERM", "read 1 ff"}));
    r = run(flash.dir(), {FLASHSIM_PROBE, "open", "/dev/mtd1", "wo", "read", "1"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"open 3", "read -1 EBADF"}));
}

// The second write starts at 512, where the first left the position, and ends at 2560: 1536 bytes
// finish page 0 and 512 go into page 1. Byte 2560 is thus the first one left erased.
TEST_F(PartialPages, SubPageWritesAreEachCountedAsAProgramOfThePage) {
    Flash flash = Flash::create(scratch_dir(), geometry_for_page(2048));
    RunResult r = run(flash.dir(), {FLASHSIM_PROBE, "open", "/dev/mtd1", "rw", "write", "512",
                                    "0x0f", "write", "2048", "0x00"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"open 3", "write 512", "write 2048"}));
    std::vector<uint8_t> counts = flash.program_counts(1);
    EXPECT_EQ(counts[0], 2) << "512 bytes at 0, then 1536 more from a write that ran into page 1";
    EXPECT_EQ(counts[1], 1);
    std::vector<uint8_t> data = flash.data(1);
    EXPECT_EQ(data[0], 0x0f);
    EXPECT_EQ(data[511], 0x0f);
    EXPECT_EQ(data[512], 0x00);
    EXPECT_EQ(data[2560], 0xFF);
}

TEST_F(ProgramCounts, SaturateAt255) {
    Flash flash = Flash::create(scratch_dir(), geometry_for_page(512), {16 * 1024});
    // Programming 0xFF clears no bits but still counts. The count is a byte, so without saturation
    // 300 programs would wrap to 300 - 256 = 44 and look like few.
    for (int i = 0; i < 300; ++i) flash.program(0, 0, {0xFF});
    EXPECT_EQ(flash.program_counts(0)[0], 255);
}

}  // namespace
}  // namespace flashsim::testing
