// The faults that fail one call with an errno and are then spent, and the
// faults of what a page gives back (its ECC bytes, its OOB) and of a marker
// that doesn't take, on /dev/mtd5 (2 MiB, 2 KiB pages, 128 KiB blocks).

#include <cerrno>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

constexpr uint32_t page = 2048, block = 128 * 1024;

struct OnceCase {
    const char* name;
    const char* kind;
    uint32_t index;
    int err;
    std::vector<std::string> steps;     // after "open /dev/mtd5 rw"
    std::vector<std::string> expected;  // the lines after "open 3"
};

void PrintTo(const OnceCase& c, std::ostream* os) {
    *os << c.name;
}

// Blocks 1 to 3 hold 0x00 in their first page, so a read shows whether a call
// that failed touched the cells.
class OnceTest : public SimTest, public ::testing::WithParamInterface<OnceCase> {
   protected:
    OnceTest() {
        for (uint32_t b = 1; b <= 3; ++b)
            flash_.program(5, b * block, std::vector<uint8_t>(page, 0));
    }
};

TEST_P(OnceTest, FailsTheFirstCallThatCoversItAndIsSpent) {
    const OnceCase& c = GetParam();
    flash_.fault(5, c.kind, c.index, static_cast<uint32_t>(c.err));
    flash_.log(true);
    std::vector<std::string> steps = {"open", "/dev/mtd5", "rw"};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    std::vector<std::string> out = probe(steps);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "open 3");
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), c.expected);
    EXPECT_TRUE(flash_.fault_lines().empty()) << flash_.fault_lines()[0];
    const std::string name = strerrorname_np(c.err);
    int logged = 0;
    for (const std::string& line : flash_.log_lines()) logged += line.ends_with("-> -1 " + name);
    EXPECT_EQ(logged, 1) << "one call failed, and the log names its errno";
}

const OnceCase once_cases[] = {
    {"EraseOfARangeCoveringTheBlock",
     "erase-errno",
     3,
     EINTR,
     {"erase", "0x20000", "0x20000", "erase", "0x40000", "0x40000", "pread", "1", "0x40000",
      "erase", "0x40000", "0x40000", "pread", "1", "0x40000", "pread", "1", "0x60000"},
     // Nothing of the failing request is erased, not even the block before.
     {"erase 0", "erase -1 EINTR", "pread 1 00", "erase 0", "pread 1 ff", "pread 1 ff"}},
    {"EraseFailsWithEnomem",
     "erase-errno",
     1,
     ENOMEM,
     {"erase", "0x20000", "0x20000", "erase", "0x20000", "0x20000"},
     {"erase -1 ENOMEM", "erase 0"}},
    {"WriteCoveringThePage",
     "program-errno",
     96,
     EAGAIN,
     {"seek", "0x2f000", "set", "write",   "2048",  "0",    "write", "4096",  "0", "seek",   "0",
      "cur",  "pread",   "1",   "0x30000", "write", "4096", "0",     "pread", "1", "0x30000"},
     // The first write ends before page 96 (0x30000); the second covers it,
     // fails with nothing programmed and the position left where it was.
     {"seek 192512", "write 2048", "write -1 EAGAIN", "seek 194560", "pread 1 ff", "write 4096",
      "pread 1 00"}},
    {"PwriteCoveringThePage",
     "program-errno",
     64,
     EROFS,
     {"pwrite", "2048", "0", "0x1f800", "pwrite", "4096", "0", "0x1f800", "pwrite", "2048", "0",
      "0x20000"},
     {"pwrite 2048", "pwrite -1 EROFS", "pwrite 2048"}},
    {"MemwriteCoveringThePage",
     "memwrite-errno",
     33,
     EPERM,
     {"memwrite", "0x10000", "4096",  "0",       "128",      "0",       "place", "memread",
      "0x10800",  "1",       "64",    "raw",     "memwrite", "0x10000", "4096",  "0",
      "128",      "0",       "place", "memread", "0x10800",  "1",       "1",     "raw"},
     {"memwrite -1 EPERM", "memread 0 len 1 ooblen 64 ecc 0 0 0 data ff oob ff*64", "memwrite 0",
      "memread 0 len 1 ooblen 1 ecc 0 0 0 data 00 oob 00"}},
    {"OobOnlyMemwriteOfThePage",
     "memwrite-errno",
     34,
     EACCES,
     {"memwrite", "0x10800", "~0", "0", "64", "0", "raw",
      "memwrite", "0x11000", "~0", "0", "64", "0", "raw",
      "memwrite", "0x11000", "~0", "0", "64", "0", "raw"},
     {"memwrite 0", "memwrite -1 EACCES", "memwrite 0"}},
    {"BadBlockQueryOfTheBlock",
     "badblock-errno",
     2,
     EINVAL,
     {"bad", "0x20000", "bad", "0x5ffff", "bad", "0x40000"},
     {"bad 0", "bad -1 EINVAL", "bad 0"}},
    {"BadBlockQueryWithEio",
     "badblock-errno",
     0,
     EIO,
     {"bad", "0", "bad", "0"},
     {"bad -1 EIO", "bad 0"}},
};

