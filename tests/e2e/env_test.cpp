// The environment commands, `write mtd3 <file>` and `read mtd3 size <file>`,
// run as the real binary on the simulated flash.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "support.h"
#include "support/env_random_text.h"

namespace {

constexpr int kEnv = 3;  // the environment partition
constexpr size_t kBlock = ENV_BLOCK_SIZE;
constexpr uint32_t kPages[] = {512u, 2048u, 4096u};

std::string hex0x(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

Bytes text_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// What mkenvimage (u-boot-tools) makes of `text` as a 2048-byte block with
// 0xFF fill; empty when it refuses the text.
Bytes mkenvimage(SimFixture& sim, const std::string& text) {
    const std::string in = sim.path("mkenv.txt"), out = sim.path("mkenv.bin");
    write_file(in, text_bytes(text));
    std::remove(out.c_str());
    const std::string cmd =
        "mkenvimage -s 2048 -p 0xff -o '" + out + "' '" + in + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(out);
}

std::string write_head(size_t text_size) {
    return "MTD device /dev/mtd3\nWrite Environment block\nmtd_open: /dev/mtd3\n"
           "write file size: " +
           std::to_string(text_size) + "\n";
}

const std::string kReadHead = "MTD device /dev/mtd3\nRead Environment block\nmtd_open: /dev/mtd3\n";

std::string summary(size_t used) {
    return "\n# Environment size: " + std::to_string(used) + "/2044 bytes\n";
}

std::string value(size_t chars) {
    std::string v;
    for (size_t i = 0; i < chars; ++i) v += static_cast<char>('a' + i % 26);
    return v;
}

// The CRC of a block's data area, computed here with the zlib polynomial.
uint32_t crc32_of(const Bytes& block) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 4; i < kBlock; ++i) {
        c ^= block[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// The bytes of the strings of a terminated block, NULs included.
size_t used_size(const Bytes& block) {
    size_t p = 4;
    while (block.at(p) != 0)
        while (block.at(p++) != 0) {
        }
    return p - 4;
}

std::string with_final_newline(std::string text) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

// Texts of the table: each as the export gives it back (empty for the text
// itself with a final newline).
struct EnvText {
    const char* name;
    std::string text;
    std::string exported;
};

std::string exported_of(const EnvText& t) {
    return t.exported.empty() ? with_final_newline(t.text) : t.exported;
}

std::vector<EnvText> env_texts() {
    std::string many;
    for (int i = 0; i < 100; ++i) many += "var" + std::to_string(i) + "=" + value(i % 11) + "\n";
    return {
        {"empty", "", ""},
        {"typical",
         "baudrate=115200\nbootcmd=nand read 0x82000000 0x400000 0x500000; bootm 0x82000000\n"
         "bootargs=console=ttyS0,115200 root=/dev/mtdblock6 rootfstype=squashfs\n"
         "bootdelay=3\nethaddr=00:11:22:33:44:55\n",
         ""},
        {"no_final_newline", "a=1\nb=2", ""},
        {"carriage_returns", "a=1\r\nb=2\r\n", ""},
        {"value_of_300", "long=" + value(300) + "\nz=1\n", ""},
        {"value_of_1500", "a=1\nlong=" + value(1500) + "\n", ""},
        {"many_variables", many, ""},
        {"fills_the_block", "x=" + value(2040) + "\n", ""},
        {"comments_and_empty_lines", "# board defaults\n\nbootdelay=3\n#ipaddr=1.2.3.4\n\n#",
         "bootdelay=3\n"},
        {"indented_hash_and_no_equals", " #c\na=#1\nnoeq\n=\n", ""},
        {"continued_values", "bootcmd=echo a\\\necho b\nx=\\\n\\\ny\n", ""},
        {"continuation_over_a_comment_and_an_empty_line", "a=x\\\n#c\n\nb=1\nc=2\n",
         "a=x\\\nb=1\nc=2\n"},
        {"continuation_at_the_end", "a=1\nb=2\\\n", ""},
        {"backslash_at_the_end", "a=1\nb=2\\", "a=1\nb=2\\"},
        {"backslashes_elsewhere", "a=x\\y\\\\\\\nz\nb=1\\\r\n", ""},
        // Comments take no room: the file is larger than the block.
        {"long_comments", "#" + value(3000) + "\na=1\n#" + value(3000) + "\nb=2\n", "a=1\nb=2\n"},
    };
}

struct RoundTripCase {
    uint32_t page;
    EnvText env;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.env.name << "_" << c.page;
}

class EnvRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The block on flash is mkenvimage's; the text read back is the export's,
// and writing that text gives the same block again.
TEST_P(EnvRoundTrip, StoresMkenvimagesBlockAndReadsBackTheText) {
    const RoundTripCase& c = GetParam();
    SimFixture sim(c.page);
    auto& flash = sim.flash();
    const auto g = sim.geo();
    flash.program(kEnv, 0, Bytes(g.page, 0x00));  // an old environment the erase must clear
    write_file(sim.path("env.txt"), text_bytes(c.env.text));

    auto w = sim.tool({"write", "mtd3", "env.txt"});
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, write_head(c.env.text.size()) + "Update success\n");
    EXPECT_EQ(w.err, "");
    const Bytes theirs = mkenvimage(sim, c.env.text);
    ASSERT_EQ(theirs.size(), kBlock);
    const Bytes data = flash.data(kEnv);
    EXPECT_EQ(slice(data, 0, kBlock), theirs);
    // A page larger than the block carries the buffer's 0xFF fill behind it.
    EXPECT_EQ(slice(data, kBlock, std::max<size_t>(kBlock, g.page)),
              Bytes(std::max<size_t>(kBlock, g.page) - kBlock, 0xFF));
    for (uint8_t e : flash.erase_counts(kEnv)) EXPECT_EQ(e, 1);
    // Pages of the block that hold nothing but 0xFF stay erased.
    const Bytes counts = flash.program_counts(kEnv);
    for (size_t p = 0; p < counts.size(); ++p) {
        const bool holds_data =
            p * g.page < kBlock &&
            slice(theirs, p * g.page, std::min<size_t>(kBlock, (p + 1) * g.page)) !=
                Bytes(std::min<size_t>(kBlock, (p + 1) * g.page) - p * g.page, 0xFF);
        EXPECT_EQ(counts[p], holds_data ? 1 : 0) << "page " << p;
    }
    expect_no_double_program(flash);
    expect_untouched_except(flash, kEnv);

    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string back = exported_of(c.env);
    EXPECT_EQ(r.out, kReadHead + summary(used_size(theirs)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes(back));

    auto again = sim.tool({"write", "mtd3", "out.txt"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(slice(flash.data(kEnv), 0, kBlock), theirs);
}

std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> cases;
    for (uint32_t p : kPages)
        for (const EnvText& t : env_texts()) cases.push_back({p, t});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Texts, EnvRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& param) {
                             return std::string(param.param.env.name) + "_" +
                                    std::to_string(param.param.page);
                         });

class EnvOnGeometry : public ::testing::TestWithParam<uint32_t> {
   protected:
    EnvOnGeometry() : sim(GetParam()) {}
    SimFixture sim;
};

// Comments and empty lines leave nothing behind, and a backslash before the
// last newline makes that newline part of the value, as in mkenvimage.
TEST_P(EnvOnGeometry, LeavesOutCommentsAndBlankLinesAsMkenvimageDoes) {
    const std::string text = "\n#note\na=1\n\n\nb=x\\\n\n";
    write_file(sim.path("env.txt"), text_bytes(text));
    auto w = sim.tool({"write", "mtd3", "env.txt"});
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(slice(sim.flash().data(kEnv), 0, kBlock), mkenvimage(sim, text));
    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes("a=1\nb=x\\\n"));
    EXPECT_EQ(r.out, kReadHead + summary(9));
}

// A block with strings that no text gives back (U-Boot itself can store
// them): the read writes them all the same, names each on standard error,
// and succeeds.
TEST_P(EnvOnGeometry, ReadNamesTheStringsItsTextCantGiveBack) {
    const std::string strings[] = {"#x=1", "a=1\\", "b=2\n#c", "c=3\n", "d=4"};
    Bytes block(kBlock, 0xFF);
    size_t at = 4;
    for (const std::string& str : strings) {
        std::copy(str.begin(), str.end(), block.begin() + static_cast<long>(at));
        at += str.size();
        block[at++] = 0;
    }
    block[at] = 0;
    const uint32_t c = crc32_of(block);
    for (int k = 0; k < 4; ++k) block[k] = static_cast<uint8_t>(c >> (8 * k));
    sim.flash().program(kEnv, 0, block);

    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kReadHead + summary(at - 4));
    const std::string why = "\" can't be written back as text: ";
    EXPECT_EQ(r.err, "warning: variable \"#x" + why +
                         "it begins with '#', which makes its line a comment\n" +
                         "warning: variable \"a" + why +
                         "it ends with a backslash, which joins the next variable to it\n" +
                         "warning: variable \"b" + why +
                         "a line of its value begins with '#', which makes that line a comment\n" +
                         "warning: variable \"c" + why +
                         "it ends with a newline, which joins the next variable to it\n");
    EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes("#x=1\na=1\\\nb=2\\\n#c\nc=3\\\n\nd=4\n"));
}

