#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "env/env_block.h"
#include "env_support.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

struct Exported {
    int result;
    std::string text;
    std::string out;
    std::string err;
};

Exported export_buffer(const std::vector<uint8_t>& buffer) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    CaptureStdout();
    CaptureStderr();
    int result = save_env_file(buffer.data(), f);
    std::fflush(stdout);
    Exported got{result, "", GetCapturedStdout(), GetCapturedStderr()};
    std::fclose(f);
    got.text.assign(data, size);
    std::free(data);
    return got;
}

// A buffer whose data area starts with `data`, 0xFF after it, and the two
// bytes behind the block set as given.
std::vector<uint8_t> buffer_with(const std::string& data, uint8_t at_2048 = 0xFF,
                                 uint8_t at_2049 = 0xFF) {
    std::vector<uint8_t> buffer = env_test::fresh_buffer();
    std::copy(data.begin(), data.end(), buffer.begin() + ENV_CRC_SIZE);
    buffer[ENV_BLOCK_SIZE] = at_2048;
    buffer[ENV_BLOCK_SIZE + 1] = at_2049;
    return buffer;
}

std::string summary(int used) {
    return "\n# Environment size: " + std::to_string(used) + "/2044 bytes\n";
}

const std::string kNotTerminated = "## Error: environment not terminated\n";

struct ExportCase {
    const char* name;
    std::vector<uint8_t> buffer;
    int result;
    std::string text;
    std::string out;
    std::string err;
};

void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.name;
}

class ExportWrites : public ::testing::TestWithParam<ExportCase> {};

TEST_P(ExportWrites, ItsLinesAndTheSummary) {
    const ExportCase& c = GetParam();
    Exported got = export_buffer(c.buffer);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
}

const std::string k2043(2043, 'x');  // one string that fills the data area

INSTANTIATE_TEST_SUITE_P(
    Blocks, ExportWrites,
    ::testing::Values(
        ExportCase{"two_strings", buffer_with(std::string("a=1\0b=2\0\0", 9)), 1, "a=1\nb=2\n",
                   summary(8), ""},
        ExportCase{"empty_list", buffer_with(std::string("\0", 1)), 1, "", summary(0), ""},
        ExportCase{"carriage_return_kept", buffer_with(std::string("a=1\r\0\0", 6)), 1, "a=1\r\n",
                   summary(5), ""},
        ExportCase{"erased_area", buffer_with(""), 0, "", "", kNotTerminated},
        ExportCase{"second_string_unterminated", buffer_with(std::string("a=1\0b=2", 7)), 0,
                   "a=1\n", "", kNotTerminated},
        ExportCase{"list_unterminated", buffer_with(std::string("a=1\0", 4)), 0, "a=1\n", "",
                   kNotTerminated},
        // The string's NUL is the block's last byte: the terminator lies just
        // past the block and still closes the list.
        ExportCase{"terminator_past_the_block", buffer_with(k2043 + '\0', 0x00), 1, k2043 + "\n",
                   summary(2044), ""},
        ExportCase{"no_terminator_past_the_block", buffer_with(k2043 + '\0', 'y'), 0, k2043 + "\n",
                   "", kNotTerminated},
        // A NUL at offset 2048 still ends a string; the scan then reads 2049.
        ExportCase{"string_closed_past_the_block", buffer_with(k2043 + 'z', 0x00, 0x00), 1,
                   k2043 + "z\n", summary(2045), ""},
        ExportCase{"string_closed_past_the_block_then_more", buffer_with(k2043 + 'z', 0x00, 'q'), 0,
                   k2043 + "z\n", "", kNotTerminated}),
    env_test::CaseName());

// The import and the export are two halves of one text form: a text without
// empty lines, written back after import, comes out as it went in (with a
// final newline).
struct RoundTripCase {
    const char* name;
    std::string text;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, GivesBackTheLines) {
    env_test::Imported got = env_test::import_text(GetParam().text);
    ASSERT_GE(got.result, 0);
    Exported back = export_buffer(got.buffer);
    EXPECT_EQ(back.result, 1);
    std::string want = GetParam().text;
    if (!want.empty() && want.back() != '\n') want += '\n';
    EXPECT_EQ(back.text, want);
    EXPECT_EQ(back.out, summary(got.result));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RoundTrip,
    ::testing::Values(RoundTripCase{"empty", ""}, RoundTripCase{"one_line", "a=1\n"},
                      RoundTripCase{"no_final_newline", "bootcmd=run a; run b\nbootdelay=3"},
                      RoundTripCase{"long_line_and_cr", "k=" + std::string(600, 'v') + "\nj=2\r\n"},
                      RoundTripCase{"fills_the_area", std::string(2042, 'f') + "\n"}),
    env_test::CaseName());

}  // namespace
