// MEMREAD and the ECC counters on /dev/mtd4 (2 MiB, 2 KiB pages, 64-byte OOB,
// 128 KiB blocks), opened read-only, with the ECC faults: what comes back, and
// how ECCGETSTATS moves.

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

// The numbers in the tables rest on these sizes: a block is 131072 / 2048 = 64 pages, so a fault
// on page 64 or 70 lies in the second block, and a page holds eight 256-byte ECC steps.
constexpr uint32_t page = 2048, block = 128 * 1024;

// What index means depends on the kind: a page for bitflips and ecc-fail, but the threshold itself
// for bitflip-threshold. Only bitflips uses arg here, as the number of flipped bits. The defaults
// let a kind that needs no numbers, such as memread-unknown, be written alone.
struct FaultSpec {
    const char* kind;
    uint32_t index = 0;
    uint32_t arg = 0;
};

struct ReadCase {
    const char* name;
    std::vector<FaultSpec> faults;
    std::vector<std::string> steps;     // after "open /dev/mtd4 ro"
    std::vector<std::string> expected;  // the lines after "open 3"
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the struct. Without it a failing case would be printed as the raw bytes of the object.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

// The partition as the fixture leaves it: page 0 holds 0x5a, the rest is
// erased.
std::vector<uint8_t> contents(size_t from, size_t len) {
    // Starts out erased, then the loop fills in what falls inside page 0. For example, contents(0,
    // 4096) is 2048 bytes of 0x5a followed by 2048 of 0xFF. This has to agree with what the
    // MemReadTest constructor programs.
    std::vector<uint8_t> bytes(len, 0xFF);
    for (size_t i = 0; i < len; ++i)
        if (from + i < page) bytes[i] = 0x5a;
    return bytes;
}

// Pages whose every 256-byte step is uncorrectable read back with two bits
// flipped at the start of each step.
std::vector<uint8_t> dead(std::vector<uint8_t> bytes, size_t from, uint32_t dead_page) {
    // Walks the device offsets of the page's steps and flips only those inside the window that
    // bytes covers, which begins at from. For dead_page 1 the offsets are 2048, 2304 and so on up
    // to 3840. The XOR with 0x03 turns a programmed 0x5a into 0x59 and an erased 0xFF into 0xFC.
    for (size_t at = size_t{dead_page} * page; at < size_t{dead_page + 1} * page; at += 256)
        if (at >= from && at < from + bytes.size()) bytes[at - from] ^= 0x03;
    return bytes;
}

// Builds the line the probe prints for one MEMREAD. len and ooblen are the counts handed back, not
// those asked for, so a refused request shows 0 0. ecc holds three numbers: uncorrectable steps,
// corrected bitflips, and the largest number of flips corrected in one step. A "-" stands for data
// or oob when no such buffer was given.
std::string memread(const std::string& rc, uint64_t len, uint64_t ooblen, const std::string& ecc,
                    const std::string& data, const std::string& oob) {
    return "memread " + rc + " len " + std::to_string(len) + " ooblen " + std::to_string(ooblen) +
           " ecc " + ecc + " data " + data + " oob " + oob;
}

// These strings are built at run time in order of declaration, and read_cases copies them into its
// own lines, so they must stay above the table.
const std::string p0 = runs_of(contents(0, page));
const std::string ff = "ff*64";
// Page 0's OOB: free bytes erased, the driver's ECC bytes of its data.
const std::string oob0 = "ff*40 {cells:0:40:24}";
// The probe's buffers hold 0xaa where the read stored nothing, so these show that a failed call
// left the caller's memory alone.
const std::string untouched_page = "aa*2048", untouched_oob = "aa*64";

// Page numbers and offsets decide the expected counts. With ecc-fail on page 3 and bitflips on
// page 70, the faults fall in different blocks and the maximum of 2 survives; with pages 1 and 0
// they share a block and it reads 0. A data-only read of 1024 bytes at 0x900 covers steps 1 to 4
// of page 1, so the flip in step 0 goes uncounted, while the same length at 0x800 meets it. When
// page 64 fails, the first block's 131072 bytes stand: 2048 of 0x5a and 129024 erased.
const ReadCase read_cases[] = {
    {"PageWithItsOob",
     {},
     {"memread", "0", "2048", "64", "place"},
     {memread("0", page, 64, "0 0 0", p0, oob0)}},
    {"CorrectedFlipGivesEUCLEAN",
     {{"bitflips", 0, 1}},
     {"memread", "0", "2048", "64", "place"},
     {memread("-1 EUCLEAN", page, 64, "0 1 1", p0, oob0)}},
    {"SeveralFlipsInOneStep",
     {{"bitflips", 0, 3}},
     {"memread", "0", "2048", "64", "place"},
     {memread("-1 EUCLEAN", page, 64, "0 3 3", p0, oob0)}},
    {"UncorrectablePageGivesEBADMSGAndItsData",
     {{"ecc-fail", 0}},
     {"memread", "0", "2048", "64", "place"},
     {memread("-1 EBADMSG", page, 64, "8 0 0", runs_of(dead(contents(0, page), 0, 0)), oob0)}},
    {"UncorrectableStepHidesTheMaximum",
     {{"ecc-fail", 1}, {"bitflips", 0, 2}},
     {"memread", "0", "4096", "128", "place"},
     {memread("-1 EBADMSG", 2 * page, 128, "8 2 0", runs_of(dead(contents(0, 2 * page), 0, 1)),
              oob0 + " ff*64")}},
    // Each erase block of the request is a driver read of its own.
    {"EachBlockReportsItsOwnMaximum",
     {{"ecc-fail", 3}, {"bitflips", 70, 2}},
     {"memread", "0", "262144", "8192", "place"},
     {memread("-1 EBADMSG", 2 * block, 8192, "8 2 2", runs_of(dead(contents(0, 2 * block), 0, 3)),
              oob0 + " ff*8128")}},
    // A page's second bitflips line is its second step.
    {"FlipsOfEachLineInAStepOfTheirOwn",
     {{"bitflips", 0, 1}, {"bitflips", 0, 2}},
     {"memread", "0", "2048", "64", "place", "memread", "0", "2048", "0", "raw", "memread", "0x100",
      "256", "0", "place"},
     {memread("-1 EUCLEAN", page, 64, "0 3 2", p0, oob0),
      memread("0", page, 0, "0 0 0", "5b 5a*255 59 5a*1791", "-"),
      memread("-1 EUCLEAN", 256, 0, "0 2 2", "5a*256", "-")}},
    {"RawShowsTheCellsAndCountsNothing",
     {{"bitflips", 0, 2}},
     {"memread", "0", "2048", "64", "raw"},
     {memread("0", page, 64, "0 0 0", "59 5a*2047", oob0)}},
    {"RawOfAnUncorrectablePage",
     {{"ecc-fail", 0}},
     {"memread", "0", "2048", "64", "raw"},
     {memread("0", page, 64, "0 0 0", runs_of(dead(contents(0, page), 0, 0)), oob0)}},
    {"GarbageIsInvisibleToTheEcc",
     {{"read-garbage", 0}},
     {"memread", "0", "2048", "64", "place"},
     {memread("0", page, 64, "0 0 0", "a5*2048", oob0)}},
    {"AutoPlacementOffersTheFreeBytes",
     {},
     {"memread", "0", "2048", "38", "auto"},
     {memread("0", page, 38, "0 0 0", p0, "ff*38")}},
    {"AutoOobPastTheFreeBytesLeft",
     {},
     {"memread", "0x1ff800", "2048", "39", "auto"},
     {memread("-1 EINVAL", 0, 0, "0 0 0", untouched_page, "aa*39")}},
    {"OobPastTheOobLeft",
     {},
     {"memread", "0x1ff800", "2048", "65", "place"},
     {memread("-1 EINVAL", 0, 0, "0 0 0", untouched_page, "aa*65")}},
    {"OobBeyondThePagesReadIsNotTaken",
     {},
     {"memread", "0", "2048", "128", "place"},
     {memread("0", page, 64, "0 0 0", p0, oob0 + " aa*64")}},
    {"UnknownMode",
     {},
     {"memread", "0", "2048", "64", "3"},
     {memread("-1 ENOTSUPP", 0, 0, "0 0 0", untouched_page, untouched_oob)}},
    {"RangePastTheEnd",
     {},
     {"memread", "0x1ff800", "4096", "0", "place"},
     {memread("-1 EINVAL", 0, 0, "0 0 0", "aa*4096", "-")}},
    // Without a buffer the length is ignored, and handed back as it was.
    {"NoDataBufferReadsOobOnly",
     {},
     {"memread", "0x800", "~2048", "64", "place"},
     {memread("0", page, 64, "0 0 0", "-", ff)}},
    {"NoOobBufferReadsDataOnly",
     {},
     {"memread", "0", "2048", "~64", "place"},
     {memread("0", page, 64, "0 0 0", p0, "-")}},
    {"UnalignedStartRunsIntoTheNextPage",
     {},
     {"memread", "0x400", "2048", "0", "place"},
     {memread("0", page, 0, "0 0 0", "5a*1024 ff*1024", "-")}},
    // Large pages read only the ECC steps a data-only read touches.
    {"SubPageReadCorrectsOnlyTheStepsItTouches",
     {{"bitflips", 1, 1}},
     {"memread", "0x900", "1024", "0", "place", "memread", "0x800", "1024", "0", "place"},
     {memread("0", 1024, 0, "0 0 0", "ff*1024", "-"),
      memread("-1 EUCLEAN", 1024, 0, "0 1 1", "ff*1024", "-")}},
    {"SubPageReadWithOobReadsTheWholePage",
     {{"bitflips", 1, 1}},
     {"memread", "0x900", "1024", "64", "place"},
     {memread("-1 EUCLEAN", 1024, 64, "0 1 1", "ff*1024", ff)}},
    {"FailingPageEndsTheReadWithNothingOfItsBlock",
     {{"read-fail", 1}},
     {"memread", "0", "4096", "0", "place"},
     {memread("-1 EIO", 0, 0, "0 0 0", "aa*4096", "-")}},
    {"FailingPageInTheSecondBlockKeepsTheFirst",
     {{"read-fail", 64}},
     {"memread", "0", "262144", "0", "place"},
     {memread("-1 EIO", block, 0, "0 0 0", "5a*2048 ff*129024 aa*131072", "-")}},
    {"FailingOobEndsAReadWithOob",
     {{"oob-fail", 0}},
     {"memread", "0", "2048", "64", "place", "memread", "0", "2048", "0", "place"},
     {memread("-1 EIO", 0, 0, "0 0 0", untouched_page, untouched_oob),
      memread("0", page, 0, "0 0 0", p0, "-")}},
    // On 6.1 MEMREAD reports every corrected flip, whatever the threshold;
    // only a threshold of 0 shows, flagging every read.
    {"ThresholdDoesNotHideCorrectedFlips",
     {{"bitflip-threshold", 4}, {"bitflips", 0, 1}},
     {"memread", "0", "2048", "64", "place"},
     {memread("-1 EUCLEAN", page, 64, "0 1 1", p0, oob0)}},
    {"ThresholdZeroFlagsCleanReads",
     {{"bitflip-threshold", 0}},
     {"memread", "0", "2048", "64", "place"},
     {memread("-1 EUCLEAN", page, 64, "0 0 0", p0, oob0)}},
    {"UnknownRequestAsOnOlderKernels",
     {{"memread-unknown"}},
     {"memread", "0", "2048", "64", "place", "read", "1"},
     {memread("-1 ENOTTY", page, 64, "0 0 0", untouched_page, untouched_oob), "read 1 5a"}},
};

class MemReadTest : public SimTest, public ::testing::WithParamInterface<ReadCase> {
   protected:
    // Page 0 is programmed before the test body sets the faults, so the cells and their ECC bytes
    // are good and a fault alters only what later reads give.
    MemReadTest() { flash_.program(4, 0, std::vector<uint8_t>(page, 0x5a)); }
};

TEST_P(MemReadTest, AnswersAsTheKernelDoes) {
    const ReadCase& c = GetParam();
    // Set before the probe starts and in table order, because order picks the step: {bitflips, 0,
    // 1} then {bitflips, 0, 2} turn byte 0 into 0x5b and byte 256 into 0x59, which a corrected
    // read counts as 3 flips with a maximum of 2.
    for (const FaultSpec& f : c.faults) flash_.fault(4, f.kind, f.index, f.arg);
    std::vector<std::string> steps = {"open", "/dev/mtd4", "ro"};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    std::vector<std::string> out = probe(steps);
    // Stops here on empty output, since out[0] and out.begin() + 1 below need at least one line.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "open 3");
    // oob0 holds a {cells:0:40:24} placeholder in place of literal ECC bytes, so the expected
    // lines go through with_cells together with the flash and partition number before they are
    // compared.
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()),
              with_cells(c.expected, flash_, 4));
}