TEST_P(EnvOnGeometry, BadFirstBlockMovesTheBlockAndTheReadFindsIt) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    flash.fault(kEnv, "bad", 0);
    const std::string text = "bootdelay=3\nlong=" + value(1200) + "\n";
    write_file(sim.path("env.txt"), text_bytes(text));

    auto w = sim.tool({"write", "mtd3", "env.txt"});
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, write_head(text.size()) + "0x0 is a bad block. Jump to " + hex0x(g.block) +
                         ".\nUpdate success\n");
    EXPECT_EQ(slice(flash.data(kEnv), g.block, g.block + kBlock), mkenvimage(sim, text));
    EXPECT_EQ(flash.erase_counts(kEnv)[0], 0);
    expect_no_double_program(flash);

    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kReadHead + "0x0 is a bad block.\n" + summary(text.size()));
    EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes(text));
}

// The page that fails is the last of the block's pages, and the text reaches
// into it. As on nandsim's weak pages the page takes the data and its program
// is reported as failed: the block is retired and the environment written
// again into the next good block, where the read finds it. With pages of 2 KiB
// and more that page is the block's first, where the bad-block marker goes:
// the mark fails as the kernel's does, but the block reads as bad all the
// same, so it counts as retired.
TEST_P(EnvOnGeometry, FailedPageWriteRetiresTheBlock) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const uint32_t last_page = static_cast<uint32_t>((kBlock - 1) / g.page);
    flash.fault(kEnv, "program-fail", last_page);
    const std::string text = "a=" + value(2000) + "\n";
    write_file(sim.path("env.txt"), text_bytes(text));
    const std::string moved =
        "0x0 is a bad block. Jump to " + hex0x(g.block) + ".\nUpdate success\n";

    auto w = sim.tool({"write", "mtd3", "env.txt"});
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, write_head(text.size()) + "block 0x0 failed to program, marked bad\n" + moved);
    EXPECT_EQ(w.err, last_page == 0 ? "write: Input/output error\nioctl: Input/output error\n"
                                    : "write: Input/output error\n");
    EXPECT_EQ(flash.marked_blocks(kEnv), std::vector<uint32_t>{0});
    EXPECT_EQ(slice(flash.data(kEnv), g.block, g.block + kBlock), mkenvimage(sim, text));
    expect_no_double_program(flash);

    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kReadHead + "0x0 is a bad block.\n" + summary(text.size()));
    EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes(text));
}

