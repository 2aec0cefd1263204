/*
 * Runs the tool's write command on a simulated flash and judges it from outside, by exit status,
 * printed text and the bytes and program or erase counts left on the flash. A test sets up a
 * SimFixture, then faults and old contents, then the image file, and only then runs the tool,
 * because the run acts on whatever state it finds. The parameterised cases cover image sizes and
 * bad-block positions; the others cover refusals, blocks that fail during the run, random round
 * trips and unusual input files.
 */
#include <sys/stat.h>

#include <random>

#include "support.h"

namespace {

struct WriteCase {
    uint32_t page;
    const char* name;
    // A function rather than a number, because the partition size is known only once the fixture
    // exists. It gets the page size and the partition size and returns the image length in bytes.
    int64_t (*size)(uint32_t page, uint32_t part);
    std::vector<uint32_t> bad;
};

// Keeps test names readable and stable.
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name << " " << c.page;
}

class WritePlain : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WritePlain, PutsThePagesPastBadBlocks) {
    const WriteCase& c = GetParam();
    SimFixture sim(c.page);
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const uint32_t part = flash.size(4);
    for (uint32_t b : c.bad) flash.fault(4, "bad", b);
    const auto size = static_cast<size_t>(c.size(c.page, part));
    Bytes image = random_bytes(size, 42);
    write_file(sim.path("img"), image);
    // Stale data in a good block, which the erase must clear.
    uint32_t stale = 0;
    while (std::find(c.bad.begin(), c.bad.end(), stale) != c.bad.end()) ++stale;
    // With block 0 bad the search stops at block 1; with blocks 1 and 2 bad it stays at 0. One
    // page of zeros is enough, since programmed zeros can only return to 0xFF through an erase.
    flash.program(4, stale * g.block, Bytes(g.page, 0));

