#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "env/env_block.h"
#include "env_support.h"

namespace {

using env_test::export_buffer;
using env_test::Exported;

// The bytes of a string literal, NULs included.
template <size_t N>
std::string data(const char (&s)[N]) {
    return std::string(s, N - 1);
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
constexpr EnvExport kComplete = EnvExport::complete;
constexpr EnvExport kNotTerminatedList = EnvExport::not_terminated;

struct ExportCase {
    const char* name;
    std::vector<uint8_t> buffer;
    EnvExport result;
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
    // A complete list exported without a warning imports back to the same
    // strings and terminator, where they leave the import room for it.
    int used = 0;
    std::sscanf(got.out.c_str(), "\n# Environment size: %d", &used);
    if (got.result == EnvExport::complete && got.err.empty() &&
        used < static_cast<int>(ENV_DATA_SIZE)) {
        env_test::Imported back = env_test::import_text(got.text);
        ASSERT_EQ(back.result.status, EnvImport::imported);
        const auto from = c.buffer.begin() + ENV_CRC_SIZE;
        EXPECT_EQ(std::vector<uint8_t>(back.buffer.begin() + ENV_CRC_SIZE,
                                       back.buffer.begin() + ENV_CRC_SIZE + back.result.used + 1),
                  std::vector<uint8_t>(from, from + back.result.used + 1));
    }
}

std::string warning(const std::string& name, const std::string& why) {
    return "warning: variable \"" + name + "\" can't be written back as text: " + why + "\n";
}

const std::string kHashFirst = "it begins with '#', which makes its line a comment";
const std::string kHashInside =
    "a line of its value begins with '#', which makes that line a comment";
const std::string kBackslashLast = "it ends with a backslash, which joins the next variable to it";
const std::string kNewlineLast = "it ends with a newline, which joins the next variable to it";

const std::string k2043(2043, 'x');  // one string that fills the data area

INSTANTIATE_TEST_SUITE_P(
    Blocks, ExportWrites,
    ::testing::Values(
        ExportCase{"two_strings", buffer_with(std::string("a=1\0b=2\0\0", 9)), kComplete,
                   "a=1\nb=2\n", summary(8), ""},
        ExportCase{"empty_list", buffer_with(std::string("\0", 1)), kComplete, "", summary(0), ""},
        ExportCase{"carriage_return_kept", buffer_with(std::string("a=1\r\0\0", 6)), kComplete,
                   "a=1\r\n", summary(5), ""},
        ExportCase{"erased_area", buffer_with(""), kNotTerminatedList, "", "", kNotTerminated},
        ExportCase{"second_string_unterminated", buffer_with(std::string("a=1\0b=2", 7)),
                   kNotTerminatedList, "a=1\n", "", kNotTerminated},
        ExportCase{"list_unterminated", buffer_with(std::string("a=1\0", 4)), kNotTerminatedList,
                   "a=1\n", "", kNotTerminated},
        // The string's NUL is the block's last byte: the terminator lies just
        // past the block and still closes the list.
        ExportCase{"terminator_past_the_block", buffer_with(k2043 + '\0', 0x00), kComplete,
                   k2043 + "\n", summary(2044), ""},
        ExportCase{"no_terminator_past_the_block", buffer_with(k2043 + '\0', 'y'),
                   kNotTerminatedList, k2043 + "\n", "", kNotTerminated},
        // A NUL at offset 2048 still ends a string; the scan then reads 2049.
        ExportCase{"string_closed_past_the_block", buffer_with(k2043 + 'z', 0x00, 0x00), kComplete,
                   k2043 + "z\n", summary(2045), ""},
        ExportCase{"string_closed_past_the_block_then_more", buffer_with(k2043 + 'z', 0x00, 'q'),
                   kNotTerminatedList, k2043 + "z\n", "", kNotTerminated},
        // A string whose bytes run on to offset 2048 is past the block's end,
        // whatever closes it after that.
        ExportCase{"string_running_past_the_block", buffer_with(k2043 + 'z', 'w', 0x00),
                   kNotTerminatedList, "", "", kNotTerminated},
        // A newline in a value goes out as a backslash and a newline.
        ExportCase{"newline_in_a_value", buffer_with(data("a=x\ny\0b=2\0\0")), kComplete,
                   "a=x\\\ny\nb=2\n", summary(10), ""},
        ExportCase{"value_beginning_with_a_newline", buffer_with(data("\nb=2\0\0")), kComplete,
                   "\\\nb=2\n", summary(5), ""},
        ExportCase{"newlines_in_a_row", buffer_with(data("a=\n\n\nb\0\0")), kComplete,
                   "a=\\\n\\\n\\\nb\n", summary(7), ""},
        ExportCase{"backslash_before_a_newline_in_a_value", buffer_with(data("a=x\\\ny\0\0")),
                   kComplete, "a=x\\\\\ny\n", summary(7), ""},
        ExportCase{"backslash_and_hash_inside_are_data", buffer_with(data("a=x\\y#\0b= #\0\0")),
                   kComplete, "a=x\\y#\nb= #\n", summary(12), ""},
        // The last string may end with either: the text ends with it.
        ExportCase{"last_string_ending_in_a_backslash", buffer_with(data("a=1\0b=2\\\0\0")),
                   kComplete, "a=1\nb=2\\", summary(9), ""},
        ExportCase{"last_string_ending_in_a_newline", buffer_with(data("a=1\n\0\0")), kComplete,
                   "a=1\\\n", summary(5), ""},
        // Strings that the text can't give back are written all the same,
        // each named on standard error.
        ExportCase{"string_beginning_with_hash", buffer_with(data("#x=1\0b=2\0\0")), kComplete,
                   "#x=1\nb=2\n", summary(9), warning("#x", kHashFirst)},
        ExportCase{"hash_after_a_newline_in_a_value", buffer_with(data("a=1\n#2\0\0")), kComplete,
                   "a=1\\\n#2\n", summary(7), warning("a", kHashInside)},
        ExportCase{"backslash_ending_a_string_not_last", buffer_with(data("a=1\\\0b=2\0\0")),
                   kComplete, "a=1\\\nb=2\n", summary(9), warning("a", kBackslashLast)},
        ExportCase{"newline_ending_a_string_not_last", buffer_with(data("a=1\n\0b=2\0\0")),
                   kComplete, "a=1\\\n\nb=2\n", summary(9), warning("a", kNewlineLast)},
        ExportCase{"one_warning_for_each", buffer_with(data("#1\0#2=\\\0c=3\0\0")), kComplete,
                   "#1\n#2=\\\nc=3\n", summary(12),
                   warning("#1", kHashFirst) + warning("#2", kHashFirst)},
        // The name stays on one line, whatever bytes it holds.
        ExportCase{"name_escaped", buffer_with(data("#n\na\"b\\c\td\r\x01\x7f\xC3\xA9=v\0\0")),
                   kComplete, "#n\\\na\"b\\c\td\r\x01\x7f\xC3\xA9=v\n", summary(18),
                   warning("#n\\na\\\"b\\\\c\\td\\r\\x01\\x7f\xC3\xA9", kHashFirst)},
        // Whether a string is last is known only from the byte after its NUL.
        ExportCase{"backslash_before_an_unterminated_string", buffer_with(data("a=1\\\0b=2")),
                   kNotTerminatedList, "a=1\\\n", "",
                   warning("a", kBackslashLast) + kNotTerminated}),
    env_test::CaseName());

// The import and the export are two halves of one text form: a text without
// comments or empty lines, written back after import, comes out as it went in
// (with a final newline, unless the last line ends with a backslash, which the
// newline would make a continuation).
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
    ASSERT_EQ(got.result.status, EnvImport::imported);
    Exported back = export_buffer(got.buffer);
    EXPECT_EQ(back.result, EnvExport::complete);
    std::string want = GetParam().text;
    if (!want.empty() && want.back() != '\n' && want.back() != '\\') want += '\n';
    EXPECT_EQ(back.text, want);
    EXPECT_EQ(back.out, summary(static_cast<int>(got.result.used)));
    EXPECT_EQ(back.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RoundTrip,
    ::testing::Values(RoundTripCase{"empty", ""}, RoundTripCase{"one_line", "a=1\n"},
                      RoundTripCase{"no_final_newline", "bootcmd=run a; run b\nbootdelay=3"},
                      RoundTripCase{"long_line_and_cr", "k=" + std::string(600, 'v') + "\nj=2\r\n"},
                      RoundTripCase{"fills_the_area", std::string(2042, 'f') + "\n"},
                      RoundTripCase{"continued_values", "bootcmd=echo a\\\necho b\nx=\\\n\\\ny\n"},
                      RoundTripCase{"continued_last_value", "a=1\nb=2\\\n"},
                      RoundTripCase{"backslashes_kept", "a=x\\y\\\\\nb=2\\"},
                      RoundTripCase{"indented_hash", " #a=1\nb=x\\\n #y\n"}),
    env_test::CaseName());

}  // namespace