// The first block holds the environment before the others are erased; the
// one that fails is retired and the write still succeeds.
TEST_P(EnvOnGeometry, BlockThatFailsToEraseIsRetired) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    flash.fault(kEnv, "erase-fail", 1);
    write_file(sim.path("env.txt"), text_bytes("a=1\n"));
    auto w = sim.tool({"write", "mtd3", "env.txt"});
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, write_head(4) + "erase error -1 at " + hex0x(g.block) + "\nblock " +
                         hex0x(g.block) + " failed to erase, marked bad\nUpdate success\n");
    EXPECT_EQ(flash.marked_blocks(kEnv), std::vector<uint32_t>{1});
    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes("a=1\n"));
}

TEST_P(EnvOnGeometry, CrcMismatchLeavesTheOutputFileAlone) {
    auto& flash = sim.flash();
    write_file(sim.path("env.txt"), text_bytes("a=1\nb=2\n"));
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    flash.program(kEnv, 1000, Bytes{0x7F});  // clears one bit of the fill
    write_file(sim.path("out.txt"), text_bytes("old\n"));

    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kReadHead + "Error in ENV\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes("old\n"));
}

TEST_P(EnvOnGeometry, ErasedPartitionIsNoEnvironment) {
    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kReadHead + "Error in ENV\n");
    EXPECT_FALSE(file_exists(sim.path("out.txt")));
}