// The case name becomes the end of the test's name, so GoogleTest needs it to be unique in the
// table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mtd4, MemReadTest, ::testing::ValuesIn(read_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Programs nothing, unlike MemReadTest, so the partition reads as 0xFF unless a test writes to it
// first.
class EccCounterTest : public SimTest {};

// The 0 after eccstats is the call's result, so this describes successful queries only. bbtblocks
// is fixed at 0 for these partitions.
std::string counters(uint32_t corrected, uint32_t failed, uint32_t bad = 0) {
    return "eccstats 0 corrected " + std::to_string(corrected) + " failed " +
           std::to_string(failed) + " badblocks " + std::to_string(bad) + " bbtblocks 0";
}

// read() counts as MEMREAD does, MEMREADOOB and raw reads not at all, and a
// part of a large page counts only the steps it covers.
TEST_F(EccCounterTest, MoveForEveryReadPathAsTheKernelCountsThem) {
    // One correctable flip in page 1 and eight uncorrectable steps in page 2 let the two counters
    // move separately: the read at 0x800 adds 1 to corrected, the MEMREAD at 0x1000 adds 8 to
    // failed.
    flash_.fault(4, "bitflips", 1, 1);
    flash_.fault(4, "ecc-fail", 2);
    std::vector<std::string> out = probe(
        {"open", "/dev/mtd4", "ro",      "eccstats", "seek",    "0x800",  "set",   "readr",
         "2048", "eccstats",  "memread", "0x1000",   "2048",    "64",     "place", "eccstats",
         "oob",  "0x1000",    "4",       "eccstats", "memread", "0x1000", "2048",  "64",
         "raw",  "eccstats",  "seek",    "0x1200",   "set",     "readr",  "1024",  "eccstats"});
    // Each step prints one line, seeks included, so the indexes below count every step from the
    // open at 0. A step added in the middle shifts all the later ones.
    ASSERT_EQ(out.size(), 14u);
    EXPECT_EQ(out[1], counters(0, 0));
    EXPECT_EQ(out[3], "read 2048 ff*2048") << "corrected data reach read()";
    EXPECT_EQ(out[4], counters(1, 0));
    EXPECT_EQ(out[6], counters(1, 8));
    EXPECT_EQ(out[7], "oob 0 length 4 ffffffff");
    EXPECT_EQ(out[8], counters(1, 8));
    EXPECT_EQ(out[10], counters(1, 8));
    // Offset 0x1200 is 512 bytes into page 2, so 1024 bytes cover four of its eight steps. Each
    // begins with 0xFF ^ 0x03 = 0xFC.
    EXPECT_EQ(out[12], "read 1024 fc ff*255 fc ff*255 fc ff*255 fc ff*255")
        << "uncorrected data reach read(), which succeeds";
    // The four steps just read are counted again although the MEMREAD had already failed on them:
    // 8 + 4 = 12. The counters add up reads, not distinct faulty places.
    EXPECT_EQ(out[13], counters(1, 12));
}

