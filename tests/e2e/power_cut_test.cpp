// Power cuts: the simulator's `cut N` tears the N-th erase or page program
// of a command (the block left partly erased, the page partly programmed)
// and kills the process there. Every N of a whole command is tried, in the
// three geometries, from the same starting flash; after each cut the flash
// must still be usable, and a second run must finish the job.

#include <filesystem>

#include "support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCopy = 0x20000;
constexpr int kKilled = 128 + 9;  // SIGKILL

// Small partitions keep every run short; mtd0 and mtd3 as large as the tool
// needs them.
std::vector<uint32_t> layout() { return {512 << 10, 256 << 10, 256 << 10, 512 << 10, 1 << 20}; }

bool any_torn(const Bytes& torn, size_t first_page, size_t pages) {
    for (size_t p = first_page; p < first_page + pages; ++p)
        if (torn[p] != 0) return true;
    return false;
}

// A flash prepared once, copied afresh for every cut.
class Bed {
   public:
    Bed(uint32_t page) : sim_(page, layout()), run_dir_(sim_.path("../run")) {}
    SimFixture& sim() { return sim_; }

    // A fresh copy of the prepared flash, with the cut at the N-th erase or
    // program on `mtd` (0: none).
    flashsim::Flash copy(int mtd, uint32_t cut) {
        std::error_code ec;
        fs::remove_all(run_dir_, ec);
        fs::copy(sim_.flash().dir(), run_dir_, fs::copy_options::recursive);
        flashsim::Flash flash = flashsim::Flash::open(run_dir_);
        if (cut != 0) flash.fault(mtd, "cut", cut);
        return flash;
    }

