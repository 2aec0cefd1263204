// What the reads make of the kernel's ECC results: uncorrectable pages are
// named and fail the command while their data is still saved, worn blocks are
// named, and all of it the same on kernels without MEMREAD, where the tool
// reads page by page and asks ECCGETSTATS.

#include "support.h"

namespace {

constexpr uint32_t kRegion = BOOT_REGION_SIZE;  // the boot region that `read mtd0` saves
constexpr uint32_t kPages[] = {512u, 2048u, 4096u};
constexpr uint32_t kEccStep = 256;  // software Hamming ECC

void fill(flashsim::Flash& flash, int mtd, uint32_t seed) {
    flash.program(mtd, 0, random_bytes(flash.size(mtd), seed));
}

// A page whose ECC failed reads back with two bits flipped at the start of
// every 256-byte step (the simulator's uncorrectable page).
void as_read_with_ecc_failure(Bytes& page_data) {
    for (size_t s = 0; s < page_data.size(); s += kEccStep) page_data[s] ^= 0x03;
}

// The records of a plain read or dump, with page `failed` as the ECC read
// delivers it.
Bytes records_with_failed_page(const flashsim::Flash& flash, int mtd, uint32_t failed) {
    const auto g = flash.geometry();
    Bytes want = expected_records(flash, mtd, flash.size(mtd), {});
    Bytes page =
        slice(want, size_t{failed} * (g.page + g.oob), size_t{failed} * (g.page + g.oob) + g.page);
    as_read_with_ecc_failure(page);
    std::copy(page.begin(), page.end(),
              want.begin() + static_cast<long>(size_t{failed} * (g.page + g.oob)));
    return want;
}

std::string at(uint32_t offset) {
    return "0x" + hex(offset);
}

struct EccCase {
    uint32_t page;
    bool without_memread;
};

void PrintTo(const EccCase& c, std::ostream* os) {
    *os << c.page << (c.without_memread ? " without MEMREAD" : "");
}

std::vector<EccCase> ecc_cases() {
    std::vector<EccCase> cases;
    for (uint32_t p : kPages) {
        cases.push_back({p, false});
        cases.push_back({p, true});
    }
    return cases;
}

std::string ecc_case_name(const ::testing::TestParamInfo<EccCase>& p) {
    return std::to_string(p.param.page) + (p.param.without_memread ? "_fallback" : "");
}

class EccRead : public ::testing::TestWithParam<EccCase> {
   protected:
    EccRead() : sim(GetParam().page) {}
    // The kernel of this case: MEMREAD, or none on every partition.
    void set_kernel() {
        if (!GetParam().without_memread) return;
        for (int mtd = 0; mtd < 10; ++mtd) sim.flash().fault(mtd, "memread-unknown");
    }
    uint32_t pages_per_block() const { return sim.geo().block / sim.geo().page; }
    SimFixture sim;
};

// Two uncorrectable pages in different blocks: each is named once, in order,
// the file still holds every record, and the command fails.
TEST_P(EccRead, UncorrectablePagesOfAPlainReadAreNamedAndSaved) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    fill(flash, 4, 21);
    const uint32_t first = 2, second = 3 * pages_per_block() + 1;
    flash.fault(4, "ecc-fail", first);
    flash.fault(4, "ecc-fail", second);
    set_kernel();
    auto r = sim.tool({"read", "mtd4", "0", "out.bin"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "MTD device /dev/mtd4\nRead Other block\nmtd_open: /dev/mtd4\nRead size " +
                         hex(flash.size(4)) + ", save to file out.bin\n" +
                         "uncorrectable ECC error at " + at(first * g.page) + "\n" +
                         "uncorrectable ECC error at " + at(second * g.page) + "\n");
    EXPECT_EQ(r.err, "");
    Bytes want = records_with_failed_page(flash, 4, first);
    Bytes page =
        slice(want, size_t{second} * (g.page + g.oob), size_t{second} * (g.page + g.oob) + g.page);
    as_read_with_ecc_failure(page);
    std::copy(page.begin(), page.end(),
              want.begin() + static_cast<long>(size_t{second} * (g.page + g.oob)));
    EXPECT_EQ(read_file(sim.path("out.bin")), want);
}

// A read that stops before the failed page doesn't see it.
TEST_P(EccRead, PlainReadThatEndsBeforeTheFailedPageSucceeds) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    fill(flash, 4, 22);
    flash.fault(4, "ecc-fail", 3);
    set_kernel();
    auto r = sim.tool({"read", "mtd4", std::to_string(3 * g.page), "out.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("uncorrectable"), std::string::npos);
    EXPECT_EQ(read_file(sim.path("out.bin")), expected_records(flash, 4, 3 * g.page, {}));
}

// The dump names the page under its partition's heading, saves all ten
// files whole and fails.
TEST_P(EccRead, UncorrectablePageFailsTheDumpWithEveryFileWhole) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    for (int mtd = 0; mtd < 10; ++mtd) fill(flash, mtd, 200 + static_cast<uint32_t>(mtd));
    const uint32_t failed = pages_per_block() + 5;
    flash.fault(7, "ecc-fail", failed);
    set_kernel();
    auto r = sim.tool({"dump"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(
        r.out.find("Dumping rootfs_1.mem .....\nmtd_open: /dev/mtd7\nuncorrectable ECC error at " +
                   at(failed * g.page) + "\nDumping app_0.mem"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(occurrences(r.out, "uncorrectable"), 1u);
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    for (int mtd = 0; mtd < 10; ++mtd) {
        const Bytes want = mtd == 7 ? records_with_failed_page(flash, 7, failed)
                                    : expected_records(flash, mtd, flash.size(mtd), {});
        EXPECT_EQ(read_file(sim.path(kLayout[mtd].dump_file)), want) << kLayout[mtd].dump_file;
    }
}

// The boot region file keeps its 512 KiB with the page as read.
TEST_P(EccRead, UncorrectablePageFailsTheBootRegionRead) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    fill(flash, 0, 31);
    const uint32_t failed = (3 * 0x20000 + 7 * g.page) / g.page;  // in copy 3
    flash.fault(0, "ecc-fail", failed);
    set_kernel();
    auto r = sim.tool({"read", "mtd0", "0", "region.bin"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              "MTD device /dev/mtd0\nRead boot block\nmtd_open: /dev/mtd0\n"
              "uncorrectable ECC error at " +
                  at(failed * g.page) + "\n");
    Bytes want = slice(flash.data(0), 0, kRegion);
    Bytes page = slice(want, size_t{failed} * g.page, size_t{failed + 1} * g.page);
    as_read_with_ecc_failure(page);
    std::copy(page.begin(), page.end(), want.begin() + static_cast<long>(size_t{failed} * g.page));
    EXPECT_EQ(read_file(sim.path("region.bin")), want);
}

// The environment read prints the line and lets the CRC decide: a failed
// page of the block breaks the CRC; one outside the block doesn't matter.
TEST_P(EccRead, EnvironmentReadLetsTheCrcDecide) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    set_kernel();
    const std::string head = "MTD device /dev/mtd3\nRead Environment block\nmtd_open: /dev/mtd3\n";

    const uint32_t outside = pages_per_block() + 1;  // in the second block
    flash.fault(3, "ecc-fail", outside);
    auto r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, head + "uncorrectable ECC error at " + at(outside * g.page) +
                         "\n\n# Environment size: 4/2044 bytes\n");
    EXPECT_EQ(read_file(sim.path("out.txt")), (Bytes{'a', '=', '1', '\n'}));

    flash.fault(3, "ecc-fail", 0);
    write_file(sim.path("out.txt"), Bytes{'o', 'l', 'd'});
    r = sim.tool({"read", "mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, head + "uncorrectable ECC error at 0x0\nuncorrectable ECC error at " +
                         at(outside * g.page) + "\nError in ENV\n");
    EXPECT_EQ(read_file(sim.path("out.txt")), (Bytes{'o', 'l', 'd'}));
}

// The boot write reads every copy back: an uncorrectable page is a mismatch
// of its copy, and the update fails while the other copies are written.
TEST_P(EccRead, UncorrectablePageIsAMismatchOfTheBootVerification) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const uint32_t failed = (2 * 0x20000 + 4 * g.page) / g.page;  // in copy 2
    flash.fault(0, "ecc-fail", failed);
    set_kernel();
    Bytes image = random_bytes(3 + 0x20000, 41);
    write_file(sim.path("boot.img"), image);
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("uncorrectable ECC error at " + at(failed * g.page) + "\npage addr " +
                         at(failed * g.page) + ": data doesn't match\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(occurrences(r.out, "data doesn't match"), 1u) << r.out;
    EXPECT_TRUE(r.out.ends_with("Update failed. Please try again\n")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Kernels, EccRead, ::testing::ValuesIn(ecc_cases()), ecc_case_name);

// Corrected bit flips, with the device's threshold at 3 (the sysfs attribute
// the simulator serves). The 6.1 kernel's MEMREAD answers EUCLEAN for any
// corrected flip, so a block is named only when its worst ECC step (MEMREAD's
// max_bitflips; without MEMREAD a page's count) reached the threshold, and
// then with the block's whole count. The data is always the flash's and the
// status 0.
struct FlipCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> flips;  // page in block 1, flips
    uint32_t reported;                                 // the block's count in its line; 0: no line
};

struct FlipOnGeometry {
    uint32_t page;
    FlipCase flips;
};

void PrintTo(const FlipOnGeometry& c, std::ostream* os) {
    *os << c.flips.name << " " << c.page;
}

class Bitflips : public ::testing::TestWithParam<FlipOnGeometry> {};

TEST_P(Bitflips, WornBlockIsNamedWithItsCount) {
    const FlipOnGeometry& c = GetParam();
    for (bool without_memread : {false, true}) {
        SCOPED_TRACE(without_memread ? "without MEMREAD" : "with MEMREAD");
        SimFixture sim(c.page);
        auto& flash = sim.flash();
        const auto g = sim.geo();
        const uint32_t per_block = g.block / g.page;
        fill(flash, 4, 51);
        flash.fault(4, "bitflip-threshold", 3);
        for (auto [page, n] : c.flips.flips)
            flash.fault(4, "bitflips", per_block + (page == UINT32_MAX ? per_block - 1 : page), n);
        if (without_memread) flash.fault(4, "memread-unknown");
        auto r = sim.tool({"read", "mtd4", "0", "out.bin"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const uint32_t n = c.flips.reported;
        const std::string head =
            "MTD device /dev/mtd4\nRead Other block\nmtd_open: /dev/mtd4\nRead size " +
            hex(flash.size(4)) + ", save to file out.bin\n";
        EXPECT_EQ(r.out, n == 0 ? head
                                : head + std::to_string(n) + " bitflips corrected at " +
                                      at(g.block) + "\n");
        EXPECT_EQ(read_file(sim.path("out.bin")), expected_records(flash, 4, flash.size(4), {}));
    }
}

std::vector<FlipOnGeometry> flip_cases() {
    const std::vector<FlipCase> cases = {
        {"below_threshold", {{0, 2}}, 0},
        {"at_threshold", {{3, 3}}, 3},
        {"above_threshold", {{3, 5}}, 5},
        // The block's count: every corrected flip of its pages.
        {"two_pages_one_at_threshold", {{1, 2}, {4, 3}}, 5},
        {"two_pages_both_below", {{1, 1}, {4, 2}}, 0},
        {"first_and_last_page", {{0, 1}, {UINT32_MAX, 1}}, 0},
        {"first_and_last_at_threshold", {{0, 3}, {UINT32_MAX, 4}}, 7},
    };
    std::vector<FlipOnGeometry> all;
    for (uint32_t p : kPages)
        for (const FlipCase& f : cases) all.push_back({p, f});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, Bitflips, ::testing::ValuesIn(flip_cases()), [](const auto& p) {
    return std::string(p.param.flips.name) + "_" + std::to_string(p.param.page);
});

// Every other read path names a worn block the same way, at the block's
// offset, and keeps status 0.
TEST(BitflipsOnEveryPath, DumpBootRegionAndEnvironmentNameTheBlock) {
    for (uint32_t page : kPages) {
        SCOPED_TRACE(page);
        SimFixture sim(page);
        auto& flash = sim.flash();
        const auto g = sim.geo();
        const uint32_t per_block = g.block / g.page;
        write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
        ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
        fill(flash, 0, 61);
        flash.fault(0, "bitflips", per_block + 2, 1);
        flash.fault(3, "bitflips", 0, 1);
        const std::string boot_line = "1 bitflips corrected at " + at(g.block) + "\n";

        auto r = sim.tool({"read", "mtd0", "0", "region.bin"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out,
                  "MTD device /dev/mtd0\nRead boot block\nmtd_open: /dev/mtd0\n" + boot_line);
        EXPECT_EQ(read_file(sim.path("region.bin")), slice(flash.data(0), 0, kRegion));

        r = sim.tool({"read", "mtd3", "0", "out.txt"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out,
                  "MTD device /dev/mtd3\nRead Environment block\nmtd_open: /dev/mtd3\n"
                  "1 bitflips corrected at 0x0\n\n# Environment size: 4/2044 bytes\n");

        r = sim.tool({"dump"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Dumping boot.mem .....\nmtd_open: /dev/mtd0\n" + boot_line +
                             "Dumping loader_0.mem"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Dumping uboot_env.mem .....\nmtd_open: /dev/mtd3\n"
                             "1 bitflips corrected at 0x0\nDumping kernel_0.mem"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(sim.path("boot.mem")), expected_records(flash, 0, flash.size(0), {}));
    }
}

// The two ways of reading give the same files and the same lines: a dump of
// a flash with bad blocks, uncorrectable pages and worn blocks, on a kernel
// with MEMREAD and on one without.
TEST(EccFallback, GivesTheSameFilesAndLinesAsMemread) {
    for (uint32_t page : kPages) {
        SCOPED_TRACE(page);
        std::string out[2];
        std::vector<Bytes> files[2];
        for (int without = 0; without < 2; ++without) {
            SimFixture sim(page);
            auto& flash = sim.flash();
            const uint32_t per_block = sim.geo().block / sim.geo().page;
            for (int mtd = 0; mtd < 10; ++mtd) {
                fill(flash, mtd, 300 + static_cast<uint32_t>(mtd));
                if (without) flash.fault(mtd, "memread-unknown");
            }
            flash.fault(4, "bad", 1);
            flash.fault(4, "ecc-fail", 2 * per_block + 3);
            flash.fault(5, "bitflips", 3 * per_block, 4);
            flash.fault(9, "ecc-fail", 0);
            auto r = sim.tool({"dump"});
            EXPECT_EQ(r.status, 1);
            out[without] = r.out;
            for (const char* name : {"boot.mem", "kernel_0.mem", "kernel_1.mem", "app_1.mem"})
                files[without].push_back(read_file(sim.path(name)));
        }
        EXPECT_EQ(out[1], out[0]);
        EXPECT_EQ(files[1], files[0]);
    }
}

// Plain reads and dumps write their files in pieces of 1 MiB (or one block),
// and read the blocks of a piece with one request.
uint32_t pieces(uint32_t blocks, uint32_t block_size) {
    const uint32_t per_piece = block_size >= 1024 * 1024 ? 1 : 1024 * 1024 / block_size;
    return (blocks + per_piece - 1) / per_piece;
}

// One bad-block query per block, whatever the read path, and one MEMREAD per
// block (or per piece, for reads into files); without MEMREAD, the request is
// tried once in the run and then read() and MEMREADOOB go page by page.
TEST(ReadRequests, OneQueryAndOneMemreadPerBlock) {
    for (uint32_t page : kPages) {
        SCOPED_TRACE(page);
        SimFixture sim(page);
        auto& flash = sim.flash();
        const auto g = sim.geo();
        write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
        ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
        struct Path {
            std::vector<std::string> args;
            uint32_t blocks;
            uint32_t requests;
        };
        const uint32_t mtd4_blocks = flash.size(4) / g.block;
        const std::vector<Path> paths = {
            {{"read", "mtd4", "0", "out.bin"}, mtd4_blocks, pieces(mtd4_blocks, g.block)},
            {{"read", "mtd4", std::to_string(g.block + 1), "out.bin"}, 2, pieces(2, g.block)},
            {{"read", "mtd0", "0", "region.bin"}, kRegion / g.block, kRegion / g.block},
            {{"read", "mtd3", "0", "env.out"}, flash.size(3) / g.block, flash.size(3) / g.block},
        };
        for (const Path& p : paths) {
            SCOPED_TRACE(p.args[1] + " " + p.args[2]);
            fresh_log(flash);
            auto r = sim.tool(p.args);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            const auto lines = flash.log_lines();
            EXPECT_EQ(count_lines(lines, "MEMGETBADBLOCK"), p.blocks);
            EXPECT_EQ(count_lines(lines, "MEMREAD "), p.requests);
            EXPECT_EQ(count_lines(lines, " read "), 0u);
            EXPECT_EQ(count_lines(lines, "MEMREADOOB"), 0u);
            EXPECT_EQ(count_lines(lines, "lseek 0 SEEK_SET"), 0u);
        }

        fresh_log(flash);
        ASSERT_EQ(sim.tool({"dump"}).status, 0);
        auto lines = flash.log_lines();
        uint32_t blocks = 0, requests = 0;
        for (int mtd = 0; mtd < 10; ++mtd) {
            blocks += flash.size(mtd) / g.block;
            requests += pieces(flash.size(mtd) / g.block, g.block);
        }
        EXPECT_EQ(count_lines(lines, "MEMGETBADBLOCK"), blocks);
        EXPECT_EQ(count_lines(lines, "MEMREAD "), requests);
        EXPECT_EQ(count_lines(lines, " read "), 0u);

        flash.fault(4, "memread-unknown");
        fresh_log(flash);
        ASSERT_EQ(sim.tool({"read", "mtd4", "0", "out.bin"}).status, 0);
        lines = flash.log_lines();
        const uint32_t pages = flash.size(4) / g.page;
        EXPECT_EQ(count_lines(lines, "MEMGETBADBLOCK"), flash.size(4) / g.block);
        EXPECT_EQ(count_lines(lines, "MEMREAD "), 1u);
        EXPECT_EQ(count_lines(lines, " read "), pages);
        EXPECT_EQ(count_lines(lines, "MEMREADOOB"), pages);
        EXPECT_EQ(count_lines(lines, "ECCGETSTATS"), 2 * pages);
    }
}

}  // namespace
