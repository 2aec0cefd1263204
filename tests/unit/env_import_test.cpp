#include <gtest/gtest.h>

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
    for (const std::string& s : c.strings) used += s.size() + 1;
    EXPECT_EQ(got.result, static_cast<int>(used));
    EXPECT_EQ(first_block(got.buffer), block_of(c.strings));
    EXPECT_EQ(check_env(got.buffer.data()), 1);
    // The buffer behind the block goes to flash with large pages: the import
    // must leave it as the caller filled it.
    for (size_t i = ENV_BLOCK_SIZE; i < got.buffer.size(); ++i)
        ASSERT_EQ(got.buffer[i], 0xFF) << "buffer offset " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ImportStores,
    ::testing::Values(
        ImportCase{"two_lines", "a=1\nb=2\n", {"a=1", "b=2"}},
        ImportCase{"last_line_without_newline", "a=1\nb=2", {"a=1", "b=2"}},
        ImportCase{"single_char_last_line", "x", {"x"}}, ImportCase{"empty_text", "", {}},
        ImportCase{"only_newlines", "\n\n\n", {}},
        ImportCase{"empty_lines_skipped", "\na=1\n\n\nb=2\n\n", {"a=1", "b=2"}},
        ImportCase{"carriage_returns_kept", "a=1\r\nb=2\r\n\r\n", {"a=1\r", "b=2\r", "\r"}},
        ImportCase{"hash_lines_stored", "#note\na=1\n", {"#note", "a=1"}},
        ImportCase{"spaces_and_tabs_kept", " a = 1 \n\tb=2\t\n", {" a = 1 ", "\tb=2\t"}},
        ImportCase{"no_equals_sign_is_not_checked", "justtext\n", {"justtext"}},
        ImportCase{"backslash_kept", "a=x\\\nb=2\n", {"a=x\\", "b=2"}},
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
            "fills_the_area_with_empty_lines", "\n\n" + line_of(2042) + "\n\n\n", {line_of(2042)}}),
    env_test::CaseName());

struct RefusalCase {
    const char* name;
    std::string text;
    int result;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ImportRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ImportRefuses, WithoutStoringTheCrcOrPastTheDataArea) {
    env_test::Imported got = import_text(GetParam().text);
    EXPECT_EQ(got.result, GetParam().result);
    for (size_t i = 0; i < ENV_CRC_SIZE; ++i) EXPECT_EQ(got.buffer[i], 0xFF);
    for (size_t i = ENV_BLOCK_SIZE; i < got.buffer.size(); ++i)
        ASSERT_EQ(got.buffer[i], 0xFF) << "buffer offset " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ImportRefuses,
    ::testing::Values(
        RefusalCase{"nul_first", std::string("\0a=1\n", 5), ENV_IMPORT_HAS_NUL},
        RefusalCase{"nul_inside_a_line", std::string("a=1\nb=\0x\n", 9), ENV_IMPORT_HAS_NUL},
        RefusalCase{"nul_last", std::string("a=1\n\0", 5), ENV_IMPORT_HAS_NUL},
        // One byte more than the area: the terminator would fall outside.
        RefusalCase{"one_over_with_newline", line_of(2043) + "\n", ENV_IMPORT_TOO_LARGE},
        RefusalCase{"one_over_without_newline", line_of(2043), ENV_IMPORT_TOO_LARGE},
        RefusalCase{"over_in_many_lines", std::string(1000, 'a') + "\n" + std::string(1043, 'b'),
                    ENV_IMPORT_TOO_LARGE},
        RefusalCase{"far_larger_than_the_buffer", std::string(ENV_BUFFER_SIZE + 10, 'x'),
                    ENV_IMPORT_TOO_LARGE}),
    env_test::CaseName());

// A stream that fails must end the import instead of being read forever, and
// what it delivered so far must not become a block.
TEST(Import, StopsAtAReadError) {
    cookie_io_functions_t io{};
    io.read = [](void*, char*, size_t) -> ssize_t { return -1; };
    FILE* failing = fopencookie(nullptr, "r", io);
    ASSERT_NE(failing, nullptr);
    std::vector<uint8_t> buffer = env_test::fresh_buffer();
    EXPECT_EQ(saveenv(buffer.data(), failing), ENV_IMPORT_READ_ERROR);
    std::fclose(failing);
    for (size_t i = 0; i < ENV_CRC_SIZE; ++i) EXPECT_EQ(buffer[i], 0xFF);
}

}  // namespace
