// refresh mtd0 over bad, damaged, wearing and erased copies in every
// geometry and through power cuts, the boot write's order of groups through
// power cuts, and the boot write on chips whose erase blocks hold all four
// copies. A group of copies is erased only while a copy
// outside it holds the code whole, and an erased or damaged copy is never
// taken as the source.

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCopy = BOOT_COPY_SIZE;
constexpr int kKilled = 128 + 9;  // SIGKILL

flashsim::Geometry chip(uint32_t page, uint32_t block) {
    flashsim::Geometry g = flashsim::geometry_for_page(page);
    g.block = block;
    return g;
}

// mtd0 the boot region (one block when blocks are larger), and a second
// partition for the layout's sake.
std::vector<uint32_t> layout(const flashsim::Geometry& g) {
    return {std::max<uint32_t>(4 * kCopy, g.block), g.block};
}

// Sets the boot region up copy by copy, one letter each: c holds the code
// and reads clean, w holds it and wears (bitflips at the threshold), d holds
// it with a torn page (uncorrectable until its block is erased), e erased,
// b lies on a bad block.
void set_up(flashsim::Flash& f, const std::string& copies, const Bytes& code) {
    const auto g = f.geometry();
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t at = k * kCopy;
        if (copies[k] == 'b') {
            f.fault(0, "bad", (at + kCopy / 2) / g.block);
            continue;
        }
        if (copies[k] != 'e') f.program(0, at, code);
        if (copies[k] == 'w') f.fault(0, "bitflips", at / g.page + 1, 1);
        if (copies[k] == 'd') f.tear(0, at / g.page + 2);
    }
}

bool any_torn(const Bytes& torn, size_t first, size_t pages) {
    for (size_t p = first; p < first + pages; ++p)
        if (torn[p] != 0) return true;
    return false;
}

// The copies that hold the code whole: its bytes, and no torn page.
uint32_t whole_copies(const flashsim::Flash& f, const Bytes& code) {
    const uint32_t page = f.geometry().page;
    const Bytes data = f.data(0), torn = f.torn_pages(0);
    uint32_t n = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        n += slice(data, k * kCopy, (k + 1) * kCopy) == code &&
             !any_torn(torn, k * kCopy / page, kCopy / page);
    }
    return n;
}

// The blocks erased, in the log's order.
std::vector<uint32_t> erases(const flashsim::Flash& f) {
    std::vector<uint32_t> at;
    for (const std::string& l : f.log_lines()) {
        const size_t p = l.find("MEMERASE ");
        unsigned v = 0;
        if (p != std::string::npos && std::sscanf(l.c_str() + p + 9, "%x", &v) == 1)
            at.push_back(v);
    }
    return at;
}

struct RefreshCase {
    uint32_t page, block;
    const char* copies;  // as set_up takes them
    int status;
    std::vector<std::string> lines;  // in the output, in this order
    std::vector<uint32_t> erased;    // the blocks erased, in order
};

void PrintTo(const RefreshCase& c, std::ostream* os) {
    *os << c.page << "/" << c.block << " " << c.copies;
}

class BootRefreshCases : public ::testing::TestWithParam<RefreshCase> {};

