// The block the import builds must be the one U-Boot's own mkenvimage makes
// of the same text, so environments made with either tool are interchangeable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "env/env_block.h"
#include "env_support.h"
#include "support/env_random_text.h"

namespace {

// A directory of its own for each run of the tool, deleted with all its files when the object goes
// out of scope. The functions below declare it first, so it is destroyed after the streams that
// read from it, and they return file contents rather than paths.
class TempDir {
   public:
    TempDir() {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal. The result points into it and is copied to path_ before the array is gone.
        char tmpl[] = "/tmp/nandtool-mkenv-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

   private:
    std::string path_;
};

// The status is what std::system returned: 0 for success, anything else for a refusal or a command
// that could not run.
struct Mkenvimage {
    int status;
    std::vector<uint8_t> image;
};

Mkenvimage mkenvimage(const std::string& text) {
    TempDir dir;
    const std::string in = dir.path() + "/env.txt";
    const std::string out = dir.path() + "/env.bin";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before the command reads it.
    std::ofstream(in, std::ios::binary) << text;
    // The size must equal ENV_BLOCK_SIZE and the padding must be the 0xFF that the import's buffer
    // is filled with. The CRC covers the padding, so another fill byte would change the CRC as
    // well.
    const std::string cmd =
        "mkenvimage -s 2048 -p 0xff -o '" + out + "' '" + in + "' >/dev/null 2>&1";
    Mkenvimage got{std::system(cmd.c_str()), {}};
    std::ifstream image(out, std::ios::binary);
    // The empty braces are the end-of-stream iterator. If the tool wrote no file, the stream
    // yields nothing and the image stays empty.
    got.image.assign(std::istreambuf_iterator<char>(image), {});
    return got;
}

// mkenvimage over many texts in one shell: the block of each, or empty where
// it refused the text.
std::vector<std::vector<uint8_t>> mkenvimage_all(const std::vector<std::string>& texts) {
    TempDir dir;
    // Files are named by index, so that each result finds its text again whatever order the shell
    // lists them in; 10.txt comes before 2.txt there.
    for (size_t i = 0; i < texts.size(); ++i)
        std::ofstream(dir.path() + "/" + std::to_string(i) + ".txt", std::ios::binary) << texts[i];
    // For each 0.txt the result goes to 0.bin, as ${f%.txt} strips the suffix. When the tool
    // refuses a text, rm -f removes whatever output it may have left, so a refusal shows as a
    // missing file. It also turns the failure into a success, so the loop ends with status 0 even
    // if the last text is refused, and the check below fails only when the shell commands
    // themselves do.
    const std::string cmd = "cd '" + dir.path() + "' && for f in *.txt; do mkenvimage -s 2048 " +
                            "-p 0xff -o \"${f%.txt}.bin\" \"$f\" >/dev/null 2>&1 || " +
                            "rm -f \"${f%.txt}.bin\"; done";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::vector<uint8_t>> images;
    for (size_t i = 0; i < texts.size(); ++i) {
        // A missing file still adds an empty vector, which keeps images[i] in step with texts[i].
        std::ifstream image(dir.path() + "/" + std::to_string(i) + ".bin", std::ios::binary);
        images.emplace_back(std::istreambuf_iterator<char>(image),
                            std::istreambuf_iterator<char>());
    }
    return images;
}

bool have_mkenvimage() {
    return std::system("command -v mkenvimage >/dev/null") == 0;
}

// The letters run through the alphabet and start over after 26, so a lost or shifted byte in a
// long value shows up in the comparison, as it would not with one repeated letter.
std::string value(size_t chars) {
    std::string v;
    for (size_t i = 0; i < chars; ++i) v += static_cast<char>('a' + i % 26);
    return v;
}

// Value lengths cycle from 0 to 8, so var0, var9 and so on are empty. The text has 1321 bytes,
// which fit the block; twice over it has 2642, which the many_lines case below relies on to be
// refused.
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
    ASSERT_TRUE(have_mkenvimage())
        << "mkenvimage is missing: install u-boot-tools (scripts/install-deps.sh env)";
    const std::string& text = GetParam().text;
    Mkenvimage theirs = mkenvimage(text);
    ASSERT_EQ(theirs.status, 0);
    env_test::Imported ours = env_test::import_text(text);
    ASSERT_EQ(ours.result.status, EnvImport::imported);
    EXPECT_EQ(env_test::first_block(ours.buffer), theirs.image);
}

// The cases that fill the area all come to a string of 2042 bytes, which leaves room for its NUL
// and the terminator in 2044: "x=" and 2040 letters, "x=" with 2038 letters, a newline and "z", or
// "x=" with 2039 letters and a final backslash, which is kept because no newline follows it.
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
        CompatCase{"fills_the_area_without_newline", "x=" + value(2040)},
        CompatCase{"comments", "#c\na=1\n# another\nb=2\n#"},
        CompatCase{"indented_hash", " #c\n\t#d\na=#1\n"},
        CompatCase{"only_comments", "#a\n##\n#\n"},
        CompatCase{"empty_lines", "\n\na=1\n\n\nb=2\n\n"},
        CompatCase{"empty_value_lines", "a=\nb=\n"},
        CompatCase{"lines_without_equals", "justtext\nmore text\n=\n"},
        CompatCase{"continuation", "bootcmd=echo a\\\necho b\nb=2\n"},
        CompatCase{"continuation_first", "\\\nb=2\n"},
        CompatCase{"continuations_in_a_row", "a=1\\\n\\\n\\\n2\n"},
        CompatCase{"continuation_at_the_end", "a=1\\\n"},
        CompatCase{"continuation_then_empty_line_at_the_end", "a=1\\\n\n"},
        CompatCase{"backslash_at_the_end", "a=1\nb=2\\"}, CompatCase{"lone_backslash", "\\"},
        CompatCase{"double_backslash_before_newline", "a=\\\\\nb\n"},
        CompatCase{"backslashes_inside", "a=x\\y\\\\z\\ \n"},
        CompatCase{"crlf_continuation", "a=1\\\r\nb=2\r\n"},
        CompatCase{"cr_line_after_continuation", "a=1\\\n\r\nb\n"},
        CompatCase{"continuation_over_an_empty_line", "a=1\\\n\nb=2\nc=3\n"},
        CompatCase{"continuation_over_a_comment", "a=x\\\n#c\nb=1\n"},
        CompatCase{"continuation_into_a_comment_at_the_end", "a=x\\\n#c"},
        CompatCase{"backslash_ending_a_comment", "#c\\\nb=1\n"},
        CompatCase{"hash_inside_a_continued_value", "a=1\\\n x#y\n"},
        CompatCase{"long_comments", "#" + value(3000) + "\na=1\n#" + value(3000) + "\n"},
        CompatCase{"fills_the_area_with_comments",
                   "#" + value(3000) + "\nx=" + value(2040) + "\n#" + value(100)},
        CompatCase{"fills_the_area_with_a_continuation", "x=" + value(2038) + "\\\nz\n"},
        CompatCase{"fills_the_area_ending_in_a_backslash", "x=" + value(2039) + "\\"}),
    env_test::CaseName());

