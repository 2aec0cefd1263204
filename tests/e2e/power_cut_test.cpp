// Power cuts: the simulator's `cut N` tears the N-th erase or page program
// of a command (the block left partly erased, the page partly programmed)
// and kills the process there. Every N of a whole command is tried, in the
// three geometries, from the same starting flash; after each cut the flash
// must still be usable, and a second run must finish the job.

#include <filesystem>

#include "support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCopy = BOOT_COPY_SIZE;
constexpr int kKilled = 128 + 9;  // SIGKILL

// Small partitions keep every run short; mtd0 and mtd3 as large as the tool
// needs them.
std::vector<uint32_t> layout() {
    return {512 << 10, 256 << 10, 256 << 10, 512 << 10, 1 << 20};
}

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

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.page << " " << c.shard << "/" << c.shards;
}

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

    for (uint64_t n = static_cast<uint64_t>(c.shard) + 1; n <= total + 1;
         n += static_cast<uint64_t>(c.shards)) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash flash = bed.copy(0, static_cast<uint32_t>(n));
        auto r = bed.tool(flash, {"write", "mtd0", "new.img"});
        ASSERT_EQ(r.status, n <= total ? kKilled : 0) << r.out << r.err;
        const Bytes data = flash.data(0), torn = flash.torn_pages(0);
        std::vector<uint32_t> broken;
        for (uint32_t k = 0; k < 4; ++k) {
            const Bytes copy = slice(data, k * kCopy, (k + 1) * kCopy);
            const bool whole = (copy == old_code || copy == new_code) &&
                               !any_torn(torn, k * kCopy / g.page, kCopy / g.page);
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
        for (uint32_t k = 0; k < 4; ++k)
            ASSERT_EQ(slice(after, k * kCopy, (k + 1) * kCopy), new_code) << "copy " << k;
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
        return Bytes(t.begin(), t.end());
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

    for (uint64_t n = static_cast<uint64_t>(c.shard) + 1; n <= total + 1;
         n += static_cast<uint64_t>(c.shards)) {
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

INSTANTIATE_TEST_SUITE_P(EveryCut, PlainPowerCut,
                         ::testing::ValuesIn(shards({{512, 2}, {2048, 1}, {4096, 1}})), cut_name);

}  // namespace

namespace {

// Blocks of the partition (bad ones left out) whose page data differs from
// `want`, or that hold a page a cut left torn: what a rerun must rewrite.
std::vector<uint32_t> wrong_blocks(const flashsim::Flash& flash, int mtd, const Bytes& want,
                                   const std::vector<uint32_t>& bad) {
    const auto g = flash.geometry();
    const Bytes data = flash.data(mtd), torn = flash.torn_pages(mtd);
    std::vector<uint32_t> wrong;
    for (uint32_t b = 0; b < data.size() / g.block; ++b) {
        if (std::find(bad.begin(), bad.end(), b) != bad.end()) continue;
        const bool differs = slice(data, size_t{b} * g.block, size_t{b + 1} * g.block) !=
                             slice(want, size_t{b} * g.block, size_t{b + 1} * g.block);
        if (differs || any_torn(torn, size_t{b} * (g.block / g.page), g.block / g.page))
            wrong.push_back(b);
    }
    return wrong;
}

// The blocks the log's MEMERASE requests cover, in order.
std::vector<uint32_t> erased_in_log(const flashsim::Flash& flash, uint32_t block) {
    std::vector<uint32_t> out;
    for (const std::string& l : flash.log_lines()) {
        const size_t p = l.find("MEMERASE 0x");
        if (p == std::string::npos) continue;
        size_t used = 0;
        const std::string rest = l.substr(p + 9);
        const auto start = static_cast<uint32_t>(std::stoul(rest, &used, 16));
        const auto length = static_cast<uint32_t>(std::stoul(rest.substr(used), nullptr, 16));
        for (uint32_t at = start; at < start + length; at += block) out.push_back(at / block);
    }
    return out;
}

}  // namespace

// A plain write cut anywhere, then verified: "Verify failed" whenever the
// image is not whole on flash. The rerun erases exactly the blocks the cut
// left wrong (the simulator's log counts them), and the image then verifies.
class PlainPowerCutVerify : public ::testing::TestWithParam<CutCase> {};

TEST_P(PlainPowerCutVerify, VerifyTellsAndTheRerunRewritesOnlyWhatIsWrong) {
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
    const Bytes want = expected_flash(size, g, image, {1});
    // The image lies in flash blocks 0, 2 and 3, up to its last (padded) page.
    const size_t image_end = 3 * size_t{g.block} + 4 * g.page;

    for (uint64_t n = static_cast<uint64_t>(c.shard) + 1; n <= total + 1;
         n += static_cast<uint64_t>(c.shards)) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash flash = bed.copy(4, static_cast<uint32_t>(n));
        auto r = bed.tool(flash, {"write", "mtd4", "new.img"});
        ASSERT_EQ(r.status, n <= total ? kKilled : 0) << r.out << r.err;
        const Bytes data = flash.data(4);
        const bool whole = slice(data, 0, image_end) == slice(want, 0, image_end) &&
                           !any_torn(flash.torn_pages(4), 0, image_end / g.page);
        auto v = bed.tool(flash, {"verify", "mtd4", "new.img"});
        ASSERT_EQ(v.status, whole ? 0 : 1) << v.out << v.err;
        ASSERT_TRUE(v.out.ends_with(whole ? "Verify success\n" : "Verify failed\n")) << v.out;

        const std::vector<uint32_t> wrong = wrong_blocks(flash, 4, want, {1});
        fresh_log(flash);
        auto again = bed.tool(flash, {"write", "mtd4", "new.img"});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        ASSERT_TRUE(again.out.ends_with("Update success\n")) << again.out;
        ASSERT_EQ(erased_in_log(flash, g.block), wrong) << again.out;
        ASSERT_EQ(flash.data(4), want);
        auto after = bed.tool(flash, {"verify", "mtd4", "new.img"});
        ASSERT_EQ(after.status, 0) << after.out;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCut, PlainPowerCutVerify,
                         ::testing::ValuesIn(shards({{512, 4}, {2048, 2}, {4096, 2}})), cut_name);

// A restore cut anywhere: the rerun rewrites exactly the blocks that don't
// hold their records (erases counted in the log), and ends with the flash a
// whole restore gives.
class RestorePowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(RestorePowerCut, RerunRewritesOnlyWhatIsWrong) {
    const CutCase& c = GetParam();
    Bed bed(c.page);
    const auto g = bed.sim().geo();
    auto& setup = bed.sim().flash();
    setup.program(4, 0, random_bytes(3 * g.block, 5));
    // Three blocks of records; the partition's other blocks are erased by
    // the restore, unless they are already.
    ASSERT_EQ(bed.sim().tool({"read", "mtd4", "0x" + hex(3 * g.block), "k.mem"}).status, 0);
    ASSERT_EQ(bed.sim().tool({"erase", "mtd4"}).status, 0);
    setup.program(4, 0, random_bytes(2 * g.block + 7, 6));
    setup.program(4, 3 * g.block, random_bytes(g.page, 7));
    const uint64_t total = bed.operations(4, {"restore", "mtd4", "k.mem"});
    flashsim::Flash clean = bed.copy(4, 0);
    ASSERT_EQ(bed.tool(clean, {"restore", "mtd4", "k.mem"}).status, 0);
    const Bytes want = clean.data(4), want_oob = clean.oob(4);

    for (uint64_t n = static_cast<uint64_t>(c.shard) + 1; n <= total + 1;
         n += static_cast<uint64_t>(c.shards)) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash flash = bed.copy(4, static_cast<uint32_t>(n));
        auto r = bed.tool(flash, {"restore", "mtd4", "k.mem"});
        ASSERT_EQ(r.status, n <= total ? kKilled : 0) << r.out << r.err;
        const std::vector<uint32_t> wrong = wrong_blocks(flash, 4, want, {});
        fresh_log(flash);
        auto again = bed.tool(flash, {"restore", "mtd4", "k.mem"});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        ASSERT_EQ(erased_in_log(flash, g.block), wrong) << again.out;
        ASSERT_EQ(flash.data(4), want);
        ASSERT_EQ(flash.oob(4), want_oob);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCut, RestorePowerCut,
                         ::testing::ValuesIn(shards({{512, 2}, {2048, 2}, {4096, 3}})), cut_name);

// A streamed write (the image on standard input, its SHA-256 given) cut
// anywhere: the rerun of the same stream succeeds, erases exactly the blocks
// the cut left wrong, and leaves the whole image.
class StreamPowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(StreamPowerCut, RerunOfTheStreamRewritesOnlyWhatIsWrong) {
    const CutCase& c = GetParam();
    Bed bed(c.page);
    const auto g = bed.sim().geo();
    write_file(bed.sim().path("old.img"), random_bytes(3 * g.block, 3));
    const Bytes image = random_bytes(2 * g.block + 3 * g.page + 10, 4);
    write_file(bed.sim().path("new.img"), image);
    const std::string digest =
        flashsim::run(bed.sim().flash().dir(), {"sh", "-c", "sha256sum new.img | cut -c1-64"},
                      bed.sim().work())
            .out.substr(0, 64);
    bed.sim().flash().fault(4, "bad", 1);
    ASSERT_EQ(bed.sim().tool({"write", "mtd4", "old.img"}).status, 0);
    const std::string script = "exec \"$0\" write mtd4 - " + digest + " < new.img";
    const auto stream = [&](const flashsim::Flash& flash) {
        return checked_run(flash.dir(), {"sh", "-c", script, NANDTOOL_PATH}, bed.sim().work());
    };
    uint64_t total = 0;
    {
        flashsim::Flash flash = bed.copy(4, 0);
        const uint64_t before = flash.operations(4);
        ASSERT_EQ(stream(flash).status, 0);
        total = flash.operations(4) - before;
    }
    const Bytes want = expected_flash(bed.sim().flash().size(4), g, image, {1});

    for (uint64_t n = static_cast<uint64_t>(c.shard) + 1; n <= total + 1;
         n += static_cast<uint64_t>(c.shards)) {
        SCOPED_TRACE("cut " + std::to_string(n) + " of " + std::to_string(total));
        flashsim::Flash flash = bed.copy(4, static_cast<uint32_t>(n));
        auto r = stream(flash);
        ASSERT_EQ(r.status, n <= total ? kKilled : 0) << r.out << r.err;
        const std::vector<uint32_t> wrong = wrong_blocks(flash, 4, want, {1});
        fresh_log(flash);
        auto again = stream(flash);
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        ASSERT_TRUE(again.out.ends_with("Update success\n")) << again.out;
        ASSERT_EQ(erased_in_log(flash, g.block), wrong) << again.out;
        ASSERT_EQ(flash.data(4), want);
        ASSERT_FALSE(any_torn(flash.torn_pages(4), 0, flash.torn_pages(4).size()));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCut, StreamPowerCut,
                         ::testing::ValuesIn(shards({{512, 2}, {2048, 2}})), cut_name);