    auto r = sim.tool({"write", "mtd4", "img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string head =
        "MTD device /dev/mtd4\nWrite Other block\nmtd_open: /dev/mtd4\n"
        "write file size: " +
        std::to_string(size) + ", mtdsize: " + std::to_string(part) + "\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    // The line is 15 characters long with its newline, so this requires it to be the very last
    // output.
    EXPECT_EQ(r.out.substr(r.out.size() - 15), "Update success\n");
    EXPECT_EQ(flash.data(4), expected_flash(part, g, image, c.bad));
    expect_no_double_program(flash);
    expect_untouched_except(flash, 4);
    // Pages behind the image stay erased: nothing programmed past its end.
    size_t pages = (size + g.page - 1) / g.page;
    size_t programmed = 0;
    for (uint8_t p : flash.program_counts(4)) programmed += p;
    // The page count rounds up: 513 bytes on 512-byte pages give (513 + 511) / 512 = 2, and an
    // empty image gives 0. The stale page must not show up in the sum, and a page programmed twice
    // would raise it.
    EXPECT_EQ(programmed, pages);
}

int64_t zero(uint32_t, uint32_t) {
    return 0;
}
int64_t one(uint32_t, uint32_t) {
    return 1;
}
int64_t page(uint32_t p, uint32_t) {
    return p;
}
int64_t page_plus_one(uint32_t p, uint32_t) {
    return p + 1;
}
// Ends in a partly filled page: with 512-byte pages this is 5137 bytes, so 11 pages, the last
// holding 17 bytes of data. The widening keeps the product in 64 bits.
int64_t ten_pages_and_a_bit(uint32_t p, uint32_t) {
    return 10 * int64_t{p} + 17;
}
int64_t whole(uint32_t, uint32_t part) {
    return part;
}
// Leaves spare blocks, so the image still fits after bad ones are skipped.
int64_t half(uint32_t, uint32_t part) {
    return part / 2;
}

// Ten cases for each of three page sizes, 30 in all. The names must differ within a page size,
// because name and page size together form the test name, such as bad_first_2048.
std::vector<WriteCase> write_cases() {
    std::vector<WriteCase> cases;
    for (uint32_t p : {512u, 2048u, 4096u}) {
        cases.push_back({p, "empty", zero, {}});
        cases.push_back({p, "one", one, {}});
        cases.push_back({p, "page", page, {}});
        cases.push_back({p, "page_plus_one", page_plus_one, {}});
        cases.push_back({p, "pages", ten_pages_and_a_bit, {}});
        cases.push_back({p, "whole", whole, {}});
        cases.push_back({p, "bad_first", half, {0}});
        cases.push_back({p, "bad_middle", half, {3}});
        cases.push_back({p, "bad_last", half, {7}});
        cases.push_back({p, "two_bad_in_a_row", half, {1, 2}});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, WritePlain, ::testing::ValuesIn(write_cases()), [](const auto& p) {
    return std::string(p.param.name) + "_" + std::to_string(p.param.page);
});

TEST(WritePlainRefused, FileLargerThanThePartitionLeavesFlashUntouched) {
    SimFixture sim;
    const uint32_t part = sim.flash().size(4);
    write_file(sim.path("img"), Bytes(part + 1, 0x5A));
    auto r = sim.tool({"write", "mtd4", "img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Wrong file size: " + std::to_string(part + 1) + ", part. size " +
                         std::to_string(part) + "\n"),
              std::string::npos);
    expect_flash_untouched(sim.flash());
}

TEST(WritePlainRefused, MissingFileLeavesFlashUntouched) {
    SimFixture sim;
    auto r = sim.tool({"write", "mtd4", "nothing.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Wrong file size: -1, part. size " + std::to_string(sim.flash().size(4))),
              std::string::npos);
    expect_flash_untouched(sim.flash());
}

TEST(WritePlainRefused, ImageLargerThanTheGoodBlocksLeavesFlashUntouched) {
    SimFixture sim;
    const auto g = sim.geo();
    const uint32_t part = sim.flash().size(4);
    sim.flash().fault(4, "bad", 5);
    // One byte more than the good blocks hold, yet still less than the partition. The plain size
    // check therefore passes, and only the count of good blocks can refuse the image.
    write_file(sim.path("img"), Bytes(part - g.block + 1, 0x5A));
    auto r = sim.tool({"write", "mtd4", "img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Not enough good blocks: file size " + std::to_string(part - g.block + 1) +
                         ", good blocks hold " + std::to_string(part - g.block) + "\n"),
              std::string::npos)
        << r.out;
    expect_flash_untouched(sim.flash());
}

// The page takes part of its data and reports EIO (as nandsim's weak pages):
// its block is retired and the image starts again in the next good block.
TEST(WritePlainFailure, PageThatFailsToProgramRetiresItsBlock) {
    SimFixture sim;
    const auto g = sim.geo();
    sim.flash().fault(4, "program-fail", 3);
    const Bytes image = random_bytes(8 * g.page, 1);
    write_file(sim.path("img"), image);
    auto r = sim.tool({"write", "mtd4", "img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("write: Input/output error\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("block 0x0 failed to program, marked bad\n"
                         "0x0 is a bad block. Jump to 0x" +
                         hex(g.block) + ".\nUpdate success\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(sim.flash().marked_blocks(4), std::vector<uint32_t>{0});
    // The copy in block 1 has to begin with the image's first byte, not carry on from the page
    // that failed.
    EXPECT_EQ(slice(sim.flash().data(4), g.block, g.block + image.size()), image);
    Bytes counts = sim.flash().program_counts(4);
    // g.block / g.page is the number of pages in a block, hence the index of block 1's first page.
    // The eight image pages end at +7, and +8 must stay unprogrammed.
    EXPECT_EQ(counts[g.block / g.page + 7], 1);
    EXPECT_EQ(counts[g.block / g.page + 8], 0);
    expect_no_double_program(sim.flash());
}

// The block is erased, then reports EIO (as nandsim's weak blocks): it is
// retired and the rest of the partition erased; the image doesn't need it.
// Blocks that read as erased already are not erased again.
TEST(WritePlainFailure, BlockThatFailsToEraseIsRetired) {
    SimFixture sim;
    // Block 6 needs contents: a blank block is not erased again, so the erase fault would never be
    // reached.
    sim.flash().program(4, 6 * sim.geo().block, random_bytes(sim.geo().page, 2));
    sim.flash().fault(4, "erase-fail", 6);
    const Bytes image = random_bytes(1000, 1);
    write_file(sim.path("img"), image);
    auto r = sim.tool({"write", "mtd4", "img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string at = "0x" + hex(6 * sim.geo().block);
    EXPECT_NE(
        r.out.find("erase error -1 at " + at + "\nblock " + at + " failed to erase, marked bad\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Update success\n"), std::string::npos);
    EXPECT_EQ(sim.flash().marked_blocks(4), std::vector<uint32_t>{6});
    EXPECT_EQ(slice(sim.flash().data(4), 0, image.size()), image);
    const Bytes erases = sim.flash().erase_counts(4);
    for (size_t b = 0; b < erases.size(); ++b) {
        // Block 6: its failing erase, then the one that marks it.
        if (b == 6) continue;
        // Block 0 takes the image and is expected to be erased once; the remaining blocks not at
        // all.
        EXPECT_EQ(erases[b], b == 0 ? 1 : 0) << "block " << b;
    }
    EXPECT_GE(erases[6], 1);
}

TEST(WritePlainFailure, BadLastBlockMeansTheEndOfThePartition) {
    SimFixture sim;
    const auto g = sim.geo();
    const uint32_t part = sim.flash().size(1);
    const uint32_t blocks = part / g.block;
    sim.flash().fault(1, "bad", blocks - 1);
    // Fits the good blocks exactly: the write never reaches the bad block.
    write_file(sim.path("img"), random_bytes(part - g.block, 9));
    auto r = sim.tool({"write", "mtd1", "img"});
    EXPECT_EQ(r.status, 0) << r.out;
    // A message about the bad block would mean that the tool looked past the image's last byte.
    EXPECT_EQ(r.out.find("bad block"), std::string::npos);
}

// Random images over random bad-block maps in every geometry give back the
// image when read back (page data only, bad blocks skipped).
TEST(WritePlainProperty, ReadBackGivesTheImage) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(2024);
    for (int round = 0; round < 12; ++round) {
        // Twelve rounds go twice through the six pairs of page size and partition: round 7 takes
        // 2048 and mtd5, as round 1 does.
        const uint32_t page_size = std::array<uint32_t, 3>{512, 2048, 4096}[round % 3];
        SimFixture sim(page_size);
        const auto g = sim.geo();
        const int mtd = 4 + round % 2;
        const uint32_t part = sim.flash().size(mtd);
        const uint32_t blocks = part / g.block;
        std::vector<uint32_t> bad;
        for (uint32_t b = 0; b < blocks; ++b) {
            if (rng() % 5 == 0) bad.push_back(b);
        }
        const uint32_t good = (blocks - static_cast<uint32_t>(bad.size())) * g.block;
        // The + 1 lets an image fill the good blocks exactly. If all blocks are bad, the image is
        // empty.
        const size_t size = good ? rng() % (good + 1) : 0;
        for (uint32_t b : bad) sim.flash().fault(mtd, "bad", b);
        Bytes image = random_bytes(size, static_cast<uint32_t>(round));
        write_file(sim.path("img"), image);
        const std::string dev = "mtd" + std::to_string(mtd);
        auto w = sim.tool({"write", dev, "img"});
        ASSERT_EQ(w.status, 0) << "round " << round << "\n" << w.out << w.err;
        auto r = sim.tool({"read", dev, "0", "back"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        Bytes back = read_file(sim.path("back")), data;
        // The dump holds each page followed by its spare bytes. Stepping over both and copying
        // only the page part leaves pure data, which relies on the dump ending on a whole record.
        for (size_t off = 0; off < back.size(); off += g.page + g.oob) {
            data.insert(data.end(), back.begin() + static_cast<long>(off),
                        back.begin() + static_cast<long>(off + g.page));
        }
        Bytes padded = image;
        // The unused tail of the last page reads as erased, so the expected image is filled with
        // 0xFF to a page boundary. An empty image stays empty.
        padded.resize((size + g.page - 1) / g.page * g.page, 0xFF);
        ASSERT_GE(data.size(), padded.size());
        EXPECT_EQ(slice(data, 0, padded.size()), padded) << "round " << round;
        for (size_t i = padded.size(); i < data.size(); ++i) ASSERT_EQ(data[i], 0xFF);
        expect_no_double_program(sim.flash());
    }
}

}  // namespace

namespace {

// A pipe, a device or a /proc file has no size that can be checked before
// the erase: each is refused with the flash untouched.
TEST(WritePlainInput, InputThatIsNotARegularFileIsRefused) {
    SimFixture sim;
    // Nobody writes to this pipe, so a blocking open for reading would hang instead of giving a
    // refusal.
    ASSERT_EQ(mkfifo(sim.path("fifo").c_str(), 0600), 0);
    // The /proc entry is the subtle one: stat calls it a regular file of size 0, so checking the
    // file type alone would let it through as an empty image.
    for (const std::string& input :
         {sim.path("fifo"), std::string("/dev/zero"), std::string("/proc/self/status")}) {
        auto r = sim.tool({"write", "mtd5", input});
        EXPECT_EQ(r.status, 255) << input;
        EXPECT_NE(r.out.find(input + " is not a regular file\n"), std::string::npos) << r.out;
    }
    expect_flash_untouched(sim.flash());
}

}  // namespace