// Both refuse the same texts as too large for the block.
class RefusedLikeMkenvimage : public ::testing::TestWithParam<CompatCase> {};

TEST_P(RefusedLikeMkenvimage, TooLarge) {
    ASSERT_NE(mkenvimage(GetParam().text).status, 0);
    EXPECT_EQ(env_test::import_text(GetParam().text).result.status, EnvImport::too_large);
}

// The one_over cases store a string of 2043 bytes, one more than fits: "x=" with 2041 letters, or
// with 2039 letters, the kept newline and "z".
INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedLikeMkenvimage,
    ::testing::Values(CompatCase{"one_over", "x=" + value(2041) + "\n"},
                      CompatCase{"one_over_without_newline", "x=" + value(2041)},
                      CompatCase{"many_lines", many_variables() + many_variables()},
                      CompatCase{"one_over_with_a_continuation", "x=" + value(2039) + "\\\nz\n"},
                      CompatCase{"one_over_then_comments", "x=" + value(2041) + "\n#c\n\n"}),
    env_test::CaseName());

constexpr int kRandomTexts = 1000;

// Every random text gives mkenvimage's block, or is refused by both; and the
// export of every block it accepts imports back to that same block, in the
// import and in mkenvimage, without a warning.
TEST(SameAsMkenvimage, RandomTextsAndTheirExport) {
    ASSERT_TRUE(have_mkenvimage());
    // The seed is fixed so that a failing text comes up again on the next run.
    std::mt19937 rng(13);
    std::vector<std::string> texts;
    for (int i = 0; i < kRandomTexts; ++i) texts.push_back(env_test::random_text(rng));
    const std::vector<std::vector<uint8_t>> theirs = mkenvimage_all(texts);

    // Both vectors keep an entry for every text, so the indexes match in the second pass. A
    // refused text leaves its entries empty, and an empty block marks it there.
    std::vector<std::string> exported(texts.size());
    std::vector<std::vector<uint8_t>> blocks(texts.size());
    int refused = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("text " + std::to_string(i) + ": " + ::testing::PrintToString(texts[i]));
        env_test::Imported ours = env_test::import_text(texts[i]);
        // An accepted text gives a full padded block even when it holds no variables, so an empty
        // image can only stand for a refusal.
        if (theirs[i].empty()) {
            EXPECT_EQ(ours.result.status, EnvImport::too_large);
            ++refused;
            continue;
        }
        ASSERT_EQ(ours.result.status, EnvImport::imported);
        blocks[i] = env_test::first_block(ours.buffer);
        ASSERT_EQ(blocks[i], theirs[i]);
        env_test::Exported text = env_test::export_buffer(ours.buffer);
        EXPECT_EQ(text.result, EnvExport::complete);
        EXPECT_EQ(text.err, "");
        exported[i] = text.text;
        EXPECT_EQ(env_test::first_block(env_test::import_text(text.text).buffer), blocks[i]);
    }
    // Without a refused text the branch above would never run, and the agreement on what is too
    // large would go untested.
    EXPECT_GT(refused, 0) << "no random text was too large";

    const std::vector<std::vector<uint8_t>> again = mkenvimage_all(exported);
    for (size_t i = 0; i < texts.size(); ++i) {
        // The empty export of a refused text was run through the tool too, to keep the indexes,
        // but there is no block to compare it with.
        if (blocks[i].empty()) continue;
        EXPECT_EQ(again[i], blocks[i])
            << "export of text " << i << ": " << ::testing::PrintToString(exported[i]);
    }
}

}  // namespace
