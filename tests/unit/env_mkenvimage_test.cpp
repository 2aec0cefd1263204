// The block the import builds must be the one U-Boot's own mkenvimage makes
// of the same text, so environments made with either tool are interchangeable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "env/env_block.h"
#include "env_support.h"

namespace {

class TempDir {
   public:
    TempDir() {
        char tmpl[] = "/tmp/nandtool-mkenv-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

   private:
    std::string path_;
};

struct Mkenvimage {
    int status;
    std::vector<uint8_t> image;
};

Mkenvimage mkenvimage(const std::string& text) {
    TempDir dir;
    const std::string in = dir.path() + "/env.txt";
    const std::string out = dir.path() + "/env.bin";
    std::ofstream(in, std::ios::binary) << text;
    const std::string cmd =
        "mkenvimage -s 2048 -p 0xff -o '" + out + "' '" + in + "' >/dev/null 2>&1";
    Mkenvimage got{std::system(cmd.c_str()), {}};
    std::ifstream image(out, std::ios::binary);
    got.image.assign(std::istreambuf_iterator<char>(image), {});
    return got;
}

std::string value(size_t chars) {
    std::string v;
    for (size_t i = 0; i < chars; ++i) v += static_cast<char>('a' + i % 26);
    return v;
}

std::string many_variables() {
    std::string text;
    for (int i = 0; i < 120; ++i) text += "var" + std::to_string(i) + "=" + value(i % 9) + "\n";
    return text;
}

struct CompatCase {
    const char* name;
    std::string text;
};

void PrintTo(const CompatCase& c, std::ostream* os) {
    *os << c.name;
}

class SameAsMkenvimage : public ::testing::TestWithParam<CompatCase> {};

TEST_P(SameAsMkenvimage, ByteForByte) {
    ASSERT_EQ(std::system("command -v mkenvimage >/dev/null"), 0)
        << "mkenvimage is missing: install u-boot-tools (scripts/install-deps.sh env)";
    const std::string& text = GetParam().text;
    Mkenvimage theirs = mkenvimage(text);
    ASSERT_EQ(theirs.status, 0);
    env_test::Imported ours = env_test::import_text(text);
    ASSERT_GE(ours.result, 0);
    EXPECT_EQ(env_test::first_block(ours.buffer), theirs.image);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SameAsMkenvimage,
    ::testing::Values(
        CompatCase{"empty", ""}, CompatCase{"one_variable", "bootdelay=3\n"},
        CompatCase{"no_final_newline", "baudrate=115200\nbootdelay=3"},
        CompatCase{"typical",
                   "arch=arm\nbaudrate=115200\nbootcmd=nand read 0x82000000 0x400000 0x500000; "
                   "bootm 0x82000000\nbootargs=console=ttyS0,115200 root=/dev/mtdblock6 "
                   "rootfstype=squashfs\nethaddr=00:11:22:33:44:55\nipaddr=192.168.1.10\n"},
        CompatCase{"carriage_returns", "a=1\r\nb=2\r\n"},
        CompatCase{"spaces_and_tabs", "a = 1\n\tb=two words\t\n"},
        CompatCase{"value_of_254", "long=" + value(249) + "\nnext=1\n"},
        CompatCase{"value_of_255", "long=" + value(250) + "\nnext=1\n"},
        CompatCase{"value_of_1000", "long=" + value(995) + "\nnext=1\n"},
        CompatCase{"two_long_values", "a=" + value(900) + "\nb=" + value(1100) + "\n"},
        CompatCase{"many_variables", many_variables()},
        CompatCase{"high_bytes", "name=\xC3\xA9t\xC3\xA9\n"},
        CompatCase{"fills_the_area", "x=" + value(2040) + "\n"},
        CompatCase{"fills_the_area_without_newline", "x=" + value(2040)}),
    env_test::CaseName());

// Both refuse the same texts as too large for the block.
class RefusedLikeMkenvimage : public ::testing::TestWithParam<CompatCase> {};

TEST_P(RefusedLikeMkenvimage, TooLarge) {
    ASSERT_NE(mkenvimage(GetParam().text).status, 0);
    EXPECT_EQ(env_test::import_text(GetParam().text).result, ENV_IMPORT_TOO_LARGE);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedLikeMkenvimage,
    ::testing::Values(CompatCase{"one_over", "x=" + value(2041) + "\n"},
                      CompatCase{"one_over_without_newline", "x=" + value(2041)},
                      CompatCase{"many_lines", many_variables() + many_variables()}),
    env_test::CaseName());

}  // namespace
