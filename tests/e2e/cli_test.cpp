/*
 * Runs the tool with command lines it must refuse and compares exit status, standard output and
 * standard error exactly, then checks that the flash is unchanged. The table rows hold their
 * expected text with a placeholder for the program, which with_program fills in when the test
 * runs. A separate test covers a well-formed partition word that passes parsing and fails when the
 * device is opened.
 */
#include "support.h"

namespace {

struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output, with NANDTOOL standing for argv[0]
    // Compared exactly too, so a row that omits it demands silence on standard error.
    std::string err = "";
};

// Keeps test names readable and stable.
void PrintTo(const CliCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << " ";
}

std::string with_program(std::string text) {
    const std::string key = "NANDTOOL";
    // Each round searches from the start again, so the loop ends only if NANDTOOL_PATH doesn't
    // itself contain the key.
    for (size_t pos; (pos = text.find(key)) != std::string::npos;) {
        text.replace(pos, key.size(), NANDTOOL_PATH);
    }
    return text;
}

const char* kUsage =
    "Usage options:\n    NANDTOOL dump\n    NANDTOOL erase mtdx\n"
    "    NANDTOOL write mtdx <file> [<sha256>]\n    NANDTOOL read mtdx size <file>\n"
    "    NANDTOOL restore\n    NANDTOOL restore mtdx <file> [<sha256>]\n"
    "    NANDTOOL verify\n    NANDTOOL verify mtdx <file>\n"
    "    NANDTOOL info [mtdx]\n    NANDTOOL refresh mtdx [<file>]\n    NANDTOOL metrics [mtdx]\n";

class Cli : public ::testing::TestWithParam<CliCase> {};

// The binary's own exit status and console text for command lines it refuses.
TEST_P(Cli, RefusedCommandLines) {
    SimFixture sim;
    auto r = sim.tool(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.out, with_program(GetParam().out));
    EXPECT_EQ(r.err, GetParam().err);
    expect_flash_untouched(sim.flash());
}

// The rows also pin which complaint wins: "flash0" with a malformed digest gets the usage text,
// but without a digest it gets the partition message, on standard error alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, Cli,
    ::testing::Values(
        CliCase{{}, 255, kUsage}, CliCase{{"dump", "extra"}, 255, kUsage},
        CliCase{{"write", "mtd1"}, 255, std::string("filename is missing...") + kUsage},
        CliCase{{"write", "flash0", "f.img"},
                255,
                "",
                "flash0 is not an MTD partition (mtdN or /dev/mtdN)\n"},
        CliCase{{"write", "mtd0x", "f.img"},
                255,
                "",
                "mtd0x is not an MTD partition (mtdN or /dev/mtdN)\n"},
        CliCase{{"write", "/dev/mtd", "f.img", std::string(64, 'a')},
                255,
                "",
                "/dev/mtd is not an MTD partition (mtdN or /dev/mtdN)\n"},
        CliCase{{"write", "flash0", "f.img", "not-a-digest"}, 255, kUsage},
        CliCase{{"erase", "flash0"}, 255, kUsage}, CliCase{{"read", "mtd1", "f.img"}, 255, kUsage},
        CliCase{{"erase", "mtd1", "a", "b", "c"}, 255, kUsage},
        CliCase{{"restore", "mtd1"}, 255, std::string("filename is missing...") + kUsage},
        CliCase{{"restore", "flash1", "f"}, 255, kUsage},
        CliCase{{"restore", "extra", "words", "here"}, 255, kUsage}));

TEST(CliDevice, LongPartitionWordIsNeverCopiedPastThePath) {
    SimFixture sim;
    // The word has the mtdN form, so it is refused at the open; the exact output shows the path
    // uncut in each message.
    auto r = sim.tool({"erase", "mtd1234567"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "MTD device /dev/mtd1234567\nmtd_open: /dev/mtd1234567\n"
              "fail to open /dev/mtd1234567: error -1\n");
}

}  // namespace
