/*
 * Checks how the command line is turned into a ParsedCommand: which command is chosen, which
 * device path, size and digest come with it, and what is printed when the words are refused. Most
 * of it is one table, with a row per command line, run through a single parameterized test that
 * compares the parsed fields and the exact text on stdout. Separate tests cover what the table
 * can't show: the bytes of a digest, the message on stderr, and a call with no arguments at all.
 * They capture the output streams around parse_command(), so text printed in between is compared
 * or dropped and doesn't reach the terminal.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/file_io.h"

namespace {

// Compared character for character with stdout, so a change to the printed usage, even to its
// spacing, has to be made here as well.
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

// One command line and all that is expected of it. A refused line has Command::none, an empty
// device and size 0; its output then tells the kinds of refusal apart: the usage alone, the usage
// after the missing file message, or nothing on stdout.
struct GrammarCase {
    std::vector<const char*> args;  // after the program name
    Command command;
    const char* device;  // expected device path, or "" for a command without one
    // The whole of stdout, not a part of it. Empty also stands for a write refused over its device
    // argument, whose message goes to stderr, which this table doesn't check.
    std::string output;
    // Differs from 0 only in rows that read a plain partition. For mtd0 and mtd3 the size word may
    // be anything, and 0 is expected.
    int32_t size;
};

// Keeps test names readable and stable.
void PrintTo(const GrammarCase& c, std::ostream* os) {
    // GoogleTest finds this overload by the argument's type, so it has to stay in the same
    // namespace as GrammarCase.
    for (const char* a : c.args) *os << a << " ";
}

// Needs no fixture state: the parameter holds all that a run uses.
class Grammar : public ::testing::TestWithParam<GrammarCase> {};

// Runs once per row of the table below. The checks are EXPECTs, so a row that fails shows all its
// differences at once.
TEST_P(Grammar, ParsesAsExpected) {
    const GrammarCase& c = GetParam();
    // The program name comes first, as in main(), so an empty `args` gives an argc of 1. No null
    // pointer follows the last word: the parser has to go by the count.
    std::vector<const char*> argv{"nandtool"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Has to start before the call, because the parser prints its headings and usage while it
    // parses.
    testing::internal::CaptureStdout();
    ParsedCommand cmd = parse_command(static_cast<int>(argv.size()), argv.data());
    // Pushes what stdio still holds in its buffer to the captured stream before that is read back.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cmd.command, c.command);
    EXPECT_EQ(out, c.output);
    // The table alone says which commands name a partition.
    EXPECT_EQ(needs_device(cmd.command), c.device[0] != '\0');
    // The path is compared only for a command that names a partition; for the others the table
    // makes no claim about it.
    if (needs_device(cmd.command)) {
        EXPECT_STREQ(cmd.device_path, c.device);
    }
    // Compared for refused lines too, so a refusal has to leave the size at 0.
    EXPECT_EQ(cmd.size, c.size);
    // Only a write or restore takes a SHA-256, after its file.
    const bool digest = c.command != Command::none && c.args.size() == 4 &&
                        (std::string(c.args[0]) == "write" || std::string(c.args[0]) == "restore");
    // Derived from the words instead of stored in the row. {"write", "mtd3", "e.txt", kSha} has
    // four words and is accepted, so a digest is expected; {"read", "mtd2", "010", "o"} has four
    // as well, but its first word rules it out.
    EXPECT_EQ(cmd.has_digest, digest);
    // Ties the accessor to the flag: digest() returns null exactly when no SHA-256 was given.
    EXPECT_EQ(cmd.digest() != nullptr, digest);
}

// No line end stands between the message and the usage. This must stay below kUsage: strings at
// namespace scope are initialized in the order of their definitions, and this one copies the
// other.
const std::string kMissing = "filename is missing..." + kUsage;
// 64 hex digits, the length a digest argument must have. The rows with 63 digits or with a 'g' at
// the end are refused.
constexpr const char* kSha = "9221bddbc3143b166aaed5d7c63a6a210d48553b47a415cd5a20334b43f6cf97";

// The rows often come in pairs on either side of a limit: seven digits after "mtd" are accepted
// and eight refused, and "mtd3" selects the environment while "mtd31" and "mtd03" are plain
// partitions. Sizes follow C's prefixes and saturate: "0x20000" is 131072, "010" is octal 8, "abc"
// is 0, and "99999999999" becomes 2147483647. GoogleTest numbers the cases by position, so a row
// put in the middle shifts the numbers of those after it; name a row by its words, not its number.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Grammar,
    ::testing::Values(
        GrammarCase{{}, Command::none, "", kUsage, 0},
        GrammarCase{{"dump"}, Command::dump, "", "DUMP\n", 0},
        GrammarCase{{"dump", "extra"}, Command::none, "", kUsage, 0},
        GrammarCase{{"help"}, Command::none, "", kUsage, 0},
        GrammarCase{{"erase", "mtd5"}, Command::erase, "/dev/mtd5", "", 0},
        GrammarCase{{"erase", "mtd0"}, Command::erase, "/dev/mtd0", "", 0},
        GrammarCase{{"erase", "mtd3"}, Command::erase, "/dev/mtd3", "", 0},
        GrammarCase{{"erase", "mtd1234567"}, Command::erase, "/dev/mtd1234567", "", 0},
        GrammarCase{{"erase", "mtd12345678"}, Command::none, "", kUsage, 0},
        GrammarCase{{"erase", "flash0"}, Command::none, "", kUsage, 0},
        GrammarCase{{"erase", "mtd"}, Command::none, "", kUsage, 0},
        GrammarCase{{"erase", "mtd1x"}, Command::none, "", kUsage, 0},
        // A device path stands for its partition word, with the same rules.
        GrammarCase{{"erase", "/dev/mtd5"}, Command::erase, "/dev/mtd5", "", 0},
        GrammarCase{{"write", "/dev/mtd0", "b.img"}, Command::write_boot, "/dev/mtd0", "", 0},
        GrammarCase{{"write", "/dev/mtd3", "e.txt"}, Command::write_env, "/dev/mtd3", "", 0},
        GrammarCase{{"write", "/dev/mtd5", "k.img"}, Command::write_plain, "/dev/mtd5", "", 0},
        GrammarCase{{"read", "/dev/mtd3", "0", "o"}, Command::read_env, "/dev/mtd3", "", 0},
        GrammarCase{{"restore", "/dev/mtd4", "f"}, Command::restore, "/dev/mtd4", "", 0},
        GrammarCase{
            {"write", "/dev/mtd1234567", "f"}, Command::write_plain, "/dev/mtd1234567", "", 0},
        GrammarCase{{"write", "/dev/mtd12345678", "f"}, Command::none, "", "", 0},
        GrammarCase{{"write", "/dev/mtd5x", "f"}, Command::none, "", "", 0},
        GrammarCase{{"write", "/dev//mtd5", "f"}, Command::none, "", "", 0},
        GrammarCase{{"write", "dev/mtd5", "f"}, Command::none, "", "", 0},
        GrammarCase{{"erase", "/dev/sda"}, Command::none, "", kUsage, 0},
        // An optional SHA-256 after the file of a write or restore.
        GrammarCase{{"write", "mtd5", "k.img",
                     "9221bddbc3143b166aaed5d7c63a6a210d48553b47a415cd5a20334b43f6cf97"},
                    Command::write_plain,
                    "/dev/mtd5",
                    "",
                    0},
        GrammarCase{{"write", "/dev/mtd0", "b.img",
                     "9221BDDBC3143B166AAED5D7C63A6A210D48553B47A415CD5A20334B43F6CF97"},
                    Command::write_boot,
                    "/dev/mtd0",
                    "",
                    0},
        GrammarCase{{"restore", "mtd4", "f",
                     "9221bddbc3143b166aaed5d7c63a6a210d48553b47a415cd5a20334b43f6cf97"},
                    Command::restore,
                    "/dev/mtd4",
                    "",
                    0},
        GrammarCase{{"write", "mtd5", "k.img",
                     "9221bddbc3143b166aaed5d7c63a6a210d48553b47a415cd5a20334b43f6cf9"},
                    Command::none,
                    "",
                    kUsage,
                    0},
        GrammarCase{{"restore", "mtd4", "f",
                     "9221bddbc3143b166aaed5d7c63a6a210d48553b47a415cd5a20334b43f6cf9g"},
                    Command::none,
                    "",
                    kUsage,
                    0},
        // A non-digit right after "mtd", whatever follows.
        GrammarCase{{"erase", "mtdx1"}, Command::none, "", kUsage, 0},
        GrammarCase{{"read", "mtd-1", "0", "o"}, Command::none, "", kUsage, 0},
        GrammarCase{{"write", "mtd1"}, Command::none, "", kMissing, 0},
        GrammarCase{{"read", "mtd1"}, Command::none, "", kMissing, 0},
        GrammarCase{{"list", "mtd1"}, Command::none, "", kUsage, 0},
        GrammarCase{{"write", "mtd0", "b.img"}, Command::write_boot, "/dev/mtd0", "", 0},
        GrammarCase{{"write", "mtd3", "e.txt"}, Command::write_env, "/dev/mtd3", "", 0},
        GrammarCase{{"write", "mtd4", "k.img"}, Command::write_plain, "/dev/mtd4", "", 0},
        // Only the exact words select the boot and environment handling.
        GrammarCase{{"write", "mtd31", "f"}, Command::write_plain, "/dev/mtd31", "", 0},
        GrammarCase{{"write", "mtd00", "f"}, Command::write_plain, "/dev/mtd00", "", 0},
        GrammarCase{{"write", "mtd0x", "f"}, Command::none, "", "", 0},
        GrammarCase{{"write", "flash0", "f"}, Command::none, "", "", 0},
        GrammarCase{{"write", "MTD1", "f"}, Command::none, "", "", 0},
        GrammarCase{{"write", "mtd99999999", "f"}, Command::none, "", "", 0},
        GrammarCase{{"read", "mtd1", "f.img"}, Command::none, "", kUsage, 0},
        GrammarCase{{"erase", "mtd1", "x"}, Command::none, "", kUsage, 0},
        GrammarCase{{"read", "mtd0", "anything", "o"}, Command::read_boot, "/dev/mtd0", "", 0},
        GrammarCase{{"read", "mtd3", "anything", "o"}, Command::read_env, "/dev/mtd3", "", 0},
        GrammarCase{{"read", "mtd2", "0x20000", "o"}, Command::read_plain, "/dev/mtd2", "", 131072},
        GrammarCase{{"read", "mtd2", "010", "o"}, Command::read_plain, "/dev/mtd2", "", 8},
        GrammarCase{{"read", "mtd2", "  -12", "o"}, Command::read_plain, "/dev/mtd2", "", -12},
        GrammarCase{{"read", "mtd2", "abc", "o"}, Command::read_plain, "/dev/mtd2", "", 0},
        GrammarCase{
            {"read", "mtd2", "99999999999", "o"}, Command::read_plain, "/dev/mtd2", "", 2147483647},
        GrammarCase{{"read", "mtd2", "-99999999999", "o"},
                    Command::read_plain,
                    "/dev/mtd2",
                    "",
                    -2147483647 - 1},
        GrammarCase{{"read", "mtd3x", "0", "o"}, Command::none, "", kUsage, 0},
        GrammarCase{{"write", "mtd1", "f", "g"}, Command::none, "", kUsage, 0},
        GrammarCase{{"read", "mtd1", "0", "f", "g"}, Command::none, "", kUsage, 0},
        GrammarCase{{"restore"}, Command::restore_all, "", "RESTORE\n", 0},
        GrammarCase{{"restore", "mtd4", "kernel_0.mem"}, Command::restore, "/dev/mtd4", "", 0},
        // The boot and environment partitions take dump files like any other.
        GrammarCase{{"restore", "mtd0", "boot.mem"}, Command::restore, "/dev/mtd0", "", 0},
        GrammarCase{{"restore", "mtd3", "uboot_env.mem"}, Command::restore, "/dev/mtd3", "", 0},
        GrammarCase{{"restore", "mtd4"}, Command::none, "", kMissing, 0},
        GrammarCase{{"restore", "flash4", "f"}, Command::none, "", kUsage, 0},
        GrammarCase{{"restore", "mtd4x", "f"}, Command::none, "", kUsage, 0},
        GrammarCase{{"Restore"}, Command::none, "", kUsage, 0},
        GrammarCase{{"restore", "mtd4", "f", "g"}, Command::none, "", kUsage, 0},
        GrammarCase{{"verify"}, Command::verify_all, "", "VERIFY\n", 0},
        GrammarCase{{"verify", "mtd4", "kernel.img"}, Command::verify_plain, "/dev/mtd4", "", 0},
        GrammarCase{{"verify", "mtd0", "boot.img"}, Command::verify_boot, "/dev/mtd0", "", 0},
        GrammarCase{{"verify", "mtd3", "env.txt"}, Command::verify_env, "/dev/mtd3", "", 0},
        GrammarCase{{"verify", "mtd30", "env.txt"}, Command::verify_plain, "/dev/mtd30", "", 0},
        GrammarCase{{"verify", "mtd4"}, Command::none, "", kMissing, 0},
        GrammarCase{{"verify", "flash4", "f"}, Command::none, "", kUsage, 0},
        GrammarCase{{"verify", "mtd4", "f", "g"}, Command::none, "", kUsage, 0},
        GrammarCase{{"verify", "mtd4", "0", "f"}, Command::none, "", kUsage, 0},

        GrammarCase{{"info"}, Command::info_all, "", "", 0},
        GrammarCase{{"info", "mtd7"}, Command::info, "/dev/mtd7", "", 0},
        GrammarCase{{"info", "mtd7x"}, Command::none, "", kUsage, 0},
        GrammarCase{{"info", "mtd7", "x"}, Command::none, "", kUsage, 0},
        GrammarCase{{"metrics"}, Command::metrics_all, "", "", 0},
        GrammarCase{{"metrics", "mtd7"}, Command::metrics, "/dev/mtd7", "", 0},
        GrammarCase{{"metrics", "/dev/mtd7"}, Command::metrics, "/dev/mtd7", "", 0},
        GrammarCase{{"metrics", "mtd7x"}, Command::none, "", kUsage, 0},
        GrammarCase{{"metrics", "mtd7", "x"}, Command::none, "", kUsage, 0},
        GrammarCase{{"Metrics"}, Command::none, "", kUsage, 0},
        GrammarCase{{"refresh", "mtd0"}, Command::refresh_boot, "/dev/mtd0", "", 0},
        GrammarCase{{"refresh", "mtd3"}, Command::refresh_env, "/dev/mtd3", "", 0},
        GrammarCase{{"refresh", "mtd03"}, Command::refresh_plain, "/dev/mtd03", "", 0},
        GrammarCase{{"refresh", "mtd4", "k.img"}, Command::refresh_plain, "/dev/mtd4", "", 0},
        // The boot copies and the environment take no file: they are their own source.
        GrammarCase{{"refresh", "mtd0", "boot.img"}, Command::none, "", kUsage, 0},
        GrammarCase{{"refresh", "mtd3", "env.txt"}, Command::none, "", kUsage, 0},
        GrammarCase{{"refresh"}, Command::none, "", kUsage, 0},
        GrammarCase{{"refresh", "flash4"}, Command::none, "", kUsage, 0},
        GrammarCase{{"refresh", "mtd4", "f", "g"}, Command::none, "", kUsage, 0},
        // A SHA-256 only where a write or restore takes one.
        GrammarCase{{"verify", "mtd4", "f", kSha}, Command::none, "", kUsage, 0},
        GrammarCase{{"refresh", "mtd4", "f", kSha}, Command::none, "", kUsage, 0},
        GrammarCase{{"restore", "mtd0", "boot.mem", kSha}, Command::restore, "/dev/mtd0", "", 0},
        GrammarCase{{"write", "mtd3", "e.txt", kSha}, Command::write_env, "/dev/mtd3", "", 0},
        // A write names what is wrong with its device argument on stderr,
        // with the SHA-256 or without; a wrong SHA-256 is the usage's.
        GrammarCase{{"write", "flash0", "f", kSha}, Command::none, "", "", 0},
        GrammarCase{{"write", "flash0", "f", "g"}, Command::none, "", kUsage, 0},
        GrammarCase{{"write", "flash0"}, Command::none, "", kMissing, 0},
        GrammarCase{{"restore", "flash4", "f", kSha}, Command::none, "", kUsage, 0},
        // The file is missing only for a command that takes one.
        GrammarCase{{"erase", "flash0"}, Command::none, "", kUsage, 0},
        GrammarCase{{"dump", "mtd1"}, Command::none, "", kUsage, 0},
        GrammarCase{{"refresh", "mtd4x"}, Command::none, "", kUsage, 0}));

// The digest travels in the parsed command as its 32 bytes.
TEST(Digest, ParsedOnceIntoItsBytes) {
    // The first half has its letters in upper case and the second in lower case, so both are
    // checked for the same values.
    const char* argv[] = {"nandtool", "restore", "mtd4", "f",
                          "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"};
    // Captured only to keep stray output out of the test's own; the text is dropped.
    testing::internal::CaptureStdout();
    ParsedCommand cmd = parse_command(5, argv);
    testing::internal::GetCapturedStdout();
    // An ASSERT, because the loop below would read through a null pointer if the digest were
    // missing.
    ASSERT_NE(cmd.digest(), nullptr);
    // The digits repeat after 16 bytes, and byte i is a doubled digit: byte 10 is 10 * 0x11 =
    // 0xAA, and so is byte 26, from the lower case half.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(cmd.digest()[i], (i % 16) * 0x11) << i;
}

// Complements the table, which sees only that stdout stays empty for these lines.
TEST(Refusal, WriteNamesItsDeviceArgumentOnStderr) {
    // The same array serves both calls: an argc of 4 ends before the SHA-256, and 5 includes it.
    for (int argc : {4, 5}) {
        const char* argv[] = {"nandtool", "write", "/dev/sda", "f", kSha};
        testing::internal::CaptureStdout();
        // Both streams are captured, since the point is which of them gets the text.
        testing::internal::CaptureStderr();
        ParsedCommand cmd = parse_command(argc, argv);
        std::fflush(stdout);
        // The usage must not be printed on top of the message.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The argument appears as it was typed, and the message gives both accepted forms.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "/dev/sda is not an MTD partition (mtdN or /dev/mtdN)\n");
        EXPECT_EQ(cmd.command, Command::none);
        // Matters for the call with 5 arguments: the SHA-256 itself is well formed, yet a refused
        // command must not report one.
        EXPECT_FALSE(cmd.has_digest);
    }
}

// With a count of 0 there is no argv[0] to read, and the null pointer would make a read of it
// fail. The expected usage still carries the tool's name, so that can't depend on the arguments.
TEST(Usage, EmptyArgumentVectorNamesTheTool) {
    testing::internal::CaptureStdout();
    ParsedCommand cmd = parse_command(0, nullptr);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kUsage);
    // The result is the same as for a program name alone, the table's first row.
    EXPECT_EQ(cmd.command, Command::none);
}

}  // namespace