// A block with a good CRC but no terminator: the lines before it are kept,
// the error reported, and the command fails.
TEST_P(EnvOnGeometry, UnterminatedListIsReported) {
    auto& flash = sim.flash();
    const std::string data = "a=1" + std::string(1, '\0') + std::string(2040, 'x');
    Bytes block(kBlock, 0xFF);
    std::copy(data.begin(), data.end(), block.begin() + 4);
    const uint32_t c = crc32_of(block);
    for (int k = 0; k < 4; ++k) block[k] = static_cast<uint8_t>(c >> (8 * k));
    flash.program(kEnv, 0, block);

    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kReadHead);
    EXPECT_EQ(r.err, "## Error: environment not terminated\n");
    EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes("a=1\n"));
}

// The strings and the list's terminator must fit the 2044-byte data area.
struct SizeCase {
    const char* name;
    std::string text;
    bool fits;
};

std::vector<SizeCase> size_cases() {
    return {
        {"2042_bytes", "x=" + value(2039) + "\n", true},
        {"2043_bytes", "x=" + value(2040) + "\n", true},
        {"2043_bytes_in_lines", "a=" + value(1000) + "\nb=" + value(1037) + "\n", true},
        {"2044_bytes", "x=" + value(2041) + "\n", false},
        {"2045_bytes", "x=" + value(2042) + "\n", false},
        {"2043_bytes_without_newline", "x=" + value(2041), false},
        // The test is on what the import stores: empty lines take no room.
        {"2045_bytes_with_empty_lines", "\n\nx=" + value(2040) + "\n", true},
        {"far_too_large", value(10000) + "\n", false},
        // Comments take no room either, however long the file.
        {"fits_with_long_comments", "#" + value(3000) + "\nx=" + value(2040) + "\n#c\n", true},
        {"2044_bytes_with_a_continuation", "x=" + value(2039) + "\\\nz\n", false},
    };
}

struct SizeOnGeometry {
    uint32_t page;
    SizeCase size;
};

void PrintTo(const SizeOnGeometry& c, std::ostream* os) {
    *os << c.size.name << "_" << c.page;
}

class EnvSizeLimit : public ::testing::TestWithParam<SizeOnGeometry> {};

TEST_P(EnvSizeLimit, IsTestedBeforeAnythingIsErased) {
    const SizeOnGeometry& c = GetParam();
    SimFixture sim(c.page);
    write_file(sim.path("env.txt"), text_bytes(c.size.text));
    const std::string size = std::to_string(c.size.text.size());
    auto w = sim.tool({"write", "mtd3", "env.txt"});
    if (c.size.fits) {
        EXPECT_EQ(w.status, 0) << w.out << w.err;
        EXPECT_EQ(w.out, write_head(c.size.text.size()) + "Update success\n");
        EXPECT_EQ(slice(sim.flash().data(kEnv), 0, kBlock), mkenvimage(sim, c.size.text));
    } else {
        EXPECT_EQ(w.status, 255);
        EXPECT_EQ(w.out,
                  "MTD device /dev/mtd3\nWrite Environment block\nmtd_open: /dev/mtd3\n"
                  "Wrong file size: " +
                      size + ", part. size " + std::to_string(sim.flash().size(kEnv)) + "\n");
        expect_flash_untouched(sim.flash());
    }
}

