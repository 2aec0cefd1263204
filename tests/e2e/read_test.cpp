/*
 * Runs the tool's `read` and `dump` commands against a simulated flash and compares exit status,
 * console text and saved files with what the flash holds. Each test builds its own SimFixture,
 * loads random pages or faults where it needs them, runs the tool, then rebuilds the expected file
 * from the simulator's state with expected_records. Flash contents and faults must be set before
 * the tool runs. The read tests cover size arguments, failing pages and output files that can't be
 * written; the dump tests cover all ten partitions and which failures stop the run.
 */
#include <sys/stat.h>

#include "support.h"

namespace {

// Fills a partition with random page data, so each record tells where it came from.
void fill(flashsim::Flash& flash, int mtd, uint32_t seed) {
    flash.program(mtd, 0, random_bytes(flash.size(mtd), seed));
}

// One row of the size and bad-block table. Sizes are functions because the partition size is known
// only once the simulator exists.
struct ReadCase {
    uint32_t page;
    const char* name;
    // size argument as a function of page size and partition size; -1: "abc"
    int64_t (*size)(uint32_t page, uint32_t part);
    std::vector<uint32_t> bad;  // block numbers; UINT32_MAX = the last block
};

// Keeps test names readable and stable.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name << " " << c.page;
}

class ReadPlain : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPlain, CopiesGoodPagesWithTheirOob) {
    const ReadCase& c = GetParam();
    SimFixture sim(c.page);
    auto& flash = sim.flash();
    const uint32_t part = flash.size(4);
    const uint32_t last = part / sim.geo().block - 1;
    fill(flash, 4, 7);
    std::vector<uint32_t> bad;
    // UINT32_MAX becomes the real last block here, as its number depends on the geometry: a 2 MiB
    // partition with 128 KiB blocks gives 16 - 1 = 15.
    for (uint32_t b : c.bad) bad.push_back(b == UINT32_MAX ? last : b);
    for (uint32_t b : bad) flash.fault(4, "bad", b);

    int64_t asked = c.size(c.page, part);
    std::string arg = asked == -1 ? "abc" : std::to_string(asked);
    // Mirrors the rule expected of the tool: zero, text and anything above the partition size mean
    // the whole partition. So 0 and part + 1 both give part, while 1 stays 1 and part stays part.
    uint32_t used = (asked <= 0 || asked > part) ? part : static_cast<uint32_t>(asked);

