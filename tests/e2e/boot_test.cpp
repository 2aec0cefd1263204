/*
 * Runs the tool's write and read commands on mtd0 against a simulated flash and checks what
 * reaches the chip, the console and the output file. The tests build a fresh SimFixture, set any
 * fault before the command that should meet it, and then compare exit status and text with the
 * flash contents. A good image is a three-byte header followed by at least one copy of code, which
 * lands four times in the region with its bytes swapped in fours. Failures after the write has
 * begun give status 1, while an image refused for its size gives 255 and leaves the flash
 * untouched.
 */
#include "support.h"

namespace {

// 131072 bytes: the expected "boot file size: 131075" is the three-byte header plus one copy.
constexpr uint32_t kCopy = BOOT_COPY_SIZE;
constexpr uint32_t kRegion = BOOT_REGION_SIZE;

// The parameter is a page size. It settles the erase block too, so the tests derive page and block
// numbers from sim.geo() instead of fixing them.
class BootWrite : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BootWrite, WritesFourSwappedCopiesAndReadsThemBack) {
    SimFixture sim(GetParam());
    Bytes image = random_bytes(3 + kCopy, 5);
    // Known bytes right after the header pin the swap by hand: 11 22 33 44 in the file must become
    // 44 33 22 11, so the test doesn't rest on swapped_code alone.
    image[3] = 0x11, image[4] = 0x22, image[5] = 0x33, image[6] = 0x44;
    write_file(sim.path("boot.img"), image);

    auto r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "MTD device /dev/mtd0\nWrite Boot block\nmtd_open: /dev/mtd0\n"
              "boot file size: 131075\nUpdate success\n");
    Bytes data = sim.flash().data(0);
    Bytes code = swapped_code(image);
    EXPECT_EQ(slice(code, 0, 4), (Bytes{0x44, 0x33, 0x22, 0x11}));
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(slice(data, k * kCopy, (k + 1) * kCopy), code) << "copy " << k;
    }
    expect_no_double_program(sim.flash());
    expect_untouched(sim.flash(), 0, kRegion);  // mtd0 past the boot region
    expect_untouched_except(sim.flash(), 0);

    // The size word has no effect for mtd0: "x" here and "0" in the other tests both give the
    // whole region.
    auto rd = sim.tool({"read", "mtd0", "x", "region.bin"});
    EXPECT_EQ(rd.status, 0);
    EXPECT_EQ(rd.out, "MTD device /dev/mtd0\nRead boot block\nmtd_open: /dev/mtd0\n");
    Bytes region = read_file(sim.path("region.bin"));
    ASSERT_EQ(region.size(), kRegion);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(slice(region, k * kCopy, (k + 1) * kCopy), code);
}