std::vector<SizeOnGeometry> size_on_geometry_cases() {
    std::vector<SizeOnGeometry> cases;
    for (uint32_t p : kPages)
        for (const SizeCase& s : size_cases()) cases.push_back({p, s});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Texts, EnvSizeLimit, ::testing::ValuesIn(size_on_geometry_cases()),
                         [](const auto& param) {
                             return std::string(param.param.size.name) + "_" +
                                    std::to_string(param.param.page);
                         });

// Pages that can't be read are not part of the block; when the block itself
// is readable the environment comes back. The same with MEMREAD (the page is
// read again alone and its request fails) and without it (its read() fails).
TEST_P(EnvOnGeometry, ReadGoesOnPastPagesThatFail) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    write_file(sim.path("env.txt"), text_bytes("a=1\n"));
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    const uint32_t beyond_block = static_cast<uint32_t>((kBlock + g.page - 1) / g.page);
    const uint32_t last_block = flash.size(kEnv) / g.block - 1;
    flash.fault(kEnv, "read-fail", beyond_block);
    flash.fault(kEnv, "bad", last_block);
    for (const char* report : {"ioctl: Input/output error\n", "read: Input/output error\n"}) {
        if (report[0] == 'r') flash.fault(kEnv, "memread-unknown");
        auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out,
                  kReadHead + hex0x(last_block * g.block) + " is a bad block.\n" + summary(4));
        EXPECT_EQ(r.err, report);
        EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes("a=1\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, EnvOnGeometry, ::testing::ValuesIn(kPages));

TEST(EnvRead, DeviceThatCannotBeOpened) {
    SimFixture sim;
    sim.flash().fault(kEnv, "missing");
    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kReadHead + "fail to open /dev/mtd3: error -1\n");
    EXPECT_FALSE(file_exists(sim.path("out.txt")));
}

TEST(EnvRead, UncreatableOutputFileIsAFailure) {
    SimFixture sim;
    write_file(sim.path("env.txt"), text_bytes("a=1\n"));
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    auto r = sim.tool({"read", "mtd3", "0", "no/such/dir/out.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kReadHead);
    EXPECT_EQ(r.err, "open env file failed: No such file or directory\n");
}

// The size word of the read plays no part: any value reads the same block.
TEST(EnvRead, SizeArgumentIsIgnored) {
    SimFixture sim;
    write_file(sim.path("env.txt"), text_bytes("a=1\n"));
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    for (const char* size : {"0", "1", "0x100000"}) {
        auto r = sim.tool({"read", "mtd3", size, "out.txt"});
        EXPECT_EQ(r.status, 0) << size;
        EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes("a=1\n")) << size;
    }
}

// A partition smaller than the 512 KiB region: the read stops at its end
// without any failure line.
TEST(EnvRead, SmallPartitionIsReadUpToItsEnd) {
    std::vector<uint32_t> sizes = flashsim::default_layout();
    sizes[kEnv] = 2 * flashsim::geometry_for_page(2048).block;
    ASSERT_LT(sizes[kEnv], 0x80000u);
    SimFixture sim(2048, sizes);
    write_file(sim.path("env.txt"), text_bytes("a=1\n"));
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReadHead + summary(4));
    EXPECT_EQ(r.err, "");
}

// `write mtd3 -` takes the text from standard input: run through a shell
// that feeds it.
flashsim::RunResult tool_from_shell(SimFixture& sim, const std::string& script) {
    return checked_run(sim.flash().dir(), {"sh", "-c", script, NANDTOOL_PATH}, sim.path(""));
}

