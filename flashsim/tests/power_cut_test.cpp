// Power cuts: the fault "cut N" kills the process at its N-th erase or page
// program of the device, leaving that block half erased or that page half
// programmed (torn), and is spent by firing.

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

constexpr uint32_t page = 2048, block = 128 * 1024, pages_per_block = 64;
constexpr int killed = 128 + 9;

class PowerCutTest : public SimTest {
   protected:
    RunResult on_mtd4(std::vector<std::string> steps) {
        steps.insert(steps.begin(), {FLASHSIM_PROBE, "open", "/dev/mtd4", "rw"});
        return run(flash_.dir(), steps);
    }
    std::vector<std::string> read_back(const std::string& at, const std::string& len) {
        return probe({"open", "/dev/mtd4", "ro", "memread", at, len, "0", "place"});
    }
};

struct CutCase {
    const char* name;
    uint32_t n;                       // the operation cut
    std::vector<std::string> steps;   // after "open /dev/mtd4 rw"
    std::vector<std::string> before;  // what the probe printed before it died
    std::vector<uint32_t> torn;       // pages torn afterwards
    std::string first_page;           // data of the first torn page, as runs
    std::string log;                  // the log's last line
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

// The first half of a torn page took its data; every 256-byte step reads back
// with two bits flipped, which the ECC cannot mend.
std::string torn_runs(uint8_t written, uint8_t old) {
    std::vector<uint8_t> bytes(page, old);
    for (uint32_t i = 0; i < page / 2; ++i) bytes[i] = written & old;
    for (uint32_t at = 0; at < page; at += 256) bytes[at] ^= 0x03;
    return runs_of(bytes);
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t p = from; p < to; ++p) v.push_back(p);
    return v;
}

const CutCase cut_cases[] = {
    {"SecondPageOfAWrite",
     2,
     {"seek", "0x40000", "set", "write", "8192", "0"},
     {"open 3", "seek 262144"},
     {129},
     torn_runs(0x00, 0xFF),
     "mtd4 cut program 0x40800 -> SIGKILL"},
    {"FirstPageOfAMemWrite",
     1,
     {"memwrite", "0", "4096", "0x0f", "128", "0", "place"},
     {"open 3"},
     {0},
     torn_runs(0x0f, 0xFF),
     "mtd4 cut program 0x0 -> SIGKILL"},
    {"SecondBlockOfAnErase",
     2,
     {"erase", "0", "0x40000"},
     {"open 3"},
     range(pages_per_block + pages_per_block / 2, 2 * pages_per_block),
     torn_runs(0x00, 0x00),
     "mtd4 cut erase 0x20000 -> SIGKILL"},
    {"AfterAnEraseThePageProgram",
     2,
     {"erase", "0x20000", "0x20000", "seek", "0x20000", "set", "write", "2048", "0x30"},
     {"open 3", "erase 0", "seek 131072"},
     {64},
     torn_runs(0x30, 0xFF),
     "mtd4 cut program 0x20000 -> SIGKILL"},
    {"MarkerOfABadBlock",
     2,
     {"markbad", "0x20000"},
     {"open 3"},
     {64},
     torn_runs(0xFF, 0xFF),
     "mtd4 cut program 0x20000 -> SIGKILL"},
};