INSTANTIATE_TEST_SUITE_P(Mtd5, OnceTest, ::testing::ValuesIn(once_cases),
                         [](const auto& p) { return std::string(p.param.name); });

class OnceFaultTest : public SimTest {};

// Two descriptors of one device in one process each read the fault list at
// open; the fault still fails one call only.
TEST_F(OnceFaultTest, FiresOnceAcrossDescriptorsAndProcesses) {
    flash_.fault(5, "badblock-errno", 1, EINTR);
    flash_.fault(5, "badblock-errno", 1, EINTR);
    EXPECT_EQ(
        probe({"open", "/dev/mtd5", "rw", "open", "/dev/mtd5", "ro", "bad", "0x20000", "use", "3",
               "bad", "0x20000", "bad", "0x20000"}),
        (std::vector<std::string>{"open 3", "open 4", "bad -1 EINTR", "bad -1 EINTR", "bad 0"}))
        << "the fault was there twice";
    EXPECT_TRUE(flash_.fault_lines().empty());
    flash_.fault(5, "erase-errno", 1, EINTR);
    EXPECT_EQ(probe({"open", "/dev/mtd5", "rw", "open", "/dev/mtd5", "rw", "erase", "0x20000",
                     "0x20000", "use", "3", "erase", "0x20000", "0x20000"}),
              (std::vector<std::string>{"open 3", "open 4", "erase -1 EINTR", "erase 0"}));
    EXPECT_EQ(last("/dev/mtd5", {"erase", "0x20000", "0x20000"}), "erase 0");
}

TEST_F(OnceFaultTest, FileKeepsTheErrnoByName) {
    flash_.fault(5, "program-errno", 3, EINTR);
    flash_.fault(5, "erase-errno", 1, 524);
    EXPECT_EQ(flash_.fault_lines(), (std::vector<std::string>{"mtd5 program-errno 3 EINTR",
                                                              "mtd5 erase-errno 1 ENOTSUPP"}));
    EXPECT_EQ(last("/dev/mtd5", {"erase", "0x20000", "0x20000"}), "erase -1 ENOTSUPP");
    EXPECT_THROW(flash_.fault(5, "program-errno", 3, 0), std::invalid_argument);
    EXPECT_THROW(flash_.fault(5, "program-errno", 3, 9999), std::invalid_argument);
}

std::string memread(const std::string& rc, uint64_t len, uint64_t ooblen, const std::string& ecc,
                    const std::string& data, const std::string& oob) {
    return "memread " + rc + " len " + std::to_string(len) + " ooblen " + std::to_string(ooblen) +
           " ecc " + ecc + " data " + data + " oob " + oob;
}

std::string counters(uint32_t corrected, uint32_t failed) {
    return "eccstats 0 corrected " + std::to_string(corrected) + " failed " +
           std::to_string(failed) + " badblocks 0 bbtblocks 0";
}

// Only the ECC bytes are damaged: every ECC read is uncorrectable, for as
// long as the fault is there, while the data and OOB read back right.
TEST_F(OnceFaultTest, ReadbackEbadmsgLeavesTheBytesIntact) {
    flash_.program(5, page, std::vector<uint8_t>(page, 0x5a));
    flash_.fault(5, "readback-ebadmsg", 1);
    const std::vector<std::string> steps = {
        "open", "/dev/mtd5", "ro",  "memread", "0x800",   "2048",  "64",    "place", "memread",
        "0",    "2048",      "0",   "place",   "memread", "0x800", "2048",  "64",    "raw",
        "seek", "0x800",     "set", "readr",   "2048",    "oob",   "0x800", "64",    "eccstats"};
    std::string oob_hex;
    const std::vector<uint8_t> cells = flash_.oob(5);
    for (size_t i = 64; i < 128; ++i) oob_hex += hex_of(1, cells[i]);
    const std::string oob = "{cells:1:0:64}";
    const std::vector<std::string> expected =
        with_cells({"open 3", memread("-1 EBADMSG", page, 64, "8 0 0", "5a*2048", oob),
                    memread("0", page, 0, "0 0 0", "ff*2048", "-"),
                    memread("0", page, 64, "0 0 0", "5a*2048", oob), "seek 2048",
                    "read 2048 5a*2048", "oob 0 length 64 " + oob_hex, counters(0, 16)},
                   flash_, 5);
    EXPECT_EQ(probe(steps), expected);
    std::vector<std::string> again = expected;
    again.back() = counters(0, 32);
    EXPECT_EQ(probe(steps), again) << "it stays";
    EXPECT_EQ(flash_.fault_lines(), std::vector<std::string>{"mtd5 readback-ebadmsg 1"});
}

