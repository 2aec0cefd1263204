#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"
#include "common/file_io.h"

namespace {

const std::string kUsage =
    "Usage options:\n"
    "    nandtool dump\n"
    "    nandtool erase mtdx\n"
    "    nandtool write mtdx <file> [<sha256>]\n"
    "    nandtool read mtdx size <file>\n"
    "    nandtool restore\n"
    "    nandtool restore mtdx <file> [<sha256>]\n"
    "    nandtool verify\n"
    "    nandtool verify mtdx <file>\n"
    "    nandtool info [mtdx]\n"
    "    nandtool refresh mtdx [<file>]\n"
    "    nandtool metrics [mtdx]\n";

struct GrammarCase {
    std::vector<const char*> args;  // after the program name
    CommandState state;
    const char* device;  // expected device path, or "" for none
    std::string output;
    int32_t size;
};

// Keeps test names readable and stable.
void PrintTo(const GrammarCase& c, std::ostream* os) { for (const char* a : c.args) *os << a << " "; }

class Grammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(Grammar, ParsesAsExpected) {
    const GrammarCase& c = GetParam();
    std::vector<const char*> argv{"nandtool"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::internal::CaptureStdout();
    ParsedCommand cmd = parse_command(static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cmd.state, c.state);
    EXPECT_EQ(out, c.output);
    if (cmd.state != CMD_NONE && cmd.state != CMD_DUMP && cmd.state != CMD_RESTORE_ALL && cmd.state != CMD_INFO_ALL) {
        EXPECT_STREQ(cmd.device_path, c.device);
    }
    EXPECT_EQ(cmd.size, c.size);
}

const std::string kMissing = "filename is missing..." + kUsage;

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Grammar,
    ::testing::Values(
        GrammarCase{{}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"dump"}, CMD_DUMP, "", "DUMP\n", 0},
        GrammarCase{{"dump", "extra"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"help"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"erase", "mtd5"}, CMD_ERASE, "/dev/mtd5", "", 0},
        GrammarCase{{"erase", "mtd0"}, CMD_ERASE, "/dev/mtd0", "", 0},
        GrammarCase{{"erase", "mtd3"}, CMD_ERASE, "/dev/mtd3", "", 0},
        GrammarCase{{"erase", "mtd1234567"}, CMD_ERASE, "/dev/mtd1234567", "", 0},
        GrammarCase{{"erase", "mtd12345678"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"erase", "flash0"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"erase", "mtd"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"erase", "mtd1x"}, CMD_NONE, "", kUsage, 0},
        // A device path stands for its partition word, with the same rules.
        GrammarCase{{"erase", "/dev/mtd5"}, CMD_ERASE, "/dev/mtd5", "", 0},
        GrammarCase{{"write", "/dev/mtd0", "b.img"}, CMD_WRITE_BOOT, "/dev/mtd0", "", 0},
        GrammarCase{{"write", "/dev/mtd3", "e.txt"}, CMD_WRITE_ENV, "/dev/mtd3", "", 0},
        GrammarCase{{"write", "/dev/mtd5", "k.img"}, CMD_WRITE_PLAIN, "/dev/mtd5", "", 0},
        GrammarCase{{"read", "/dev/mtd3", "0", "o"}, CMD_READ_ENV, "/dev/mtd3", "", 0},
        GrammarCase{{"restore", "/dev/mtd4", "f"}, CMD_RESTORE, "/dev/mtd4", "", 0},
        GrammarCase{{"write", "/dev/mtd1234567", "f"}, CMD_WRITE_PLAIN, "/dev/mtd1234567", "", 0},
        GrammarCase{{"write", "/dev/mtd12345678", "f"}, CMD_NONE, "", "", 0},
        GrammarCase{{"write", "/dev/mtd5x", "f"}, CMD_NONE, "", "", 0},
        GrammarCase{{"write", "/dev//mtd5", "f"}, CMD_NONE, "", "", 0},
        GrammarCase{{"write", "dev/mtd5", "f"}, CMD_NONE, "", "", 0},
        GrammarCase{{"erase", "/dev/sda"}, CMD_NONE, "", kUsage, 0},
        // An optional SHA-256 after the file of a write or restore.
        GrammarCase{{"write", "mtd5", "k.img", "9221bddbc3143b166aaed5d7c63a6a210d48553b47a415cd5a20334b43f6cf97"},
                    CMD_WRITE_PLAIN, "/dev/mtd5", "", 0},
        GrammarCase{{"write", "/dev/mtd0", "b.img", "9221BDDBC3143B166AAED5D7C63A6A210D48553B47A415CD5A20334B43F6CF97"},
                    CMD_WRITE_BOOT, "/dev/mtd0", "", 0},
        GrammarCase{{"restore", "mtd4", "f", "9221bddbc3143b166aaed5d7c63a6a210d48553b47a415cd5a20334b43f6cf97"},
                    CMD_RESTORE, "/dev/mtd4", "", 0},
        GrammarCase{{"write", "mtd5", "k.img", "9221bddbc3143b166aaed5d7c63a6a210d48553b47a415cd5a20334b43f6cf9"},
                    CMD_NONE, "", kUsage, 0},
        GrammarCase{{"restore", "mtd4", "f", "9221bddbc3143b166aaed5d7c63a6a210d48553b47a415cd5a20334b43f6cf9g"},
                    CMD_NONE, "", kUsage, 0},
        // A non-digit right after "mtd", whatever follows.
        GrammarCase{{"erase", "mtdx1"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"read", "mtd-1", "0", "o"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"write", "mtd1"}, CMD_NONE, "", kMissing, 0},
        GrammarCase{{"read", "mtd1"}, CMD_NONE, "", kMissing, 0},
        GrammarCase{{"list", "mtd1"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"write", "mtd0", "b.img"}, CMD_WRITE_BOOT, "/dev/mtd0", "", 0},
        GrammarCase{{"write", "mtd3", "e.txt"}, CMD_WRITE_ENV, "/dev/mtd3", "", 0},
        GrammarCase{{"write", "mtd4", "k.img"}, CMD_WRITE_PLAIN, "/dev/mtd4", "", 0},
        // Only the exact words select the boot and environment handling.
        GrammarCase{{"write", "mtd31", "f"}, CMD_WRITE_PLAIN, "/dev/mtd31", "", 0},
        GrammarCase{{"write", "mtd00", "f"}, CMD_WRITE_PLAIN, "/dev/mtd00", "", 0},
        GrammarCase{{"write", "mtd0x", "f"}, CMD_NONE, "", "", 0},
        GrammarCase{{"write", "flash0", "f"}, CMD_NONE, "", "", 0},
        GrammarCase{{"write", "MTD1", "f"}, CMD_NONE, "", "", 0},
        GrammarCase{{"write", "mtd99999999", "f"}, CMD_NONE, "", "", 0},
        GrammarCase{{"read", "mtd1", "f.img"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"erase", "mtd1", "x"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"read", "mtd0", "anything", "o"}, CMD_READ_BOOT, "/dev/mtd0", "", 0},
        GrammarCase{{"read", "mtd3", "anything", "o"}, CMD_READ_ENV, "/dev/mtd3", "", 0},
        GrammarCase{{"read", "mtd2", "0x20000", "o"}, CMD_READ_PLAIN, "/dev/mtd2", "", 131072},
        GrammarCase{{"read", "mtd2", "010", "o"}, CMD_READ_PLAIN, "/dev/mtd2", "", 8},
        GrammarCase{{"read", "mtd2", "  -12", "o"}, CMD_READ_PLAIN, "/dev/mtd2", "", -12},
        GrammarCase{{"read", "mtd2", "abc", "o"}, CMD_READ_PLAIN, "/dev/mtd2", "", 0},
        GrammarCase{{"read", "mtd2", "99999999999", "o"}, CMD_READ_PLAIN, "/dev/mtd2", "",
                    2147483647},
        GrammarCase{{"read", "mtd2", "-99999999999", "o"}, CMD_READ_PLAIN, "/dev/mtd2", "",
                    -2147483647 - 1},
        GrammarCase{{"read", "mtd3x", "0", "o"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"write", "mtd1", "f", "g"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"read", "mtd1", "0", "f", "g"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"restore"}, CMD_RESTORE_ALL, "", "RESTORE\n", 0},
        GrammarCase{{"restore", "mtd4", "kernel_0.mem"}, CMD_RESTORE, "/dev/mtd4", "", 0},
        // The boot and environment partitions take dump files like any other.
        GrammarCase{{"restore", "mtd0", "boot.mem"}, CMD_RESTORE, "/dev/mtd0", "", 0},
        GrammarCase{{"restore", "mtd3", "uboot_env.mem"}, CMD_RESTORE, "/dev/mtd3", "", 0},
        GrammarCase{{"restore", "mtd4"}, CMD_NONE, "", kMissing, 0},
        GrammarCase{{"restore", "flash4", "f"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"restore", "mtd4x", "f"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"Restore"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"restore", "mtd4", "f", "g"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"verify"}, CMD_VERIFY_ALL, "/dev/", "VERIFY\n", 0},
        GrammarCase{{"verify", "mtd4", "kernel.img"}, CMD_VERIFY_PLAIN, "/dev/mtd4", "", 0},
        GrammarCase{{"verify", "mtd0", "boot.img"}, CMD_VERIFY_BOOT, "/dev/mtd0", "", 0},
        GrammarCase{{"verify", "mtd3", "env.txt"}, CMD_VERIFY_ENV, "/dev/mtd3", "", 0},
        GrammarCase{{"verify", "mtd30", "env.txt"}, CMD_VERIFY_PLAIN, "/dev/mtd30", "", 0},
        GrammarCase{{"verify", "mtd4"}, CMD_NONE, "", kMissing, 0},
        GrammarCase{{"verify", "flash4", "f"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"verify", "mtd4", "f", "g"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"verify", "mtd4", "0", "f"}, CMD_NONE, "", kUsage, 0},

