// Paths that are easy to get wrong on every command: a bad-block query that
// fails, an output whose last small write fails, and a partition the kernel
// made read-only.

#include <sys/stat.h>

#include "support.h"

namespace {

// Page sizes that the failed-query cases and the read-only test run on; the two other tests keep
// the fixture's default. Both users of this list go the same way: build a new simulated flash,
// prepare its content while the tool can still work on it, inject the fault, note the state, and
// only then run the commands under test. An expected file is mostly computed from the simulator's
// own view of the flash, so a wrong preparation order shows up as a wrong result.
constexpr uint32_t kPages[] = {512u, 2048u, 4096u};

// Programs the whole partition with bytes fixed by the seed. Callers give each partition its own
// seed, so data read from the wrong partition can't pass for the right one.
void fill(flashsim::Flash& flash, int mtd, uint32_t seed) {
    flash.program(mtd, 0, random_bytes(flash.size(mtd), seed));
}

// One command on a flash where the bad-block query of one block fails.
struct QueryCase {
    const char* name;
    int mtd;
    // A block index within the partition, not an address: the checks multiply it by the block
    // size. It must lie inside the range the command works on, or the query never fails.
    uint32_t block;  // whose query fails
    // The first word also decides the preparation: FailedQuery fills the flash for "read" and
    // "dump" and leaves it erased for the others.
    std::vector<std::string> args;
    // Checks what the command made of the block, which must be left as bad.
    void (*check)(SimFixture& sim, const flashsim::RunResult& r, uint32_t block);
};

// Besides the byte range of the block, this looks at the bad-block marks of the whole partition: a
// query that fails must not lead the tool to mark anything. It suits only the commands that start
// from an erased partition.
void block_untouched(SimFixture& sim, int mtd, uint32_t block) {
    const uint32_t size = sim.geo().block;
    expect_untouched(sim.flash(), mtd, block * size, (block + 1) * size);
    EXPECT_TRUE(sim.flash().marked_blocks(mtd).empty());
}

// The records of every block but `block`.
void records_without(SimFixture& sim, int mtd, uint32_t block, const std::string& file) {
    // The expected file is built from the flash as it is after the command, with the block passed
    // as a bad one, so its records must be missing from the file.
    EXPECT_EQ(read_file(sim.path(file)),
              expected_records(sim.flash(), mtd, sim.flash().size(mtd), {block}));
}

void check_read_plain(SimFixture& sim, const flashsim::RunResult& r, uint32_t block) {
    // Exactly one report: the command may not ask about the same block again and repeat the error.
    EXPECT_EQ(occurrences(r.out, "bad-block query failed"), 1u);
    EXPECT_NE(r.out.find("0x" + hex(block * sim.geo().block) + " is a bad block.\n"),
              std::string::npos);
    records_without(sim, 4, block, "out.bin");
}

// The dump goes over several partitions while only mtd6 has the fault, so the second file shows
// that the failure in one doesn't keep another from being saved.
void check_dump(SimFixture& sim, const flashsim::RunResult& r, uint32_t block) {
    EXPECT_EQ(occurrences(r.out, "bad-block query failed"), 1u);
    records_without(sim, 6, block, "rootfs_0.mem");
    EXPECT_TRUE(file_exists(sim.path("app_1.mem")));
}

// Unlike a plain read, which leaves the block's records out, the boot region keeps its full length
// and its offsets, with 0xFF in place of the block.
void check_read_boot(SimFixture& sim, const flashsim::RunResult& r, uint32_t block) {
    const auto g = sim.geo();
    EXPECT_EQ(occurrences(r.out, "bad-block query failed"), 1u);
    const Bytes region = read_file(sim.path("region.bin"));
    // An assertion, since the comparison below means little for a file of another length.
    ASSERT_EQ(region.size(), 0x80000u);
    Bytes want = slice(sim.flash().data(0), 0, 0x80000);
    // The block has to end within the 0x80000 bytes, or the fill would run past the buffer. Block
    // 1 does: with blocks of 0x40000 bytes it covers 0x40000 to 0x7FFFF, the upper half.
    std::fill(want.begin() + block * g.block, want.begin() + (block + 1) * g.block, 0xFF);
    EXPECT_EQ(region, want);
}

// The failing block is not the one that holds the environment, so the content still comes back
// whole; only the report and the exit status tell of the failure.
void check_read_env(SimFixture& sim, const flashsim::RunResult& r, uint32_t) {
    EXPECT_EQ(occurrences(r.out, "bad-block query failed"), 1u);
    EXPECT_NE(r.out.find("# Environment size: 4/2044 bytes"), std::string::npos);
    EXPECT_EQ(read_file(sim.path("env.out")), (Bytes{'a', '=', '1', '\n'}));
}

// The image goes around the block: what precedes it stays in place and the rest moves up by one
// block. This holds for one skipped block that lies inside the image.
void check_write_plain(SimFixture& sim, const flashsim::RunResult& r, uint32_t block) {
    const auto g = sim.geo();
    block_untouched(sim, 4, block);
    EXPECT_NE(r.out.find("0x" + hex(block * g.block) + " is a bad block. Jump to 0x" +
                         hex((block + 1) * g.block) + ".\n"),
              std::string::npos);
    // The image is whole in the other blocks, read back as U-Boot would.
    const Bytes image = read_file(sim.path("img"));
    const Bytes data = sim.flash().data(4);
    EXPECT_EQ(slice(data, 0, block * g.block), slice(image, 0, block * g.block));
    // Both slices are image.size() - block * g.block bytes long. With block 1, flash from the
    // start of block 2 must equal the image from its second block on.
    EXPECT_EQ(slice(data, (block + 1) * g.block, image.size() + g.block),
              slice(image, block * g.block, image.size()));
}

void check_write_boot(SimFixture& sim, const flashsim::RunResult& r, uint32_t block) {
    const auto g = sim.geo();
    block_untouched(sim, 0, block);
    // The copy in which the block starts. A block larger than a copy spoils more than one, and the
    // line looked for is that of the first.
    const uint32_t copy = block * g.block / 0x20000;
    EXPECT_NE(r.out.find("boot copy " + std::to_string(copy) + " at 0x" + hex(copy * 0x20000) +
                         " lies on a bad block, skipped\n"),
              std::string::npos);
    // The other copies hold the code.
    const Bytes data = sim.flash().data(0);
    for (uint32_t k = 0; k < 4; ++k) {
        // Compares the blocks of the copy's first and last byte. For block 0 of 0x40000 bytes,
        // copies 0 and 1 both share it (0x20000 / 0x40000 is 0), and copies 2 and 3 must be
        // written.
        const bool shares =
            k * 0x20000 / g.block == block || ((k + 1) * 0x20000 - 1) / g.block == block;
        if (shares) continue;
        // A copy that was passed over would still read as erased flash, all 0xFF.
        EXPECT_NE(slice(data, k * 0x20000, (k + 1) * 0x20000), Bytes(0x20000, 0xFF))
            << "copy " << k;
    }
}

void check_write_env(SimFixture& sim, const flashsim::RunResult& r, uint32_t block) {
    const auto g = sim.geo();
    block_untouched(sim, 3, block);
    EXPECT_NE(r.out.find("0x0 is a bad block. Jump to 0x" + hex(g.block) + ".\n"),
              std::string::npos);
    // With block 0 skipped the environment starts at block 1. U-Boot puts a 4-byte CRC before the
    // text, so the first letter of "a=1" is at offset 4.
    EXPECT_EQ(sim.flash().data(3)[g.block + 4], 'a');
}

void check_erase(SimFixture& sim, const flashsim::RunResult& r, uint32_t block) {
    EXPECT_EQ(occurrences(r.out, "bad-block query failed"), 1u);
    block_untouched(sim, 5, block);
    // Nothing erases mtd5 before the command, so a count of 1 means one erase by this run: no
    // block missed and none erased twice.
    const Bytes erases = sim.flash().erase_counts(5);
    for (uint32_t b = 0; b < erases.size(); ++b)
        if (b != block) {
            EXPECT_EQ(erases[b], 1) << "block " << b;
        }
}

// The block numbers matter. The environment read fails on block 1 to keep block 0 readable, while
// the boot and environment writes fail on block 0, where they would begin. Names become part of
// test names and must stay unique.
std::vector<QueryCase> query_cases() {
    return {
        {"read_plain", 4, 2, {"read", "mtd4", "0", "out.bin"}, check_read_plain},
        {"dump", 6, 3, {"dump"}, check_dump},
        {"read_boot", 0, 1, {"read", "mtd0", "0", "region.bin"}, check_read_boot},
        {"read_env", 3, 1, {"read", "mtd3", "0", "env.out"}, check_read_env},
        {"write_plain", 4, 1, {"write", "mtd4", "img"}, check_write_plain},
        {"write_boot", 0, 0, {"write", "mtd0", "boot.img"}, check_write_boot},
        {"write_env", 3, 0, {"write", "mtd3", "env.txt"}, check_write_env},
        {"erase", 5, 2, {"erase", "mtd5"}, check_erase},
    };
}

struct QueryOnGeometry {
    uint32_t page;
    QueryCase c;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; otherwise a failure prints the parameter as raw bytes.
void PrintTo(const QueryOnGeometry& c, std::ostream* os) {
    *os << c.c.name << " " << c.page;
}

class FailedQuery : public ::testing::TestWithParam<QueryOnGeometry> {};

// The block is treated as bad (never erased, written or saved), the line
// follows the error report, and the command ends with status 1.
TEST_P(FailedQuery, IsReportedAndTheBlockLeftAsBad) {
    const QueryCase& c = GetParam().c;
    SimFixture sim(GetParam().page);
    auto& flash = sim.flash();
    const auto g = sim.geo();
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    // Three blocks, a page and five bytes: the image reaches into a fourth block and ends in a
    // partial page, so skipping block 1 moves most of it.
    write_file(sim.path("img"), random_bytes(3 * g.block + g.page + 5, 71));
    write_file(sim.path("boot.img"), random_bytes(3 + 0x20000, 72));
    // Reads have something to save; writes and the erase start from an erased
    // flash, so that whatever they do to the block shows.
    if (c.args[0] == "read" || c.args[0] == "dump") {
        for (int mtd : {0, 4, 6}) fill(flash, mtd, 70 + static_cast<uint32_t>(mtd));
        // Random bytes would not pass the environment's CRC, so the tool itself writes a valid
        // one. This has to come before the fault, which would make this write fail too.
        ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    }
    flash.fault(c.mtd, "badblock-fail", c.block);
    // Taken after the preparation, because writing the environment erases blocks as well.
    const Bytes erases_before = flash.erase_counts(c.mtd);

    // Standard error is merged into the output, as the next check needs the system's error line
    // directly before the tool's own report.
    auto r = sim.tool_merged(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string pair =
        "ioctl: Input/output error\nbad-block query failed at 0x" + hex(c.block * g.block) + "\n";
    EXPECT_NE(r.out.find(pair), std::string::npos) << r.out;
    // Equal counts mean that no ioctl failed other than the bad-block queries.
    EXPECT_EQ(occurrences(r.out, "ioctl: "), occurrences(r.out, "bad-block query failed")) << r.out;
    EXPECT_EQ(flash.erase_counts(c.mtd)[c.block], erases_before[c.block]) << "block erased";
    c.check(sim, r, c.block);
}

std::vector<QueryOnGeometry> query_on_geometry() {
    std::vector<QueryOnGeometry> all;
    // Three page sizes by eight commands give 24 tests, each holding its own copy of the case.
    for (uint32_t p : kPages)
        for (const QueryCase& c : query_cases()) all.push_back({p, c});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Paths, FailedQuery, ::testing::ValuesIn(query_on_geometry()),
                         [](const auto& p) {
                             // GoogleTest accepts only letters, digits and underscores here, hence
                             // "erase_2048" and not the form PrintTo gives.
                             return std::string(p.param.c.name) + "_" +
                                    std::to_string(p.param.page);
                         });

// Every block's query fails: nothing at all is touched and every command
// fails, the writes with their own failure line.
TEST(FailedQueryEverywhere, TouchesNothing) {
    SimFixture sim;
    auto& flash = sim.flash();
    write_file(sim.path("img"), random_bytes(5000, 1));
    write_file(sim.path("boot.img"), random_bytes(3 + 0x20000, 2));
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    for (int mtd = 0; mtd < 10; ++mtd) flash.fault(mtd, "badblock-fail", flashsim::all_blocks);
    const auto g = sim.geo();
    // Every block is asked about in turn, so the last report on the console names the partition's
    // last block.
    const std::string last4 = "0x" + hex(flash.size(4) - g.block),
                      last5 = "0x" + hex(flash.size(5) - g.block);
    const std::string last3 = "0x" + hex(flash.size(3) - g.block);
    struct Run {
        std::vector<std::string> args;
        // Only the end is compared, since the lines before it repeat for each block and their
        // number depends on the partition's size.
        std::string tail;  // how the console ends
    };
    // The runs share one flash, which works because none of them may change it; the check after
    // the loop covers them all together.
    const std::vector<Run> runs = {
        {{"erase", "mtd5"}, "bad-block query failed at " + last5 + "\n"},
        {{"write", "mtd4", "img"},
         "bad-block query failed at " + last4 +
             "\nNot enough good blocks: file size 5000, good blocks hold 0\n"},
        {{"write", "mtd0", "boot.img"}, "operation failed\nUpdate failed. Please try again\n"},
        {{"write", "mtd3", "env.txt"},
         "bad-block query failed at " + last3 + "\n0x0 is a bad block. Jump to 0x" +
             hex(flash.size(3)) + ".\nreached the end of this mtd partition\noperation failed\n"},
        {{"read", "mtd4", "0", "out.bin"},
         "bad-block query failed at " + last4 + "\n" + last4 + " is a bad block.\n"},
        {{"read", "mtd3", "0", "env.out"},
         "bad-block query failed at " + last3 + "\n" + last3 + " is a bad block.\nError in ENV\n"},
    };
    for (const Run& run : runs) {
        auto r = sim.tool(run.args);
        // The && binds before the ?:, so 255 is expected of the plain write alone, which gives up
        // once it has counted the good blocks.
        EXPECT_EQ(r.status, run.args[1] == "mtd4" && run.args[0] == "write" ? 255 : 1) << r.out;
        EXPECT_TRUE(r.out.ends_with(run.tail)) << r.out;
    }
    expect_flash_untouched(flash);
    EXPECT_EQ(read_file(sim.path("out.bin")), Bytes());
}

// An output whose whole content is one small piece: its only write, at the
// end, is the one that fails, and the command still sees it.
struct FullCase {
    const char* name;
    std::vector<std::string> args;
    // Standard error must equal this exactly, while out_tail is only the end of the output.
    const char* err;
    const char* out_tail;
};

void PrintTo(const FullCase& c, std::ostream* os) {
    *os << c.name;
}

class FullOutput : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullOutput, LastSmallWriteThatFailsIsAFailure) {
    // Linux's /dev/full opens normally and fails each write with "No space left on device", so the
    // error can't be caught at the open.
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    SimFixture sim;
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    // Without a valid environment on flash the "environment" case would fail before it reached its
    // output file.
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    std::vector<std::string> args = GetParam().args;
    // The table is built before any fixture exists, so the page size is filled in here. Every case
    // needs at least three arguments for this lookup.
    if (args[2] == "PAGE") args[2] = std::to_string(sim.geo().page);
    auto r = sim.tool(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_TRUE(r.out.ends_with(GetParam().out_tail)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Outputs, FullOutput,
                         ::testing::Values(FullCase{"plain_one_page",
                                                    {"read", "mtd4", "PAGE", "/dev/full"},
                                                    "write file failed: No space left on device\n",
                                                    "operation failed\n"},
                                           FullCase{"plain_one_byte",
                                                    {"read", "mtd4", "1", "/dev/full"},
                                                    "write file failed: No space left on device\n",
                                                    "operation failed\n"},
                                           FullCase{"boot_region",
                                                    {"read", "mtd0", "0", "/dev/full"},
                                                    "write file failed: No space left on device\n",
                                                    "operation failed\n"},
                                           FullCase{
                                               "environment",
                                               {"read", "mtd3", "0", "/dev/full"},
                                               "write env file failed: No space left on device\n",
                                               "\n# Environment size: 4/2044 bytes\n"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A partition the kernel made read-only (boot partitions often are) can be
// read and dumped; the writing commands are refused at the open with nothing
// touched.
TEST(ReadOnlyPartition, IsReadAndDumpedButNeverWritten) {
    for (uint32_t page : kPages) {
        SCOPED_TRACE(page);
        SimFixture sim(page);
        auto& flash = sim.flash();
        for (int mtd = 0; mtd < 10; ++mtd) fill(flash, mtd, 90 + static_cast<uint32_t>(mtd));
        write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
        ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
        // Set after the environment is written, as that write would be refused on a read-only
        // mtd3.
        for (int mtd : {0, 3, 4}) flash.fault(mtd, "readonly");
        const Bytes mtd0 = flash.data(0);
        // The reference for the last check, so it must follow all the preparation and precede the
        // first command.
        const FlashSnapshot before = snapshot(flash);

        auto r = sim.tool({"dump"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(sim.path("boot.mem")), expected_records(flash, 0, flash.size(0), {}));
        EXPECT_EQ(read_file(sim.path("kernel_0.mem")),
                  expected_records(flash, 4, flash.size(4), {}));
        r = sim.tool({"read", "mtd4", "0", "out.bin"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(sim.path("out.bin")), expected_records(flash, 4, flash.size(4), {}));
        r = sim.tool({"read", "mtd0", "0", "region.bin"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(sim.path("region.bin")), slice(mtd0, 0, 0x80000));
        r = sim.tool({"read", "mtd3", "0", "env.out"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(sim.path("env.out")), (Bytes{'a', '=', '1', '\n'}));

        write_file(sim.path("img"), random_bytes(1000, 3));
        write_file(sim.path("boot.img"), random_bytes(3 + 0x20000, 4));
        struct Refused {
            std::vector<std::string> args;
            std::string head;
        };
        const std::vector<Refused> refused = {
            {{"erase", "mtd4"}, "MTD device /dev/mtd4\n"},
            {{"write", "mtd4", "img"}, "MTD device /dev/mtd4\nWrite Other block\n"},
            {{"write", "mtd0", "boot.img"}, "MTD device /dev/mtd0\nWrite Boot block\n"},
            {{"write", "mtd3", "env.txt"}, "MTD device /dev/mtd3\nWrite Environment block\n"},
        };
        for (const Refused& w : refused) {
            const std::string dev = "/dev/" + w.args[1];
            r = sim.tool(w.args);
            EXPECT_EQ(r.status, 255) << r.out;
            // The whole output is compared, not just its end: any line after the failed open would
            // mean that the command went on.
            EXPECT_EQ(r.out,
                      w.head + "mtd_open: " + dev + "\nfail to open " + dev + ": error -1\n");
            EXPECT_EQ(r.err, "open: Permission denied\n");
        }
        // Comes after the reads and the refused commands alike, so it shows that neither changed
        // the flash.
        expect_unchanged_except(flash, before);
    }
}

}  // namespace