// A chip without a bad-block table whose marker can't be programmed: the
// block is erased, the call fails, and the block still reads good.
TEST_F(OnceFaultTest, MarkbadFailGoodLeavesTheBlockGood) {
    flash_.program(5, 2 * block, std::vector<uint8_t>(page, 0));
    flash_.fault(5, "markbad-fail-good", 2);
    EXPECT_EQ(
        probe({"open", "/dev/mtd5", "rw", "markbad", "0x40000", "bad", "0x40000", "markbad",
               "0x20000", "bad", "0x20000"}),
        (std::vector<std::string>{"open 3", "markbad -1 EIO", "bad 0", "markbad 0", "bad 1"}));
    EXPECT_EQ(last("/dev/mtd5", {"bad", "0x40000"}), "bad 0") << "in a later process too";
    EXPECT_EQ(flash_.marked_blocks(5), std::vector<uint32_t>{1});
    EXPECT_EQ(flash_.erase_counts(5)[2], 1);
    EXPECT_EQ(flash_.data(5)[2 * block], 0xFF);
    EXPECT_EQ(flash_.oob(5)[2 * 64 * 64], 0xFF) << "no marker";
    EXPECT_EQ(flash_.ecc_stats(5).badblocks, 1u);
    EXPECT_EQ(flash_.markbad_calls(5), 2u);
}

// Every MEMSETBADBLOCK call counts, refused ones too, on its own partition.
TEST_F(OnceFaultTest, CountsEveryMarkbadCall) {
    probe({"open",    "/dev/mtd5", "ro",       "markbad", "0",       "open",    "/dev/mtd5",
           "rw",      "markbad",   "0x200000", "markbad", "0x20000", "markbad", "0x20000",
           "open",    "/dev/mtd6", "rw",       "bad",     "0",       "erase",   "0",
           "0x20000", "memread",   "0",        "2048",    "64",      "place"});
    EXPECT_EQ(flash_.markbad_calls(5), 4u);
    EXPECT_EQ(flash_.markbad_calls(6), 0u);
    EXPECT_EQ(flash_.operations(6), 1u);
    RunResult r = run(flash_.dir(), {FLASHSIM_CLI, "info", flash_.dir()});
    EXPECT_NE(r.out.find("/dev/mtd5: 2 erases and page programs; 4 MEMSETBADBLOCK calls;"),
              std::string::npos)
        << r.out;
}

// One byte of the free area reads back inverted, whatever the read; the data
// and the ECC are fine.
struct OobReadbackCase {
    uint32_t page;
    uint32_t byte;  // the byte inverted
    uint32_t free;  // free bytes for MTD_OPS_AUTO_OOB
};

void PrintTo(const OobReadbackCase& c, std::ostream* os) {
    *os << c.page;
}

class OobReadbackTest : public SimTest, public ::testing::WithParamInterface<OobReadbackCase> {
   protected:
    OobReadbackTest() : SimTest(geometry_for_page(GetParam().page)) {}
};

TEST_P(OobReadbackTest, InvertsOneFreeByte) {
    const OobReadbackCase& c = GetParam();
    const uint32_t oob = flash_.geometry().oob;
    const std::string at = std::to_string(3 * c.page), n = std::to_string(oob);
    flash_.program(1, 3 * c.page, std::vector<uint8_t>(c.page, 0x5a));
    const std::vector<uint8_t> cells = flash_.oob(1);
    flash_.fault(1, "oob-readback", 3);
    // Page 3's OOB as written (its ECC bytes included), the byte inverted.
    std::vector<uint8_t> seen(cells.begin() + 3 * oob, cells.begin() + 4 * oob);
    seen[c.byte] ^= 0xFF;
    std::string seen_hex;
    for (uint8_t b : seen) seen_hex += hex_of(1, b);
    std::vector<uint8_t> four(cells.begin(), cells.begin() + 3 * oob);
    four.insert(four.end(), seen.begin(), seen.end());
    const std::string data = "5a*" + std::to_string(c.page);
    EXPECT_EQ(
        probe({"open",
               "/dev/mtd1",
               "ro",
               "oob",
               at,
               n,
               "memread",
               at,
               std::to_string(c.page),
               n,
               "place",
               "memread",
               at,
               std::to_string(c.page),
               n,
               "raw",
               "memread",
               at,
               std::to_string(c.page),
               std::to_string(c.free),
               "auto",
               "memread",
               "0",
               "~0",
               std::to_string(oob * 4),
               "place",
               "eccstats"}),
        (std::vector<std::string>{
            "open 3", "oob 0 length " + n + " " + seen_hex,
            memread("0", c.page, oob, "0 0 0", data, runs_of(seen)),
            memread("0", c.page, oob, "0 0 0", data, runs_of(seen)),
            memread("0", c.page, c.free, "0 0 0", data, "00 ff*" + std::to_string(c.free - 1)),
            // OOB only, the first four pages: the fourth has the byte.
            memread("0", 0, 4 * oob, "0 0 0", "-", runs_of(four)), counters(0, 0)}));
    EXPECT_EQ(flash_.oob(1), cells) << "the cells hold what was written";
    EXPECT_EQ(seen[c.byte], 0x00) << "a free byte, erased in the cells";
}

INSTANTIATE_TEST_SUITE_P(Chips, OobReadbackTest,
                         ::testing::Values(OobReadbackCase{512, 8, 8}, OobReadbackCase{2048, 2, 38},
                                           OobReadbackCase{4096, 2, 78}),
                         [](const auto& p) { return std::to_string(p.param.page); });

}  // namespace
}  // namespace flashsim::testing