TEST_F(EccCounterTest, PersistAcrossProcessesPerPartition) {
    flash_.fault(4, "ecc-fail", 2);
    flash_.fault(4, "bad", 3);
    // The probe's output is not checked here; the 8 failed steps seen by the next process prove
    // that the read took place, even on a descriptor opened for writing only.
    probe({"open", "/dev/mtd4", "wo", "memread", "0x1000", "2048", "0", "place"});
    EXPECT_EQ(probe({"open", "/dev/mtd4", "ro", "eccstats", "open", "/dev/mtd5", "ro", "eccstats"}),
              (std::vector<std::string>{"open 3", counters(0, 8, 1), "open 4", counters(0, 0)}));
    // The test process reads the same totals through the Flash object, without going through a
    // device.
    EccStats s = flash_.ecc_stats(4);
    EXPECT_EQ(s.corrected, 0u);
    EXPECT_EQ(s.failed, 8u);
    EXPECT_EQ(s.badblocks, 1u);
    EXPECT_EQ(flash_.ecc_stats(5).failed, 0u);
}

// Hamming steps of 256 bytes: a dead page has page/256 of them; a read of 256
// bytes covers one on large pages and the whole page on 512-byte ones.
class EccGeometryTest : public SimTest, public ::testing::WithParamInterface<uint32_t> {
   protected:
    // GetParam() is static in GoogleTest and set before the fixture is built, so it can already
    // choose the geometry for the SimTest base.
    EccGeometryTest() : SimTest(geometry_for_page(GetParam())) {}
};