TEST_P(BootWrite, HeaderAndTrailingBytesNeverReachFlash) {
    SimFixture sim(GetParam());
    Bytes a = random_bytes(3 + kCopy + 5000, 8);
    Bytes b = a;
    // XOR with a nonzero value changes each header and trailing byte while the code between stays
    // equal, so a leaked byte would show as a difference from the first image's flash.
    b[0] ^= 0xFF, b[1] ^= 0xFF, b[2] ^= 0xFF;
    for (size_t i = 3 + kCopy; i < b.size(); ++i) b[i] ^= 0x5A;
    write_file(sim.path("a.img"), a);
    write_file(sim.path("b.img"), b);
    ASSERT_EQ(sim.tool({"write", "mtd0", "a.img"}).status, 0);
    Bytes first = sim.flash().data(0);
    auto r = sim.tool({"write", "mtd0", "b.img"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Update success"), std::string::npos);
    EXPECT_EQ(sim.flash().data(0), first);
}

TEST_P(BootWrite, CopyOnABadBlockIsSkippedWhole) {
    SimFixture sim(GetParam());
    const auto g = sim.geo();
    // The block that holds the start of copy 2.
    const uint32_t bad = 2 * kCopy / g.block;
    sim.flash().fault(0, "bad", bad);
    Bytes image = random_bytes(3 + kCopy, 6);
    write_file(sim.path("boot.img"), image);
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 0) << r.out;
    Bytes data = sim.flash().data(0);
    Bytes code = swapped_code(image);
    for (uint32_t k = 0; k < 4; ++k) {
        // Testing the first and last byte is enough, since the bad block is the one where copy 2
        // starts. With 128 KiB blocks it is block 2 and takes copy 2 alone; with 256 KiB blocks it
        // is block 1 and takes copies 2 and 3. With smaller blocks the rest of copy 2 lies on good
        // blocks, yet must stay erased as well.
        const bool on_bad = (k * kCopy) / g.block == bad || ((k + 1) * kCopy - 1) / g.block == bad;
        if (on_bad) {
            EXPECT_NE(r.out.find("boot copy " + std::to_string(k) + " at 0x" + hex(k * kCopy) +
                                 " lies on a bad block, skipped\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(slice(data, k * kCopy, (k + 1) * kCopy), Bytes(kCopy, 0xFF));
        } else {
            EXPECT_EQ(slice(data, k * kCopy, (k + 1) * kCopy), code) << "copy " << k;
        }
    }
    EXPECT_NE(r.out.find("Update success"), std::string::npos);
    expect_no_double_program(sim.flash());
    expect_untouched(sim.flash(), 0, kRegion);
    expect_untouched_except(sim.flash(), 0);

    // The region read gives 0xFF for the bad block and a line for each of its pages.
    auto rd = sim.tool({"read", "mtd0", "0", "region.bin"});
    EXPECT_EQ(rd.status, 0);
    EXPECT_NE(rd.out.find("0x" + hex(bad * g.block) + " is a bad block.\n"), std::string::npos);
    Bytes region = read_file(sim.path("region.bin"));
    ASSERT_EQ(region.size(), kRegion);
    EXPECT_EQ(slice(region, bad * g.block, bad * g.block + g.page), Bytes(g.page, 0xFF));
}

TEST_P(BootWrite, PageThatFailsToProgramFailsTheUpdate) {
    for (uint32_t k = 0; k < 4; ++k) {
        SimFixture sim(GetParam());
        const auto g = sim.geo();
        // The fourth page of copy k: with 2 KiB pages and k = 1 that is (131072 + 6144) / 2048 =
        // 67. The new fixture in each round keeps the faults of earlier rounds out.
        sim.flash().fault(0, "program-fail", (k * kCopy + 3 * g.page) / g.page);
        write_file(sim.path("boot.img"), random_bytes(3 + kCopy, k));
        auto r = sim.tool({"write", "mtd0", "boot.img"});
        EXPECT_EQ(r.status, 1) << "copy " << k;
        EXPECT_NE(r.out.find("Update failed. Please try again\n"), std::string::npos);
        EXPECT_EQ(r.out.find("Update success"), std::string::npos);
        expect_no_double_program(sim.flash());
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, BootWrite, ::testing::Values(512u, 2048u, 4096u));

TEST(BootVerify, MismatchIsFoundInAnyCopy) {
    SimFixture sim;
    const auto g = sim.geo();
    // A page of copy 3 reads back as garbage, though the read succeeds.
    const uint32_t page = 3 * kCopy / g.page + 2;
    // Set before the write, so that the write's own read-back meets it. The fault takes a page
    // number but the message a byte address: with 2 KiB pages, page 194 is reported as 0x61000.
    sim.flash().fault(0, "read-garbage", page);
    write_file(sim.path("boot.img"), random_bytes(3 + kCopy, 3));
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("page addr 0x" + hex(page * g.page) + ": data doesn't match\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Update failed. Please try again\n"), std::string::npos);
}

TEST(BootVerify, UnreadablePageCountsAsMismatch) {
    SimFixture sim;
    const auto g = sim.geo();
    // The second page of copy 1. A read that fails outright must end in the same message and
    // status as one that returns wrong bytes.
    sim.flash().fault(0, "read-fail", kCopy / g.page + 1);
    write_file(sim.path("boot.img"), random_bytes(3 + kCopy, 3));
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("page addr 0x" + hex(kCopy + g.page) + ": data doesn't match\n"),
              std::string::npos)
        << r.out;
}

struct RefusedImage {
    const char* name;
    int64_t size;  // -1: no file
    const char* size_line;
};

// Keeps test names readable and stable.
void PrintTo(const RefusedImage& c, std::ostream* os) {
    *os << c.name;
}

class BootRefused : public ::testing::TestWithParam<RefusedImage> {};

TEST_P(BootRefused, NothingIsErased) {
    SimFixture sim;
    const auto& c = GetParam();
    // Size 0 still creates a file, which keeps "empty" apart from "missing".
    if (c.size >= 0) write_file(sim.path("boot.img"), Bytes(static_cast<size_t>(c.size), 1));
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(c.size_line), std::string::npos) << r.out;
    expect_flash_untouched(sim.flash());
}

// The limits are tested one byte outside: 131074 is one short of header plus copy, 1048577 one
// more than 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Images, BootRefused,
    ::testing::Values(RefusedImage{"missing", -1, "boot file size: -1\nWrong file size: -1\n"},
                      RefusedImage{"one_short", 131074, "Wrong file size: 131074\n"},
                      RefusedImage{"empty", 0, "Wrong file size: 0\n"},
                      RefusedImage{"too_large", (1 << 20) + 1, "Wrong file size: 1048577\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BootRead, UnreadablePageIsSavedAsFFAndFails) {
    SimFixture sim;
    const auto g = sim.geo();
    // Filled with 0x12 so that 0xFF in the output can't be mistaken for erased flash. The third
    // page then shows that the read goes on after the failure.
    sim.flash().program(0, 0, Bytes(4 * g.page, 0x12));
    sim.flash().fault(0, "read-fail", 1);
    auto r = sim.tool({"read", "mtd0", "0", "region.bin"});
    EXPECT_EQ(r.status, 1);
    Bytes region = read_file(sim.path("region.bin"));
    ASSERT_EQ(region.size(), kRegion);
    EXPECT_EQ(slice(region, 0, g.page), Bytes(g.page, 0x12));
    EXPECT_EQ(slice(region, g.page, 2 * g.page), Bytes(g.page, 0xFF));
    EXPECT_EQ(slice(region, 2 * g.page, 3 * g.page), Bytes(g.page, 0x12));
}

TEST(BootRead, UncreatableOutputIsAFailure) {
    SimFixture sim;
    // The parent directory doesn't exist, so the file can't be created; the cause goes to standard
    // error and the verdict to standard output.
    auto r = sim.tool({"read", "mtd0", "0", "no/dir/region.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("open fd file failed: No such file or directory"), std::string::npos);
    EXPECT_NE(r.out.find("operation failed\n"), std::string::npos);
}

}  // namespace
