// Power cuts at every erase and program of a refresh (the simulator's `cut
// N`), then what `info` and a rerun make of the flash.

#include <filesystem>

#include "support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCopy = BOOT_COPY_SIZE;
constexpr int kKilled = 128 + 9;

bool any_torn(const Bytes& torn, size_t first, size_t pages) {
    for (size_t p = first; p < first + pages; ++p)
        if (torn[p] != 0) return true;
    return false;
}

// A flash prepared once (`sim`), copied afresh for every cut.
struct Bed {
    explicit Bed(uint32_t page)
        : sim(page, {512 << 10, 256 << 10, 256 << 10, 512 << 10, 1 << 20}) {}
    flashsim::Flash copy(int mtd, uint32_t cut) {
        const std::string dir = sim.path("../run");
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::copy(sim.flash().dir(), dir, fs::copy_options::recursive);
        flashsim::Flash f = flashsim::Flash::open(dir);
        if (cut) f.fault(mtd, "cut", cut);
        return f;
    }
    flashsim::RunResult tool(const flashsim::Flash& f, std::vector<std::string> args) {
        args.insert(args.begin(), NANDTOOL_PATH);
        return flashsim::run(f.dir(), args, sim.work());
    }
    uint64_t operations(int mtd, const std::vector<std::string>& args) {
        flashsim::Flash f = copy(mtd, 0);
        const uint64_t before = f.operations(mtd);
        EXPECT_EQ(tool(f, args).status, 0);
        return f.operations(mtd) - before;
    }
    SimFixture sim;
};

class RefreshCut : public ::testing::TestWithParam<uint32_t> {};

// At least 4 - (copies per group) copies whole after every cut, and a rerun
// leaves all four holding the code.
TEST_P(RefreshCut, BootCopies) {
    Bed bed(GetParam());
    const auto g = bed.sim.geo();
    const Bytes image = random_bytes(3 + kCopy, 41);
    write_file(bed.sim.path("boot.img"), image);
    ASSERT_EQ(bed.sim.tool({"write", "mtd0", "boot.img"}).status, 0);
    const Bytes code = swapped_code(image);
    bed.sim.flash().fault(0, "bitflips", 2 * kCopy / g.page + 1, 1);
    const uint32_t per_group = g.block > kCopy ? g.block / kCopy : 1;
    const uint64_t total = bed.operations(0, {"refresh", "mtd0"});
    ASSERT_GT(total, 0u);
    for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash f = bed.copy(0, static_cast<uint32_t>(n));
        ASSERT_EQ(bed.tool(f, {"refresh", "mtd0"}).status, kKilled);
        const Bytes data = f.data(0), torn = f.torn_pages(0);
        uint32_t whole = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            whole += slice(data, k * kCopy, (k + 1) * kCopy) == code &&
                     !any_torn(torn, k * kCopy / g.page, kCopy / g.page);
        }
        ASSERT_GE(whole, 4 - per_group);
        EXPECT_EQ(bed.tool(f, {"info", "mtd0"}).status, 1);
        auto again = bed.tool(f, {"refresh", "mtd0"});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        const Bytes after = f.data(0);
        for (uint32_t k = 0; k < 4; ++k)
            ASSERT_EQ(slice(after, k * kCopy, (k + 1) * kCopy), code) << k;
        ASSERT_FALSE(any_torn(f.torn_pages(0), 0, 4 * kCopy / g.page));
    }
}

// The environment has one copy: as with write mtd3, only a cut in its
// block's own erase and program loses it (the rerun then refuses on the CRC
// and changes nothing); after every other cut the rerun finishes.
TEST_P(RefreshCut, Environment) {
    Bed bed(GetParam());
    const auto g = bed.sim.geo();
    write_file(bed.sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    ASSERT_EQ(bed.sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    const Bytes block = slice(bed.sim.flash().data(3), 0, 2048);
    bed.sim.flash().fault(3, "bitflips", 0, 1);
    const uint64_t total = bed.operations(3, {"refresh", "mtd3"});
    const uint32_t env_pages = std::max<uint32_t>(2048 / g.page, 1);
    for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash f = bed.copy(3, static_cast<uint32_t>(n));
        ASSERT_EQ(bed.tool(f, {"refresh", "mtd3"}).status, kKilled);
        const bool lost =
            any_torn(f.torn_pages(3), 0, env_pages) || slice(f.data(3), 0, 2048) != block;
        // The block's erase and its page programs, and nothing after them.
        ASSERT_EQ(lost, n <= total - (f.size(3) / g.block - 1)) << n;
        const uint64_t ops = f.operations(3);
        auto again = bed.tool(f, {"refresh", "mtd3"});
        if (lost) {
            ASSERT_EQ(again.status, 1) << again.out;
            ASSERT_EQ(f.operations(3), ops);
        } else {
            ASSERT_EQ(again.status, 0) << again.out;
            ASSERT_EQ(slice(f.data(3), 0, 2048), block);
        }
    }
}

// A plain block: every other block holds the image after every cut; a rerun
// finishes when the cut left the flash holding the image, else it refuses
// (255) and the write puts the image back.
TEST_P(RefreshCut, PlainBlock) {
    Bed bed(GetParam());
    const auto g = bed.sim.geo();
    const Bytes image = random_bytes(3 * g.block + 5, 42);
    write_file(bed.sim.path("k.img"), image);
    ASSERT_EQ(bed.sim.tool({"write", "mtd4", "k.img"}).status, 0);
    bed.sim.flash().fault(4, "bitflips", g.block / g.page, 1);
    const Bytes want = expected_flash(bed.sim.flash().size(4), g, image, {});
    const uint64_t total = bed.operations(4, {"refresh", "mtd4", "k.img"});
    ASSERT_EQ(total, 1 + g.block / g.page);
    for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash f = bed.copy(4, static_cast<uint32_t>(n));
        ASSERT_EQ(bed.tool(f, {"refresh", "mtd4", "k.img"}).status, kKilled);
        const Bytes data = f.data(4);
        for (uint32_t b = 0; b < 4; ++b) {
            if (b == 1) continue;
            ASSERT_EQ(slice(data, b * g.block, (b + 1) * g.block),
                      slice(want, b * g.block, (b + 1) * g.block));
        }
        auto again = bed.tool(f, {"refresh", "mtd4", "k.img"});
        ASSERT_EQ(again.status, 255) << again.out;
        ASSERT_NE(again.out.find("does not hold k.img (block " + std::string("0x") + hex(g.block) +
                                 " differs)"),
                  std::string::npos)
            << again.out;
        ASSERT_EQ(bed.tool(f, {"write", "mtd4", "k.img"}).status, 0);
        ASSERT_EQ(f.data(4), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, RefreshCut, ::testing::Values(512u, 2048u, 4096u),
                         [](const auto& p) { return std::to_string(p.param); });

}  // namespace