TEST_P(EccGeometryTest, CountsTheStepsOfTheChip) {
    // steps comes to 2, 8 and 16 for pages of 512, 2048 and 4096 bytes. The OOB size is asked of
    // the geometry because it changes with the page size too.
    const uint32_t p = GetParam(), steps = p / 256, oob = flash_.geometry().oob;
    flash_.fault(1, "ecc-fail", 1);
    std::vector<std::string> out =
        probe({"open", "/dev/mtd1", "ro", "memread", std::to_string(p), std::to_string(p),
               std::to_string(oob), "place", "pread", "256", std::to_string(p), "eccstats"});
    ASSERT_EQ(out.size(), 4u);
    // rfind with position 0 matches only at the very start and returns 0 then, which makes this a
    // prefix test. The data and OOB that follow are left out of the comparison.
    EXPECT_EQ(out[1].rfind("memread -1 EBADMSG len " + std::to_string(p) + " ooblen " +
                               std::to_string(oob) + " ecc " + std::to_string(steps) + " 0 0",
                           0),
              0u)
        << out[1];
    // The MEMREAD of the page and the 256-byte pread both count: 2 + 2 = 4 for 512-byte pages, 8 +
    // 1 = 9 for 2048 and 16 + 1 = 17 for 4096.
    EXPECT_EQ(out[3], counters(0, steps + (p == 512 ? 2 : 1)));
}