TEST(EnvStdin, PipeGivesTheSameBlockAndLinesAsAFile) {
    SimFixture sim;
    const std::string text = "#c\nbootcmd=echo a\\\necho b\nbootdelay=3\n\nx=1\\";
    write_file(sim.path("env.txt"), text_bytes(text));
    auto w = tool_from_shell(sim, "cat env.txt | \"$0\" write mtd3 -");
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, write_head(text.size()) + "Update success\n");
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(slice(sim.flash().data(kEnv), 0, kBlock), mkenvimage(sim, text));
    expect_untouched_except(sim.flash(), kEnv);
}

TEST(EnvStdin, HereDocument) {
    SimFixture sim;
    auto w = tool_from_shell(sim,
                             "\"$0\" write mtd3 - <<'EOF'\n"
                             "# defaults\n"
                             "bootdelay=3\n"
                             "ipaddr=192.168.1.10\n"
                             "EOF\n");
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, write_head(43) + "Update success\n");
    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes("bootdelay=3\nipaddr=192.168.1.10\n"));
}

// The text read back goes in again through a pipe and gives the same block.
TEST(EnvStdin, ReadThenWriteThroughAPipe) {
    SimFixture sim;
    const std::string text = "a=1\\\n\\\nb\n#c\nc=\\\\\n";
    write_file(sim.path("env.txt"), text_bytes(text));
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    const Bytes first = slice(sim.flash().data(kEnv), 0, kBlock);
    ASSERT_EQ(sim.tool({"read", "mtd3", "0", "out.txt"}).status, 0);
    auto w = tool_from_shell(sim, "\"$0\" write mtd3 - < out.txt");
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(slice(sim.flash().data(kEnv), 0, kBlock), first);
}

TEST(EnvStdin, EmptyInputIsAnEmptyEnvironment) {
    SimFixture sim;
    auto w = tool_from_shell(sim, "\"$0\" write mtd3 - </dev/null");
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, write_head(0) + "Update success\n");
    EXPECT_EQ(slice(sim.flash().data(kEnv), 0, kBlock), mkenvimage(sim, ""));
}

// Texts and inputs refused before anything is erased: the status, the whole
// console and the flash untouched. Through standard input the refusals name
// it as such, and a text that doesn't fit is read to its end, so its size is
// the whole text's.
struct EnvRefusal {
    const char* name;
    std::string text;    // env.txt's bytes; none when empty
    std::string script;  // run by sh with the tool as $0; `write mtd3 FILE` when empty
    const char* fault;   // on the environment partition, or nullptr
    std::string out;     // "<part>" stands for the partition's size
    std::string err;
    const char* file = "env.txt";
};

void PrintTo(const EnvRefusal& c, std::ostream* os) {
    *os << c.name;
}

std::vector<EnvRefusal> env_refusals() {
    const std::string head = "MTD device /dev/mtd3\nWrite Environment block\n";
    return {
        {"file_with_a_nul_byte", std::string("a=1\nb=\0\n", 8), "", nullptr,
         head + "env.txt holds a NUL byte and is not an environment text; nothing written\n", ""},
        {"missing_file", "", "", nullptr, "MTD device /dev/mtd3\n",
         "open absent.txt failed: No such file or directory\n", "absent.txt"},
        {"device_that_cannot_be_opened", "a=1\n", "", "missing",
         head + "mtd_open: /dev/mtd3\nfail to open /dev/mtd3: error -1\n",
         "open: No such file or directory\n"},
        {"stdin_too_large", "#c\n" + value(5000) + "\n#d\n", "cat env.txt | \"$0\" write mtd3 -",
         nullptr, head + "mtd_open: /dev/mtd3\nWrong file size: 5007, part. size <part>\n", ""},
        {"stdin_with_a_nul_byte", std::string("a=1\n\0b=2\n", 9), "\"$0\" write mtd3 - < env.txt",
         nullptr,
         head + "standard input holds a NUL byte and is not an environment text; nothing written\n",
         ""},
        // A directory as standard input: every read fails.
        {"stdin_read_error", "", "\"$0\" write mtd3 - < .", nullptr, head,
         "read standard input failed: Is a directory\n"},
        {"stdin_closed", "", "\"$0\" write mtd3 - <&-", nullptr, "MTD device /dev/mtd3\n",
         "open standard input failed: Bad file descriptor\n"},
    };
}

