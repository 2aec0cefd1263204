/*
 * Feeds texts to the environment import and checks what it leaves in a buffer that starts out as
 * 0xFF. Accepted texts must give exactly the block that block_of builds from the expected strings,
 * with a valid CRC and the right counts. Refused texts and failing streams must leave the four CRC
 * bytes at 0xFF, so that a half-done import can't pass for a finished block. The table suites go
 * through import_text, while the read-error tests call env_import directly on streams made with
 * fopencookie, whose callbacks decide when reading fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "env/env_block.h"
#include "env_support.h"

namespace {

using env_test::block_of;
using env_test::first_block;
using env_test::import_text;

// The length counts the "k=" but no newline, so line_of(254) is 254 bytes of string. It must be at
// least 2, as chars - 2 is unsigned and would wrap around.
std::string line_of(size_t chars, char fill = 'v') {
    return "k=" + std::string(chars - 2, fill);
}

struct ImportCase {
    const char* name;
    std::string text;
    std::vector<std::string> strings;
};

void PrintTo(const ImportCase& c, std::ostream* os) {
    *os << c.name;
}

class ImportStores : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ImportStores, TheBlockOfItsLines) {
    const ImportCase& c = GetParam();
    env_test::Imported got = import_text(c.text);
    size_t used = 0;
    // Each string takes its bytes and a NUL, and the terminator that closes the list is not
    // counted: "a=1" and "b=2" give 8, an empty list 0.
    for (const std::string& s : c.strings) used += s.size() + 1;
    EXPECT_EQ(got.result.status, EnvImport::imported);
    EXPECT_EQ(got.result.used, used);
    EXPECT_EQ(first_block(got.buffer), block_of(c.strings));
    EXPECT_EQ(check_env(got.buffer.data()), EnvCrc::valid);
    // The count is of text read, not of bytes stored, so comments, empty lines and dropped
    // backslashes are in it.
    EXPECT_EQ(got.text_bytes, c.text.size());
    // The buffer behind the block goes to flash with large pages: the import
    // must leave it as the caller filled it.
    for (size_t i = ENV_BLOCK_SIZE; i < got.buffer.size(); ++i)
        ASSERT_EQ(got.buffer[i], 0xFF) << "buffer offset " << i;
}

// A backslash right before a newline is dropped and the newline stays in the value, so a text can
// be longer than what it stores. In the last case 2040 characters, a backslash, a newline, "z" and
// a newline make 2044 bytes of text but a string of 2042, which with its NUL and the terminator
// fills the 2044 bytes of the data area exactly.
INSTANTIATE_TEST_SUITE_P(
    Texts, ImportStores,
    ::testing::Values(
        ImportCase{"two_lines", "a=1\nb=2\n", {"a=1", "b=2"}},
        ImportCase{"last_line_without_newline", "a=1\nb=2", {"a=1", "b=2"}},
        ImportCase{"single_char_last_line", "x", {"x"}}, ImportCase{"empty_text", "", {}},
        ImportCase{"only_newlines", "\n\n\n", {}},
        ImportCase{"empty_lines_skipped", "\na=1\n\n\nb=2\n\n", {"a=1", "b=2"}},
        ImportCase{"carriage_returns_kept", "a=1\r\nb=2\r\n\r\n", {"a=1\r", "b=2\r", "\r"}},
        ImportCase{"comment_lines_left_out", "#note\na=1\n#b=2\n", {"a=1"}},
        ImportCase{"comment_first_and_last", "#c\na=1\n#end", {"a=1"}},
        ImportCase{"indented_hash_is_data", " #c\na=#1\n", {" #c", "a=#1"}},
        ImportCase{"comment_then_empty_lines", "#c\n\n\nb=1\n", {"b=1"}},
        ImportCase{"only_comments", "#a\n##\n#\n", {}},
        ImportCase{"spaces_and_tabs_kept", " a = 1 \n\tb=2\t\n", {" a = 1 ", "\tb=2\t"}},
        ImportCase{"no_equals_sign_is_not_checked", "justtext\n", {"justtext"}},
        ImportCase{"continuation", "a=x\\\ny\nb=2\n", {"a=x\ny", "b=2"}},
        ImportCase{"continuations_in_a_row", "a=1\\\n\\\n2\n", {"a=1\n\n2"}},
        ImportCase{"continuation_first", "\\\nb=2\n", {"\nb=2"}},
        ImportCase{"continuation_at_the_end", "a=1\\\n", {"a=1\n"}},
        ImportCase{"backslash_at_the_end", "a=1\\", {"a=1\\"}},
        ImportCase{"backslash_before_cr_is_data", "a=1\\\r\nb=2\n", {"a=1\\\r", "b=2"}},
        ImportCase{"backslash_inside_is_data", "a=x\\y\\\\z\n", {"a=x\\y\\\\z"}},
        ImportCase{"double_backslash_continues", "a=\\\\\nb\n", {"a=\\\nb"}},
        // A continued value runs on over empty lines and comments up to the
        // next newline that ends a line.
        ImportCase{"continuation_over_an_empty_line", "a=1\\\n\nb=2\nc=3\n", {"a=1\nb=2", "c=3"}},
        ImportCase{"continuation_over_a_comment", "a=x\\\n#c\nb=1\n", {"a=x\nb=1"}},
        ImportCase{"continuation_into_a_comment_at_the_end", "a=x\\\n#c", {"a=x\n"}},
        ImportCase{"backslash_ending_a_comment_is_not_special", "#c\\\nb=1\n", {"b=1"}},
        ImportCase{"cr_line_after_continuation", "a=1\\\n\r\nb\n", {"a=1\n\r", "b"}},
        ImportCase{"high_bytes", "u=\xC3\xA9\xFF\n", {"u=\xC3\xA9\xFF"}},
        ImportCase{"line_of_254", line_of(254) + "\nz=1\n", {line_of(254), "z=1"}},
        ImportCase{"line_of_255", line_of(255) + "\nz=1\n", {line_of(255), "z=1"}},
        ImportCase{"line_of_256", line_of(256) + "\nz=1\n", {line_of(256), "z=1"}},
        ImportCase{"line_of_1500", "a=1\n" + line_of(1500) + "\n", {"a=1", line_of(1500)}},
        // 2043 bytes of text: the strings take 2043 bytes, the terminator the
        // last byte of the block.
        ImportCase{"fills_the_area_with_newline", line_of(2042) + "\n", {line_of(2042)}},
        ImportCase{"fills_the_area_without_newline", line_of(2042), {line_of(2042)}},
        ImportCase{
            "fills_the_area_with_empty_lines", "\n\n" + line_of(2042) + "\n\n\n", {line_of(2042)}},
        // Comments take no room, however long.
        ImportCase{
            "fills_the_area_with_comments",
            "#" + std::string(3000, 'c') + "\n" + line_of(2042) + "\n#" + std::string(3000, 'c'),
            {line_of(2042)}},
        ImportCase{"fills_the_area_with_a_continuation",
                   line_of(2040) + "\\\nz\n",
                   {line_of(2040) + "\nz"}}),
    env_test::CaseName());

struct RefusalCase {
    const char* name;
    std::string text;
    EnvImport result;
    size_t text_bytes;  // read before the refusal: a text that doesn't fit is read whole
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ImportRefuses : public ::testing::TestWithParam<RefusalCase> {};

// The data area itself is left unchecked, since strings may have been written there before the
// refusal. What counts is that the CRC before it and the bytes behind the block are untouched.
TEST_P(ImportRefuses, WithoutStoringTheCrcOrPastTheDataArea) {
    env_test::Imported got = import_text(GetParam().text);
    EXPECT_EQ(got.result.status, GetParam().result);
    EXPECT_EQ(got.text_bytes, GetParam().text_bytes);
    for (size_t i = 0; i < ENV_CRC_SIZE; ++i) EXPECT_EQ(got.buffer[i], 0xFF);
    for (size_t i = ENV_BLOCK_SIZE; i < got.buffer.size(); ++i)
        ASSERT_EQ(got.buffer[i], 0xFF) << "buffer offset " << i;
}

// A NUL ends the reading at once and is counted: in "a=1\nb=\0x\n" it is the seventh byte, so 7.
// It also wins over a text that is already too large, as 3000 characters, a newline and the NUL
// give has_nul after 3002 bytes. For the sizes, 2043 characters need a NUL and the terminator,
// 2045 bytes in all, one more than the area holds. Strings with a NUL inside need their length
// given, or they would end there.
INSTANTIATE_TEST_SUITE_P(
    Texts, ImportRefuses,
    ::testing::Values(
        RefusalCase{"nul_first", std::string("\0a=1\n", 5), EnvImport::has_nul, 1},
        RefusalCase{"nul_inside_a_line", std::string("a=1\nb=\0x\n", 9), EnvImport::has_nul, 7},
        RefusalCase{"nul_last", std::string("a=1\n\0", 5), EnvImport::has_nul, 5},
        // A text with a NUL byte is no text, also where the byte is left out.
        RefusalCase{"nul_in_a_comment", std::string("#c\0\na=1\n", 9), EnvImport::has_nul, 3},
        RefusalCase{"nul_after_the_area_is_full", line_of(3000) + std::string("\n\0", 2),
                    EnvImport::has_nul, 3002},
        // One byte more than the area: the terminator would fall outside.
        RefusalCase{"one_over_with_newline", line_of(2043) + "\n", EnvImport::too_large, 2044},
        RefusalCase{"one_over_without_newline", line_of(2043), EnvImport::too_large, 2043},
        RefusalCase{"one_over_with_a_continuation", line_of(2041) + "\\\nz\n", EnvImport::too_large,
                    2045},
        RefusalCase{"over_in_many_lines", std::string(1000, 'a') + "\n" + std::string(1043, 'b'),
                    EnvImport::too_large, 2044},
        RefusalCase{"over_then_comments", line_of(2043) + "\n#c\n\n", EnvImport::too_large, 2048},
        RefusalCase{"far_larger_than_the_buffer", std::string(ENV_BUFFER_SIZE + 10, 'x'),
                    EnvImport::too_large, ENV_BUFFER_SIZE + 10}),
    env_test::CaseName());

// A stream that fails must end the import instead of being read forever, and
// what it delivered so far must not become a block.
TEST(Import, StopsAtAReadError) {
    cookie_io_functions_t io{};
    // Returning -1 makes the stream report an error; 0 would mean end of file, and the import
    // would see an empty text instead.
    io.read = [](void*, char*, size_t) -> ssize_t { return -1; };
    FILE* failing = fopencookie(nullptr, "r", io);
    ASSERT_NE(failing, nullptr);
    std::vector<uint8_t> buffer = env_test::fresh_buffer();
    EXPECT_EQ(env_import(buffer.data(), failing).status, EnvImport::read_error);
    std::fclose(failing);
    for (size_t i = 0; i < ENV_CRC_SIZE; ++i) EXPECT_EQ(buffer[i], 0xFF);
}

// A stream that delivers `text` and then fails.
FILE* failing_after(std::string* text) {
    // The string is the stream's cookie and is used up as it is read, so it must outlive the
    // stream, and its contents are gone afterwards.
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buf, size_t size) -> ssize_t {
        auto* rest = static_cast<std::string*>(cookie);
        if (rest->empty()) return -1;
        // The reader may ask for less than is left, so only the part handed out is erased and the
        // rest waits for the next call.
        const size_t n = std::min(size, rest->size());
        rest->copy(buf, n);
        rest->erase(0, n);
        return static_cast<ssize_t>(n);
    };
    return fopencookie(text, "r", io);
}

// The failure comes after some lines, or while a text that doesn't fit is
// read on: either way no block.
TEST(Import, StopsAtAReadErrorAfterSomeText) {
    // Taken by value because the stream empties the string. The second text would be too large on
    // its own, so it shows that the read error takes precedence.
    for (std::string text : {std::string("a=1\nb=2\\\n#c\n"), line_of(3000)}) {
        const size_t size = text.size();
        FILE* failing = failing_after(&text);
        ASSERT_NE(failing, nullptr);
        std::vector<uint8_t> buffer = env_test::fresh_buffer();
        size_t read = 0;
        EXPECT_EQ(env_import(buffer.data(), failing, &read).status, EnvImport::read_error);
        std::fclose(failing);
        // Everything delivered before the failure is counted, also the bytes that no longer fit.
        // The size was saved before reading because the string is empty by now.
        EXPECT_EQ(read, size);
        for (size_t i = 0; i < ENV_CRC_SIZE; ++i) EXPECT_EQ(buffer[i], 0xFF);
    }
}

}  // namespace