INSTANTIATE_TEST_SUITE_P(Chips, EccGeometryTest, ::testing::Values(512u, 2048u, 4096u));

}  // namespace
}  // namespace flashsim::testing

namespace flashsim::testing {
namespace {

// The same calls from a program built with ASan and UBSan.
TEST_F(EccCounterTest, ReadSideRunsUnderAsan) {
    // This fixture leaves the partition erased, so page 0 must be programmed here for contents()
    // and oob0 to match.
    flash_.program(4, 0, std::vector<uint8_t>(page, 0x5a));
    flash_.fault(4, "bitflips", 0, 1);
    flash_.fault(4, "ecc-fail", 1);
    // The second argument swaps in the sanitized probe. The steps take in reads with and without
    // OOB, one spanning a whole block, and end with a mode that is refused.
    std::vector<std::string> out =
        probe({"open",  "/dev/mtd4", "ro",      "flock",   "exnb", "memread", "0",
               "4096",  "128",       "place",   "memread", "0",    "131072",  "0",
               "place", "eccstats",  "memread", "0",       "2048", "64",      "9"},
              FLASHSIM_PROBE_ASAN);
    // Both reads cover pages 0 and 1, so each reports 8 uncorrectable steps and 1 flip, with the
    // maximum hidden because they share a block. The counters hold the sum of the two, 2 and 16,
    // and the refused last call comes after they are read.
    EXPECT_EQ(
        out,
        with_cells(
            {"open 3", "flock 0",
             memread("-1 EBADMSG", 2 * page, 128, "8 1 0",
                     runs_of(dead(contents(0, 2 * page), 0, 1)), oob0 + " ff*64"),
             memread("-1 EBADMSG", block, 0, "8 1 0", runs_of(dead(contents(0, block), 0, 1)), "-"),
             counters(2, 16), memread("-1 ENOTSUPP", 0, 0, "0 0 0", "aa*2048", "aa*64")},
            flash_, 4));
}

}  // namespace
}  // namespace flashsim::testing