        GrammarCase{{"info"}, CMD_INFO_ALL, "", "", 0},
        GrammarCase{{"info", "mtd7"}, CMD_INFO, "/dev/mtd7", "", 0},
        GrammarCase{{"info", "mtd7x"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"info", "mtd7", "x"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"metrics"}, CMD_METRICS_ALL, "/dev/", "", 0},
        GrammarCase{{"metrics", "mtd7"}, CMD_METRICS, "/dev/mtd7", "", 0},
        GrammarCase{{"metrics", "/dev/mtd7"}, CMD_METRICS, "/dev/mtd7", "", 0},
        GrammarCase{{"metrics", "mtd7x"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"metrics", "mtd7", "x"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"Metrics"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"refresh", "mtd0"}, CMD_REFRESH_BOOT, "/dev/mtd0", "", 0},
        GrammarCase{{"refresh", "mtd3"}, CMD_REFRESH_ENV, "/dev/mtd3", "", 0},
        GrammarCase{{"refresh", "mtd03"}, CMD_REFRESH_PLAIN, "/dev/mtd03", "", 0},
        GrammarCase{{"refresh", "mtd4", "k.img"}, CMD_REFRESH_PLAIN, "/dev/mtd4", "", 0},
        // The boot copies and the environment take no file: they are their own source.
        GrammarCase{{"refresh", "mtd0", "boot.img"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"refresh", "mtd3", "env.txt"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"refresh"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"refresh", "flash4"}, CMD_NONE, "", kUsage, 0},
        GrammarCase{{"refresh", "mtd4", "f", "g"}, CMD_NONE, "", kUsage, 0}));

TEST(Usage, EmptyArgumentVectorNamesTheTool) {
    testing::internal::CaptureStdout();
    ParsedCommand cmd = parse_command(0, nullptr);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kUsage);
    EXPECT_EQ(cmd.state, CMD_NONE);
}

}  // namespace