    flashsim::RunResult tool(const flashsim::Flash& flash, const std::vector<std::string>& args) {
        std::vector<std::string> argv{NANDTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return checked_run(flash.dir(), argv, sim_.work());
    }

    // Erases and programs that the command makes on `mtd` from the prepared
    // flash, without a cut.
    uint64_t operations(int mtd, const std::vector<std::string>& args) {
        flashsim::Flash flash = copy(mtd, 0);
        const uint64_t before = flash.operations(mtd);
        auto r = tool(flash, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return flash.operations(mtd) - before;
    }

   private:
    SimFixture sim_;
    std::string run_dir_;
};

// Which of the cuts a test takes: N = shard + 1, shard + 1 + shards, ...
struct CutCase {
    uint32_t page;
    int shard, shards;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.page << " " << c.shard << "/" << c.shards; }

std::string cut_name(const ::testing::TestParamInfo<CutCase>& p) {
    return std::to_string(p.param.page) + "_" + std::to_string(p.param.shard + 1) + "_of_" +
           std::to_string(p.param.shards);
}

std::vector<CutCase> shards(std::vector<std::pair<uint32_t, int>> per_page) {
    std::vector<CutCase> all;
    for (auto [page, n] : per_page)
        for (int s = 0; s < n; ++s) all.push_back({page, s, n});
    return all;
}

// The boot region: after every cut at least 4 - (copies per group) copies
// hold the old or the new code whole (the copies that fail all belong to the
// group being rewritten), and a rerun writes four new copies.
class BootPowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(BootPowerCut, LeavesAllButOneGroupWholeAndARerunFinishes) {
    const CutCase& c = GetParam();
    Bed bed(c.page);
    const auto g = bed.sim().geo();
    const Bytes old_image = random_bytes(3 + kCopy, 1), new_image = random_bytes(3 + kCopy, 2);
    write_file(bed.sim().path("old.img"), old_image);
    write_file(bed.sim().path("new.img"), new_image);
    auto setup = bed.sim().tool({"write", "mtd0", "old.img"});
    ASSERT_EQ(setup.status, 0) << setup.out;
    const Bytes old_code = swapped_code(old_image), new_code = swapped_code(new_image);
    const uint32_t per_group = g.block > kCopy ? g.block / kCopy : 1;
    const uint64_t total = bed.operations(0, {"write", "mtd0", "new.img"});
    ASSERT_EQ(total, 4 * kCopy / g.page + std::max<uint32_t>(4 * kCopy / g.block, 2));

    for (uint64_t n = static_cast<uint64_t>(c.shard) + 1; n <= total + 1; n += static_cast<uint64_t>(c.shards)) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash flash = bed.copy(0, static_cast<uint32_t>(n));
        auto r = bed.tool(flash, {"write", "mtd0", "new.img"});
        ASSERT_EQ(r.status, n <= total ? kKilled : 0) << r.out << r.err;
        const Bytes data = flash.data(0), torn = flash.torn_pages(0);
        std::vector<uint32_t> broken;
        for (uint32_t k = 0; k < 4; ++k) {
            const Bytes copy = slice(data, k * kCopy, (k + 1) * kCopy);
            const bool whole = (copy == old_code || copy == new_code) && !any_torn(torn, k * kCopy / g.page, kCopy / g.page);
            if (!whole) broken.push_back(k);
        }
        ASSERT_LE(broken.size(), per_group);
        if (broken.size() == 2) {
            ASSERT_EQ(broken[0] / per_group, broken[1] / per_group);
        }

        auto again = bed.tool(flash, {"write", "mtd0", "new.img"});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        ASSERT_TRUE(again.out.ends_with("Update success\n")) << again.out;
        const Bytes after = flash.data(0), torn_after = flash.torn_pages(0);
        for (uint32_t k = 0; k < 4; ++k) ASSERT_EQ(slice(after, k * kCopy, (k + 1) * kCopy), new_code) << "copy " << k;
        ASSERT_FALSE(any_torn(torn_after, 0, 4 * kCopy / g.page));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCut, BootPowerCut,
                         ::testing::ValuesIn(shards({{512, 24}, {2048, 4}, {4096, 2}})), cut_name);

// The environment U-Boot would load (the first good block, when its CRC
// holds) is the old or the new one after every cut but those that fall in
// the first block's own erase and program; a rerun stores the new one.
class EnvPowerCut : public ::testing::TestWithParam<uint32_t> {};

TEST_P(EnvPowerCut, OnlyTheFirstBlocksOwnStepsLoseTheEnvironment) {
    Bed bed(GetParam());
    const auto g = bed.sim().geo();
    const auto text = [](char c) {
        std::string t = "bootdelay=3\nlong=";
        t += std::string(1900, c);
        return Bytes(t.begin(), t.end()) ;
    };
    write_file(bed.sim().path("old.txt"), text('o'));
    write_file(bed.sim().path("new.txt"), text('n'));
    // A bad block between, so that the erase of the rest passes over one.
    bed.sim().flash().fault(3, "bad", bed.sim().flash().size(3) / g.block - 1);
    ASSERT_EQ(bed.sim().tool({"write", "mtd3", "old.txt"}).status, 0);
    const Bytes old_block = slice(bed.sim().flash().data(3), 0, 2048);

    const uint64_t total = bed.operations(3, {"write", "mtd3", "new.txt"});
    flashsim::Flash clean = bed.copy(3, 0);
    ASSERT_EQ(bed.tool(clean, {"write", "mtd3", "new.txt"}).status, 0);
    const Bytes new_block = slice(clean.data(3), 0, 2048);
    ASSERT_NE(new_block, old_block);
    const uint32_t env_pages = std::max<uint32_t>(2048 / g.page, 1);
    uint32_t programmed = 0;
    const Bytes counts = clean.program_counts(3);
    for (uint32_t p = 0; p < env_pages; ++p) programmed += counts[p];
    ASSERT_EQ(programmed, env_pages);  // the text reaches into every page
    const uint32_t blocks = clean.size(3) / g.block;
    ASSERT_EQ(total, 1 + programmed + (blocks - 2));  // the bad block isn't erased

    std::vector<uint64_t> lost;
    for (uint64_t n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash flash = bed.copy(3, static_cast<uint32_t>(n));
        auto r = bed.tool(flash, {"write", "mtd3", "new.txt"});
        ASSERT_EQ(r.status, n <= total ? kKilled : 0) << r.out << r.err;
        const Bytes block = slice(flash.data(3), 0, 2048);
        const bool torn = any_torn(flash.torn_pages(3), 0, env_pages);
        if (torn || (block != old_block && block != new_block)) lost.push_back(n);

        auto again = bed.tool(flash, {"write", "mtd3", "new.txt"});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        ASSERT_EQ(slice(flash.data(3), 0, 2048), new_block);
        auto rd = bed.tool(flash, {"read", "mtd3", "0", "back.txt"});
        ASSERT_EQ(rd.status, 0) << rd.out << rd.err;
        Bytes back = text('n');
        back.push_back('\n');  // the export ends every line
        ASSERT_EQ(read_file(bed.sim().path("back.txt")), back);
    }
    // The erase of the first block and each of its page programs.
    std::vector<uint64_t> own;
    for (uint64_t n = 1; n <= 1 + programmed; ++n) own.push_back(n);
    EXPECT_EQ(lost, own);
}

INSTANTIATE_TEST_SUITE_P(Geometries, EnvPowerCut, ::testing::Values(512u, 2048u, 4096u),
                         [](const auto& p) { return std::to_string(p.param); });

// A plain write cut anywhere: the rerun gives the whole image, verified.
class PlainPowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(PlainPowerCut, RerunGivesTheWholeImage) {
    const CutCase& c = GetParam();
    Bed bed(c.page);
    const auto g = bed.sim().geo();
    write_file(bed.sim().path("old.img"), random_bytes(3 * g.block, 3));
    const Bytes image = random_bytes(2 * g.block + 3 * g.page + 10, 4);
    write_file(bed.sim().path("new.img"), image);
    bed.sim().flash().fault(4, "bad", 1);
    ASSERT_EQ(bed.sim().tool({"write", "mtd4", "old.img"}).status, 0);
    const uint64_t total = bed.operations(4, {"write", "mtd4", "new.img"});
    const uint32_t size = bed.sim().flash().size(4);

    for (uint64_t n = static_cast<uint64_t>(c.shard) + 1; n <= total + 1; n += static_cast<uint64_t>(c.shards)) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash flash = bed.copy(4, static_cast<uint32_t>(n));
        auto r = bed.tool(flash, {"write", "mtd4", "new.img"});
        ASSERT_EQ(r.status, n <= total ? kKilled : 0) << r.out << r.err;
        auto again = bed.tool(flash, {"write", "mtd4", "new.img"});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        ASSERT_TRUE(again.out.ends_with("Update success\n")) << again.out;
        ASSERT_EQ(flash.data(4), expected_flash(size, g, image, {1}));
        const Bytes torn = flash.torn_pages(4);
        ASSERT_FALSE(any_torn(torn, 0, torn.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCut, PlainPowerCut, ::testing::ValuesIn(shards({{512, 2}, {2048, 1}, {4096, 1}})),
                         cut_name);

}  // namespace