class EnvRefused : public ::testing::TestWithParam<EnvRefusal> {};

TEST_P(EnvRefused, BeforeAnythingIsErased) {
    const EnvRefusal& c = GetParam();
    SimFixture sim;
    if (c.fault) sim.flash().fault(kEnv, c.fault);
    if (!c.text.empty()) write_file(sim.path("env.txt"), text_bytes(c.text));
    auto w =
        c.script.empty() ? sim.tool({"write", "mtd3", c.file}) : tool_from_shell(sim, c.script);
    EXPECT_EQ(w.status, 255);
    std::string out = c.out;
    if (const size_t at = out.find("<part>"); at != std::string::npos) {
        out.replace(at, 6, std::to_string(sim.flash().size(kEnv)));
    }
    EXPECT_EQ(w.out, out);
    EXPECT_EQ(w.err, c.err);
    expect_flash_untouched(sim.flash());
}

INSTANTIATE_TEST_SUITE_P(Inputs, EnvRefused, ::testing::ValuesIn(env_refusals()),
                         [](const auto& param) { return std::string(param.param.name); });

constexpr int kRandomTextsPerGeometry = 100;

// Random texts on the simulated flash: the block written is mkenvimage's (or
// both refuse the text), and reading it back and writing what was read gives
// the same block again.
TEST_P(EnvOnGeometry, RandomTextsAndTheirRoundTrip) {
    std::mt19937 rng(GetParam());
    int refused = 0;
    for (int i = 0; i < kRandomTextsPerGeometry; ++i) {
        const std::string text = env_test::random_text(rng);
        SCOPED_TRACE("text " + std::to_string(i) + ": " + ::testing::PrintToString(text));
        write_file(sim.path("env.txt"), text_bytes(text));
        const Bytes theirs = mkenvimage(sim, text);
        auto w = sim.tool({"write", "mtd3", "env.txt"});
        if (theirs.empty()) {
            EXPECT_EQ(w.status, 255) << w.out;
            ++refused;
            continue;
        }
        ASSERT_EQ(w.status, 0) << w.out << w.err;
        ASSERT_EQ(slice(sim.flash().data(kEnv), 0, kBlock), theirs);
        auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        auto again = sim.tool({"write", "mtd3", "out.txt"});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        ASSERT_EQ(slice(sim.flash().data(kEnv), 0, kBlock), theirs)
            << "read back as " << ::testing::PrintToString(read_file(sim.path("out.txt")));
    }
    EXPECT_GT(refused, 0) << "no random text was too large";
}

}  // namespace

namespace {

// The last variable's NUL is the block's last byte: the list's terminator
// would lie past the block, where the read finds the flash's next byte (the
// next page's first, on 2 KiB pages). A NUL there closes the list, as the
// export's rule has it; anything else is an unterminated environment.
TEST(EnvBlockEnd, LastVariableEndingAtTheBlockEnd) {
    for (const uint8_t next : {uint8_t{0x00}, uint8_t{0xFF}}) {
        SCOPED_TRACE(static_cast<int>(next));
        SimFixture sim(2048);
        Bytes block(kBlock, 0xFF);
        const std::string var = "v=" + std::string(kBlock - 4 - 3, 'x');  // its NUL at 2047
        std::copy(var.begin(), var.end(), block.begin() + 4);
        block[kBlock - 1] = 0;
        const uint32_t c = crc32_of(block);
        for (int k = 0; k < 4; ++k) block[k] = static_cast<uint8_t>(c >> (8 * k));
        Bytes pages = block;
        pages.push_back(next);
        pages.resize(2 * 2048, 0xFF);
        sim.flash().program(kEnv, 0, pages);
        auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
        if (next == 0) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(read_file(sim.path("out.txt")), text_bytes(var + "\n"));
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(r.err, "## Error: environment not terminated\n");
        }
    }
}

}  // namespace