class PowerCutCaseTest : public PowerCutTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PowerCutCaseTest, TearsTheOperationAndKillsTheProcess) {
    const CutCase& c = GetParam();
    // Block 1 holds zeros, so a torn erase shows old cells.
    flash_.program(4, block, std::vector<uint8_t>(block, 0x00));
    flash_.fault(4, "cut", c.n);
    flash_.log(true);
    RunResult r = on_mtd4(c.steps);
    EXPECT_EQ(r.status, killed);
    EXPECT_EQ(lines_of(r.out), c.before);
    EXPECT_TRUE(flash_.fault_lines().empty()) << "the cut is spent before the kill";
    EXPECT_EQ(flash_.log_lines().back(), c.log);
    std::vector<uint8_t> torn = flash_.torn_pages(4);
    std::vector<uint32_t> torn_list;
    for (uint32_t p = 0; p < torn.size(); ++p)
        if (torn[p]) torn_list.push_back(p);
    EXPECT_EQ(torn_list, c.torn);
    ASSERT_FALSE(c.torn.empty());
    const std::string at = std::to_string(uint64_t{c.torn[0]} * page);
    EXPECT_EQ(
        read_back(at, "2048"),
        (std::vector<std::string>{"open 3", "memread -1 EBADMSG len 2048 ooblen 0 ecc 8 0 0 data " +
                                                c.first_page + " oob -"}));
    // A rerun is not cut again.
    r = on_mtd4(c.steps);
    EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Mtd4, PowerCutCaseTest, ::testing::ValuesIn(cut_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(PowerCutTest, TornEraseKeepsTheFirstHalfErased) {
    flash_.program(4, 0, std::vector<uint8_t>(block, 0x00));
    flash_.fault(4, "cut", 1);
    EXPECT_EQ(on_mtd4({"erase", "0", "0x20000"}).status, killed);
    EXPECT_EQ(read_back("0", "65536"),
              (std::vector<std::string>{
                  "open 3", "memread 0 len 65536 ooblen 0 ecc 0 0 0 data ff*65536 oob -"}));
    EXPECT_EQ(flash_.erase_counts(4)[0], 1);
    EXPECT_EQ(flash_.program_counts(4)[0], 0);
}

TEST_F(PowerCutTest, EraseMendsTornPages) {
    flash_.fault(4, "cut", 1);
    EXPECT_EQ(on_mtd4({"write", "2048", "0"}).status, killed);
    EXPECT_EQ(flash_.torn_pages(4)[0], 1);
    EXPECT_EQ(on_mtd4({"erase", "0", "0x20000", "write", "2048", "0x44"}).status, 0);
    EXPECT_EQ(flash_.torn_pages(4)[0], 0);
    EXPECT_EQ(read_back("0", "2048"),
              (std::vector<std::string>{
                  "open 3", "memread 0 len 2048 ooblen 0 ecc 0 0 0 data 44*2048 oob -"}));
}

// Each process counts from its own start, and each device on its own.
TEST_F(PowerCutTest, CountsPerProcessAndDevice) {
    flash_.fault(4, "cut", 2);
    EXPECT_EQ(on_mtd4({"write", "2048", "0"}).status, 0);
    EXPECT_EQ(on_mtd4({"seek", "0x800", "set", "write", "2048", "0", "open", "/dev/mtd5", "rw",
                       "write", "2048", "0"})
                  .status,
              0);
    EXPECT_EQ(flash_.fault_lines(), std::vector<std::string>{"mtd4 cut 2"});
    EXPECT_EQ(flash_.operations(4), 2u);
    EXPECT_EQ(flash_.operations(5), 1u);
}

// The way to cut a whole command at every step: count its operations once,
// then cut each in turn on a fresh flash. Every cut leaves exactly one torn
// spot; one past the last never fires.
TEST_F(PowerCutTest, EveryOperationOfACommandCanBeCut) {
    const std::vector<std::string> command = {"erase", "0",     "0x40000", "write",
                                              "4096",  "0x11",  "seek",    "0x20000",
                                              "set",   "write", "4096",    "0x22"};
    EXPECT_EQ(on_mtd4(command).status, 0);
    const uint64_t total = flash_.operations(4);
    EXPECT_EQ(total, 6u) << "two erases and four page programs";
    for (uint32_t n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE("cut " + std::to_string(n));
        flash_ = Flash::create(flash_.dir(), geometry_for_page(2048));
        flash_.fault(4, "cut", n);
        RunResult r = on_mtd4(command);
        std::vector<uint8_t> torn = flash_.torn_pages(4);
        uint32_t torn_count = 0;
        for (uint8_t t : torn) torn_count += t;
        if (n <= total) {
            EXPECT_EQ(r.status, killed);
            EXPECT_EQ(flash_.operations(4), n);
            EXPECT_GT(torn_count, 0u);
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(torn_count, 0u);
            EXPECT_EQ(flash_.fault_lines().size(), 1u);
        }
    }
}

}  // namespace
}  // namespace flashsim::testing