// With status 0 every copy off bad blocks holds the code; otherwise nothing
// was erased or programmed.
TEST_P(BootRefreshCases, EraseOnlyWhileAnotherCopyIsWhole) {
    const RefreshCase& c = GetParam();
    const auto g = chip(c.page, c.block);
    SimFixture sim(g, layout(g));
    const Bytes code = random_bytes(kCopy, 61);
    set_up(sim.flash(), c.copies, code);
    const Bytes before = sim.flash().data(0);
    const uint64_t ops = sim.flash().operations(0);
    fresh_log(sim.flash());
    auto r = sim.tool({"refresh", "mtd0"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    size_t at = 0;
    for (const std::string& line : c.lines) {
        at = r.out.find(line + "\n", at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_TRUE(r.out.ends_with(c.status == 0 ? "Refresh success\n" : "Refresh failed\n")) << r.out;
    EXPECT_EQ(erases(sim.flash()), c.erased) << r.out;
    if (c.status != 0) {
        EXPECT_EQ(sim.flash().operations(0), ops);
        EXPECT_EQ(sim.flash().data(0), before);
        return;
    }
    const Bytes data = sim.flash().data(0);
    for (uint32_t k = 0; k < 4; ++k) {
        if (c.copies[k] == 'b') continue;
        EXPECT_EQ(slice(data, k * kCopy, (k + 1) * kCopy), code) << "copy " << k;
    }
    expect_no_double_program(sim.flash());
}

const char* const kNoSource = "no clean boot copy to refresh from";
std::string not_refreshed(int k) {
    return "boot copy " + std::to_string(k) + " at 0x" + hex(k * kCopy) +
           " not refreshed: no whole copy outside its erase block";
}
std::string refreshed(int k) {
    return "boot copy " + std::to_string(k) + " at 0x" + hex(k * kCopy) + " refreshed";
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, BootRefreshCases,
    ::testing::Values(
        // 4 KiB pages, two copies per 256 KiB block. Copies 2 and 3 on the bad
        // block: block 0 holds the last whole copies and stays as it is.
        RefreshCase{4096, 256 << 10, "wcbb", 1, {not_refreshed(0)}, {}},
        // Damaged instead: their group goes first, then block 0.
        RefreshCase{
            4096, 256 << 10, "wcdd", 0, {refreshed(2), refreshed(3), refreshed(0)}, {0x40000, 0x0}},
        RefreshCase{
            4096, 256 << 10, "ddcw", 0, {refreshed(0), refreshed(1), refreshed(3)}, {0x0, 0x40000}},
        RefreshCase{4096, 256 << 10, "ccwe", 0, {refreshed(2), refreshed(3)}, {0x40000}},
        // What a cut in block 0 left: a torn copy, an erased one, no source.
        RefreshCase{4096, 256 << 10, "debb", 1, {kNoSource}, {}},
        RefreshCase{4096, 256 << 10, "eebb", 1, {kNoSource}, {}},
        RefreshCase{4096, 256 << 10, "dddd", 1, {kNoSource}, {}},
        RefreshCase{4096, 256 << 10, "eeee", 1, {kNoSource}, {}},
        // 2 KiB pages, a copy per block: the others are outside its group.
        RefreshCase{2048, 128 << 10, "wcbb", 0, {refreshed(0)}, {0x0}},
        RefreshCase{2048,
                    128 << 10,
                    "cwde",
                    0,
                    {refreshed(2), refreshed(3), refreshed(1)},
                    {0x40000, 0x60000, 0x20000}},
        RefreshCase{2048, 128 << 10, "wbbb", 1, {kNoSource}, {}},
        RefreshCase{2048, 128 << 10, "bbbb", 1, {kNoSource}, {}},
        RefreshCase{2048, 128 << 10, "ebbd", 1, {kNoSource}, {}},
        // 512-byte pages, eight blocks a copy.
        RefreshCase{512,
                    16 << 10,
                    "bwcb",
                    0,
                    {refreshed(1)},
                    {0x20000, 0x24000, 0x28000, 0x2c000, 0x30000, 0x34000, 0x38000, 0x3c000}},
        // Blocks of 512 KiB and 1 MiB hold all four copies: no group can be
        // erased with a whole copy outside it.
        RefreshCase{4096, 512 << 10, "wccc", 1, {not_refreshed(0)}, {}},
        RefreshCase{4096, 1 << 20, "cwcd", 1, {not_refreshed(1), not_refreshed(3)}, {}},
        RefreshCase{4096, 1 << 20, "cccc", 0, {"nothing to refresh"}, {}}),
    [](const auto& p) {
        return std::to_string(p.param.page) + "_" + std::to_string(p.param.block >> 10) + "k_" +
               p.param.copies;
    });

// Power cuts at every erase and program of the refresh, and a rerun after
// each: the group not being rewritten keeps its whole copies, and the rerun
// leaves four.
struct CutCase {
    uint32_t page;
    const char* copies;
    uint32_t whole_after_cut;  // fewest whole copies after any cut
};

class BootRefreshCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(BootRefreshCut, KeepsAWholeCopyAndTheRerunFinishes) {
    const CutCase& c = GetParam();
    const auto g = chip(c.page, flashsim::geometry_for_page(c.page).block);
    SimFixture sim(g, layout(g));
    const Bytes code = random_bytes(kCopy, 62);
    set_up(sim.flash(), c.copies, code);
    const std::string run_dir = sim.path("../run");
    auto fresh = [&](uint32_t cut) {
        std::error_code ec;
        fs::remove_all(run_dir, ec);
        fs::copy(sim.flash().dir(), run_dir, fs::copy_options::recursive);
        flashsim::Flash f = flashsim::Flash::open(run_dir);
        if (cut) f.fault(0, "cut", cut);
        return f;
    };
    auto tool = [&](const flashsim::Flash& f, std::vector<std::string> args) {
        args.insert(args.begin(), NANDTOOL_PATH);
        return checked_run(f.dir(), args, sim.work());
    };
    uint64_t total = 0;
    {
        flashsim::Flash f = fresh(0);
        const uint64_t before = f.operations(0);
        auto r = tool(f, {"refresh", "mtd0"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        total = f.operations(0) - before;
    }
    ASSERT_GT(total, 0u);
    for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash f = fresh(static_cast<uint32_t>(n));
        ASSERT_EQ(tool(f, {"refresh", "mtd0"}).status, kKilled);
        ASSERT_GE(whole_copies(f, code), c.whole_after_cut);
        auto again = tool(f, {"refresh", "mtd0"});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        ASSERT_EQ(whole_copies(f, code), 4u) << again.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, BootRefreshCut,
                         ::testing::Values(CutCase{4096, "wcdd", 2}, CutCase{2048, "cwde", 2}),
                         [](const auto& p) {
                             return std::to_string(p.param.page) + "_" + p.param.copies;
                         });

// The write over a region whose only whole copies lie in one group: the
// groups without a whole copy are rewritten first, so that a power cut at any
// erase or program of the write leaves a copy that reads clean and whole, the
// old code or the new; a rerun then writes the new code into every copy off
// bad blocks. The cuts fall on the steps that differ in what they leave: each
// group's erase, its first two programs, one halfway and its last.
struct OrderCase {
    uint32_t page, block;
    const char* copies;  // the old code, as set_up takes them
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.page << "/" << c.block << " " << c.copies;
}

class BootWriteOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(BootWriteOrder, APowerCutLeavesAWholeCopy) {
    const OrderCase& c = GetParam();
    const auto g = chip(c.page, c.block);
    SimFixture sim(g, layout(g));
    const Bytes old_code = random_bytes(kCopy, 66);
    set_up(sim.flash(), c.copies, old_code);
    const Bytes image = random_bytes(3 + kCopy, 67);
    write_file(sim.path("boot.img"), image);
    const Bytes new_code = swapped_code(image);
    const std::string run_dir = sim.path("../run");
    auto fresh = [&](uint32_t cut) {
        std::error_code ec;
        fs::remove_all(run_dir, ec);
        fs::copy(sim.flash().dir(), run_dir, fs::copy_options::recursive);
        flashsim::Flash f = flashsim::Flash::open(run_dir);
        if (cut) f.fault(0, "cut", cut);
        return f;
    };
    auto tool = [&](const flashsim::Flash& f, std::vector<std::string> args) {
        args.insert(args.begin(), NANDTOOL_PATH);
        return checked_run(f.dir(), args, sim.work());
    };
    // Copies off bad blocks that hold the old or the new code, no page torn.
    auto whole = [&](const flashsim::Flash& f) {
        const Bytes data = f.data(0), torn = f.torn_pages(0);
        uint32_t n = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const Bytes copy = slice(data, k * kCopy, (k + 1) * kCopy);
            n += c.copies[k] != 'b' && (copy == old_code || copy == new_code) &&
                 !any_torn(torn, k * kCopy / g.page, kCopy / g.page);
        }
        return n;
    };
    auto all_new = [&](const flashsim::Flash& f) {
        const Bytes data = f.data(0), torn = f.torn_pages(0);
        for (uint32_t k = 0; k < 4; ++k) {
            if (c.copies[k] == 'b') continue;
            EXPECT_EQ(slice(data, k * kCopy, (k + 1) * kCopy), new_code) << "copy " << k;
            EXPECT_FALSE(any_torn(torn, k * kCopy / g.page, kCopy / g.page)) << "copy " << k;
        }
    };
    ASSERT_GT(whole(sim.flash()), 0u);

    const uint32_t per_group = std::max<uint32_t>(g.block / kCopy, 1);
    const uint32_t group_blocks = std::max<uint32_t>(per_group * kCopy / g.block, 1);
    const uint32_t run =
        group_blocks + per_group * kCopy / g.page;  // a group's erases and programs
    uint64_t total = 0;
    {
        flashsim::Flash f = fresh(0);
        const uint64_t before = f.operations(0);
        auto r = tool(f, {"write", "mtd0", "boot.img"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("Update success\n")) << r.out;
        // The look ahead tells nothing: a torn page is told at most once, by
        // the compare before its group's rewrite (which stops at the group's
        // first copy that differs).
        for (uint32_t k = 0; k < 4; ++k) {
            if (c.copies[k] != 'd') continue;
            const std::string line =
                "uncorrectable ECC error at 0x" + hex(k * kCopy + 2 * g.page) + "\n";
            const size_t at = r.out.find(line);
            if (k % per_group == 0) {
                EXPECT_NE(at, std::string::npos) << r.out;
            }
            if (at != std::string::npos) {
                EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r.out;
            }
        }
        total = f.operations(0) - before;
        all_new(f);
    }
    ASSERT_EQ(total % run, 0u);
    std::vector<uint64_t> cuts;
    for (uint64_t base = 0; base < total; base += run) {
        for (uint64_t step : {uint64_t{1}, uint64_t{group_blocks} + 1, uint64_t{group_blocks} + 2,
                              uint64_t{run} / 2, uint64_t{run}}) {
            cuts.push_back(base + step);
        }
    }
    for (uint64_t n : cuts) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash f = fresh(static_cast<uint32_t>(n));
        ASSERT_EQ(tool(f, {"write", "mtd0", "boot.img"}).status, kKilled);
        ASSERT_GT(whole(f), 0u);
        auto again = tool(f, {"write", "mtd0", "boot.img"});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        ASSERT_TRUE(again.out.ends_with("Update success\n")) << again.out;
        all_new(f);
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, BootWriteOrder,
                         ::testing::Values(
                             // 2 KiB pages, a copy per 128 KiB block: four groups.
                             OrderCase{2048, 128 << 10, "cddd"}, OrderCase{2048, 128 << 10, "ceed"},
                             // The bad block's copy is skipped: copy 1 is the only whole one.
                             OrderCase{2048, 128 << 10, "bcde"},
                             // 4 KiB pages, two copies per 256 KiB block: two groups.
                             OrderCase{4096, 256 << 10, "ccdd"},
                             OrderCase{4096, 256 << 10, "wced"}),
                         [](const auto& p) {
                             return std::to_string(p.param.page) + "_" +
                                    std::to_string(p.param.block >> 10) + "k_" + p.param.copies;
                         });

// Blocks of 512 KiB and more hold the four copies in one block: the write
// erases it once, writes the four copies and no more, and leaves it alone
// when it holds them clean.
class BootBigBlocks : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BootBigBlocks, WriteReadVerifyKeepToTheFourCopies) {
    const auto g = chip(4096, GetParam());
    SimFixture sim(g, layout(g));
    const Bytes image = random_bytes(3 + kCopy, 63);
    write_file(sim.path("boot.img"), image);
    const Bytes code = swapped_code(image);
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Update success\n")) << r.out;
    EXPECT_EQ(sim.flash().erase_counts(0)[0], 1u);
    const Bytes data = sim.flash().data(0);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(slice(data, k * kCopy, (k + 1) * kCopy), code) << k;
    // Nothing past the fourth copy is programmed.
    const Bytes counts = sim.flash().program_counts(0);
    for (size_t p = 4 * kCopy / g.page; p < counts.size(); ++p)
        ASSERT_EQ(counts[p], 0) << "page " << p;
    expect_no_double_program(sim.flash());

    r = sim.tool({"read", "mtd0", "0", "region.bin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(sim.path("region.bin")), slice(data, 0, 4 * kCopy));
    EXPECT_EQ(sim.tool({"verify", "mtd0", "boot.img"}).status, 0);

    r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("1 of 1 blocks already held the image\n"), std::string::npos) << r.out;
    EXPECT_EQ(sim.flash().erase_counts(0)[0], 1u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, BootBigBlocks, ::testing::Values(512u << 10, 1u << 20),
                         [](const auto& p) { return std::to_string(p.param >> 10) + "k"; });

// A write of the image the region already holds leaves alone the groups
// that read clean and rewrites the group of a wearing copy.
class BootWriteWorn : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BootWriteWorn, RewritesTheGroupOfAWearingCopy) {
    SimFixture sim(GetParam());
    const auto g = sim.geo();
    const Bytes image = random_bytes(3 + kCopy, 64);
    write_file(sim.path("boot.img"), image);
    ASSERT_EQ(sim.tool({"write", "mtd0", "boot.img"}).status, 0);
    sim.flash().fault(0, "bitflips", 2 * kCopy / g.page + 3, 1);
    const Bytes before = sim.flash().erase_counts(0);
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Bytes after = sim.flash().erase_counts(0);
    const uint32_t per_group = g.block > kCopy ? g.block / kCopy : 1;
    const uint32_t group_blocks = std::max<uint32_t>(per_group * kCopy / g.block, 1);
    const uint32_t first = 2 / per_group * per_group * kCopy / g.block;  // copy 2's group
    for (uint32_t b = 0; b < 4 * kCopy / g.block; ++b) {
        const bool in_group = b >= first && b < first + group_blocks;
        EXPECT_EQ(after[b] - before[b], in_group ? 1 : 0) << "block " << b;
    }
    const uint32_t blocks = 4 * kCopy / g.block;
    EXPECT_NE(r.out.find(std::to_string(blocks - group_blocks) + " of " + std::to_string(blocks) +
                         " blocks already held the image\n"),
              std::string::npos)
        << r.out;
    const Bytes data = sim.flash().data(0);
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(slice(data, k * kCopy, (k + 1) * kCopy), swapped_code(image)) << k;
}

INSTANTIATE_TEST_SUITE_P(Geometries, BootWriteWorn, ::testing::Values(512u, 2048u, 4096u),
                         [](const auto& p) { return std::to_string(p.param); });

// The kernel makes /dev/mtd0 to /dev/mtd9; /dev/mtd00 and /dev/mtd05 don't
// exist, and so the boot partition is never written as a plain one.
TEST(DeviceNames, LeadingZerosNameNoDevice) {
    SimFixture sim;
    write_file(sim.path("boot.img"), random_bytes(3 + kCopy, 65));
    const FlashSnapshot before = snapshot(sim.flash());
    for (const char* dev : {"mtd00", "mtd05", "mtd003"}) {
        SCOPED_TRACE(dev);
        const std::string path = std::string("/dev/") + dev;
        auto r = sim.tool({"write", dev, "boot.img"});
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("fail to open " + path + ": error -1\n"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
        r = sim.tool({"erase", dev});
        EXPECT_EQ(r.status, 255) << r.out;
    }
    expect_unchanged_except(sim.flash(), before);
}

}  // namespace