    auto r = sim.tool({"read", "mtd4", arg, "out.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Read size " + hex(used) + ", save to file out.bin\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(sim.path("out.bin")), expected_records(flash, 4, used, bad));
    for (uint32_t b : bad) {
        // A bad block is expected in the output only if it starts inside the range read. In
        // one_bad_first, block 0 starts at 0, which is below the size 1, so its line must appear.
        if (b * sim.geo().block < used) {
            EXPECT_NE(r.out.find("0x" + hex(b * sim.geo().block) + " is a bad block.\n"),
                      std::string::npos);
        }
    }
}

int64_t whole(uint32_t, uint32_t) {
    return 0;
}
// -1 is the marker for the argument "abc", so this table can't pass a real -1;
// NegativeSizeIsCutToThePartition does that.
int64_t text(uint32_t, uint32_t) {
    return -1;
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
int64_t exact(uint32_t, uint32_t part) {
    return part;
}
int64_t beyond(uint32_t, uint32_t part) {
    // Widened before adding, so the sum can't wrap in 32 bits.
    return int64_t{part} + 1;
}
int64_t far_beyond(uint32_t, uint32_t) {
    // The largest signed 32-bit value.
    return 0x7fffffff;
}

std::vector<ReadCase> read_cases() {
    std::vector<ReadCase> cases;
    for (uint32_t p : {512u, 2048u, 4096u}) {
        cases.push_back({p, "whole", whole, {}});
        cases.push_back({p, "text", text, {}});
        cases.push_back({p, "one", one, {}});
        cases.push_back({p, "one_bad_first", one, {0}});
        cases.push_back({p, "page", page, {}});
        cases.push_back({p, "page_plus_one", page_plus_one, {}});
        cases.push_back({p, "exact", exact, {}});
        cases.push_back({p, "beyond", beyond, {}});
        cases.push_back({p, "far_beyond", far_beyond, {}});
        cases.push_back({p, "bad_first_middle_last", whole, {0, 5, UINT32_MAX}});
        cases.push_back({p, "two_bad_in_a_row", whole, {3, 4}});
    }
    return cases;
}

// The page size is part of the name because each case name occurs once per page size and gtest
// needs unique names, as in one_bad_first_512.
INSTANTIATE_TEST_SUITE_P(Cases, ReadPlain, ::testing::ValuesIn(read_cases()), [](const auto& p) {
    return std::string(p.param.name) + "_" + std::to_string(p.param.page);
});

TEST(ReadPlainSize, NegativeSizeIsCutToThePartition) {
    SimFixture sim;
    fill(sim.flash(), 8, 3);
    auto r = sim.tool({"read", "mtd8", "-1", "out.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Read size " + hex(sim.flash().size(8))), std::string::npos);
    EXPECT_EQ(read_file(sim.path("out.bin")),
              expected_records(sim.flash(), 8, sim.flash().size(8), {}));
}

struct PageFault {
    const char* kind;
    bool without_memread;  // the kernel has no MEMREAD: read() and MEMREADOOB per page
    const char* err;       // how the report on stderr begins
};

// Keeps test names readable and stable.
void PrintTo(const PageFault& c, std::ostream* os) {
    *os << c.kind << (c.without_memread ? " without MEMREAD" : "");
}

class ReadPlainFault : public ::testing::TestWithParam<PageFault> {};

// Every page has its record, the failed one not its flash data: the copy
// goes on past it and ends as a failure.
TEST_P(ReadPlainFault, FailedPageIsReportedAndEndsAsFailure) {
    SimFixture sim;
    auto& flash = sim.flash();
    const auto g = sim.geo();
    fill(flash, 4, 11);
    // The fault sits on page 2, the one record left out of the comparison below.
    flash.fault(4, GetParam().kind, 2);
    if (GetParam().without_memread) flash.fault(4, "memread-unknown");
    auto r = sim.tool({"read", "mtd4", "0", "out.bin"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 matches only at the start, so this is a prefix test; the read-short
    // row fixes no more than "read: ".
    EXPECT_EQ(r.err.rfind(GetParam().err, 0), 0u) << r.err;
    // A failed page shows in the status and on stderr only; "operation failed" is for output files
    // that can't be opened or written.
    EXPECT_EQ(r.out.find("operation failed"), std::string::npos);
    Bytes out = read_file(sim.path("out.bin"));
    Bytes want = expected_records(flash, 4, flash.size(4), {});
    const size_t rec = g.page + g.oob;
    // Must hold before slicing. With 2048 + 64 byte records, the slices compare bytes 0 to 4223
    // and 6336 onward, skipping record 2.
    ASSERT_EQ(out.size(), want.size());
    EXPECT_EQ(slice(out, 0, 2 * rec), slice(want, 0, 2 * rec));
    EXPECT_EQ(slice(out, 3 * rec, out.size()), slice(want, 3 * rec, want.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadPlainFault,
    ::testing::Values(PageFault{"read-fail", false, "ioctl: Input/output error\n"},
                      PageFault{"oob-fail", false, "ioctl: Input/output error\n"},
                      PageFault{"read-fail", true, "read: Input/output error\n"},
                      PageFault{"read-short", true, "read: "},
                      PageFault{"oob-fail", true, "MEMREADOOB: Input/output error\n"}),
    [](const auto& p) {
        // gtest names allow no dashes, and read-fail and oob-fail each occur twice, so the suffix
        // keeps them apart.
        std::string name = std::string(p.param.kind) + (p.param.without_memread ? "_fallback" : "");
        for (char& c : name)
            if (c == '-') c = '_';
        return name;
    });

TEST(ReadPlainOutput, UncreatableFileIsAFailure) {
    SimFixture sim;
    auto r = sim.tool({"read", "mtd4", "0", "no/such/dir/out.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("open file failed: No such file or directory"), std::string::npos);
    EXPECT_NE(r.out.find("operation failed\n"), std::string::npos);
}

TEST(ReadPlainOutput, FullDiskIsReported) {
    // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one.
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    SimFixture sim;
    auto r = sim.tool({"read", "mtd4", "0", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("write file failed: No space left on device"), std::string::npos);
    EXPECT_NE(r.out.find("operation failed\n"), std::string::npos);
}

TEST(ReadPlainOutput, FileIsCreatedAsDataNotProgram) {
    SimFixture sim;
    auto r = sim.tool({"read", "mtd4", "1", "out.bin"});
    ASSERT_EQ(r.status, 0);
    struct stat st {};
    ASSERT_EQ(stat(sim.path("out.bin").c_str(), &st), 0);
    // No execute bit for owner, group or others.
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

class Dump : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Dump, CopiesAllTenPartitionsWhole) {
    SimFixture sim(GetParam());
    auto& flash = sim.flash();
    // A different seed per partition, 100 to 109, makes a dump saved under the wrong name show up.
    for (int mtd = 0; mtd < 10; ++mtd) fill(flash, mtd, 100 + static_cast<uint32_t>(mtd));
    flash.fault(6, "bad", 2);
    auto r = sim.tool({"dump"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string want = "DUMP\nDump Nand flash to file\n";
    for (int mtd = 0; mtd < 10; ++mtd) {
        want += std::string("Dumping ") + kLayout[mtd].dump_file + " .....\n";
        want += "mtd_open: /dev/mtd" + std::to_string(mtd) + "\n";
        if (mtd == 6) want += "0x" + hex(2 * sim.geo().block) + " is a bad block.\n";
    }
    want += "Writing MANIFEST .....\nWriting SHA256SUMS .....\n";
    // Compared whole, so an extra, missing or reordered line fails too.
    EXPECT_EQ(r.out, want);
    for (int mtd = 0; mtd < 10; ++mtd) {
        std::vector<uint32_t> bad;
        if (mtd == 6) bad.push_back(2);
        EXPECT_EQ(read_file(sim.path(kLayout[mtd].dump_file)),
                  expected_records(flash, mtd, flash.size(mtd), bad))
            << kLayout[mtd].dump_file;
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, Dump, ::testing::Values(512u, 2048u, 4096u));

TEST(DumpFailure, MissingDeviceEndsTheDump) {
    // Five partitions only, mtd0 to mtd4, so the dump finds no mtd5 and must stop there, before
    // creating its file.
    SimFixture sim(2048, {1 << 20, 512 << 10, 512 << 10, 512 << 10, 2 << 20});
    auto r = sim.tool({"dump"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Dumping kernel_1.mem .....\nmtd_open: /dev/mtd5\n"
                         "fail to open /dev/mtd5: error -1\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(file_exists(sim.path("kernel_0.mem")));
    EXPECT_FALSE(file_exists(sim.path("kernel_1.mem")));
    EXPECT_FALSE(file_exists(sim.path("app_1.mem")));
}

TEST(DumpFailure, UncreatableFileFailsThatPartitionAndGoesOn) {
    SimFixture sim;
    // A directory under the dump file's name makes opening it for writing fail, while the other
    // files can still be created.
    ASSERT_EQ(mkdir(sim.path("loader_1.mem").c_str(), 0755), 0);
    auto r = sim.tool({"dump"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("open file failed: Is a directory"), std::string::npos);
    EXPECT_NE(r.out.find("Dumping boot partition failed.\nDumping uboot_env.mem"),
              std::string::npos);
    EXPECT_TRUE(file_exists(sim.path("app_1.mem")));
}

// The partition is still saved whole: a failed OOB request costs that
// record's OOB bytes, not the rest of the partition.
TEST(DumpFailure, FailedOobRequestFailsTheDump) {
    SimFixture sim;
    sim.flash().fault(7, "oob-fail", 0);
    auto r = sim.tool({"dump"});
    EXPECT_EQ(r.status, 1);
    const auto g = sim.geo();
    // Every page still has a full-length record: 4 MiB in 2048-byte pages is 2048 records of 2112
    // bytes, 4325376 in all.
    EXPECT_EQ(read_file(sim.path("rootfs_1.mem")).size(),
              sim.flash().size(7) / g.page * (g.page + g.oob));
    EXPECT_TRUE(file_exists(sim.path("app_1.mem")));
}

}  // namespace
