// Writes that are read back, leave erased pages erased and retire failing
// blocks; the boot region rewritten one erase group at a time and the
// environment's first block written and checked before the rest is erased.

#include <sys/stat.h>

#include <set>

#include "support.h"

namespace {

constexpr uint32_t kCopy = BOOT_COPY_SIZE;
constexpr uint32_t kPages[] = {512u, 2048u, 4096u};

std::string at(uint32_t offset) {
    return "0x" + hex(offset);
}

std::string page_name(const ::testing::TestParamInfo<uint32_t>& p) {
    return std::to_string(p.param);
}

// The offset in a log line "mtdN CALL 0x... ...", or UINT32_MAX.
uint32_t offset_of(const std::string& line, const std::string& call) {
    const size_t p = line.find(call + " 0x");
    if (p == std::string::npos) return UINT32_MAX;
    return static_cast<uint32_t>(std::stoul(line.substr(p + call.size() + 1), nullptr, 16));
}

// The blocks a MEMERASE log line covers ("MEMERASE 0x<start> 0x<length>"):
// the rest of a partition is erased in runs of blocks.
std::vector<uint32_t> erased_blocks(const std::string& line, uint32_t block) {
    const size_t p = line.find("MEMERASE 0x");
    if (p == std::string::npos) return {};
    size_t used = 0;
    const std::string rest = line.substr(p + 9);
    const auto start = static_cast<uint32_t>(std::stoul(rest, &used, 16));
    const auto length = static_cast<uint32_t>(std::stoul(rest.substr(used), nullptr, 16));
    std::vector<uint32_t> blocks;
    for (uint32_t at = start; at < start + length; at += block) blocks.push_back(at / block);
    return blocks;
}

class SafeWrite : public ::testing::TestWithParam<uint32_t> {
   protected:
    SafeWrite() : sim(GetParam()), g(sim.geo()) {}
    uint32_t per_block() const { return g.block / g.page; }
    SimFixture sim;
    flashsim::Geometry g;
};

// A page that reads back differently, as garbage the ECC doesn't see or as
// an uncorrectable page: the first differing page is named and the update
// fails. A page past the end of the image is not compared.
TEST_P(SafeWrite, ReadBackThatDiffersFailsTheUpdate) {
    const Bytes image = random_bytes(3 * g.block + 5 * g.page + 100, 81);
    const uint32_t image_pages = static_cast<uint32_t>((image.size() + g.page - 1) / g.page);
    struct Case {
        const char* fault;
        uint32_t page;
        std::string lines;  // printed before "operation failed"; empty: success
    };
    const uint32_t middle = 2 * per_block() + 3;
    const std::vector<Case> cases = {
        {"read-garbage", 0, "verify failed at 0x0\n"},
        {"read-garbage", middle, "verify failed at " + at(middle * g.page) + "\n"},
        {"read-garbage", image_pages - 1,
         "verify failed at " + at((image_pages - 1) * g.page) + "\n"},
        {"ecc-fail", middle,
         "uncorrectable ECC error at " + at(middle * g.page) + "\nverify failed at " +
             at(middle * g.page) + "\n"},
        {"read-garbage", image_pages, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " at page " + std::to_string(c.page));
        SimFixture s(GetParam());
        write_file(s.path("img"), image);
        s.flash().fault(4, c.fault, c.page);
        auto r = s.tool({"write", "mtd4", "img"});
        if (c.lines.empty()) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(r.out.ends_with("Update success\n")) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(c.lines + "operation failed\n")) << r.out;
        EXPECT_EQ(r.out.find("Update success"), std::string::npos);
        // The blocks after the failed one are not written.
        const Bytes counts = s.flash().program_counts(4);
        for (uint32_t p = (c.page / per_block() + 1) * per_block(); p < counts.size(); ++p)
            ASSERT_EQ(counts[p], 0) << "page " << p;
    }
}

// Every block is read back once, as soon as it is written: one write() per
// run of pages that hold data, one MEMREAD per block, all-0xFF pages never
// programmed, and the read back gives the image.
TEST_P(SafeWrite, ErasedPagesStayErasedAndEachBlockIsReadBack) {
    auto& flash = sim.flash();
    // Block 0: data, 0xFF, data, data, 0xFF ... ; block 1: 0xFF only; block 2:
    // one page of data, then a last page whose bytes are 0xFF (padded).
    Bytes image(2 * g.block + g.page + 10, 0xFF);
    auto put = [&](uint32_t page) {
        const Bytes d = random_bytes(g.page, page);
        std::copy(d.begin(), d.end(), image.begin() + size_t{page} * g.page);
    };
    put(0);
    put(2);
    put(3);
    put(2 * per_block());
    write_file(sim.path("img"), image);
    // Old data in every block the image covers and beyond, so that none of
    // them already holds its part and each is rewritten.
    flash.program(4, 0, random_bytes(4 * g.block, 7));
    fresh_log(flash);
    auto r = sim.tool({"write", "mtd4", "img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Update success\n"));
    const auto lines = flash.log_lines();
    std::vector<std::string> writes;
    for (const std::string& l : lines)
        if (l.find(" write ") != std::string::npos) writes.push_back(l);
    const std::vector<std::string> want = {
        "mtd4 write 0x0 " + std::to_string(g.page) + " -> " + std::to_string(g.page),
        "mtd4 write " + at(2 * g.page) + " " + std::to_string(2 * g.page) + " -> " +
            std::to_string(2 * g.page),
        "mtd4 write " + at(2 * g.block) + " " + std::to_string(g.page) + " -> " +
            std::to_string(g.page),
    };
    EXPECT_EQ(writes, want);
    // One read back per block written (page data only); the reads that come
    // before (with OOB) compare what the blocks held.
    size_t read_backs = 0;
    for (const std::string& l : lines)
        if (l.find("MEMREAD ") != std::string::npos && l.find(" 0 -> ") != std::string::npos)
            ++read_backs;
    EXPECT_EQ(read_backs, 3u);
    const Bytes counts = flash.program_counts(4);
    for (uint32_t p = 0; p < counts.size(); ++p) {
        const bool data = p == 0 || p == 2 || p == 3 || p == 2 * per_block();
        ASSERT_EQ(counts[p], data ? 1 : 0) << "page " << p;
    }
    EXPECT_EQ(flash.data(4), expected_flash(flash.size(4), g, image, {}));
}

// A page that fails to program (after taking its data, as nandsim's weak
// pages) retires its block; the block's data starts again at the next good
// block and the image is whole there for any reader that skips bad blocks.
TEST_P(SafeWrite, ProgramFailureRetiresTheBlockAndMovesTheImage) {
    struct Case {
        uint32_t block, page_in_block;
        std::vector<uint32_t> bad;  // already bad
    };
    const std::vector<Case> cases = {
        {0, 1, {}},
        {2, per_block() - 1, {}},
        {1, 3, {2}},  // the next block is bad too: two jump lines
        {4, 2, {}},   // the image's last block
    };
    const Bytes image = random_bytes(4 * g.block + 3 * g.page, 82);
    for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block));
        SimFixture s(GetParam());
        auto& flash = s.flash();
        for (uint32_t b : c.bad) flash.fault(4, "bad", b);
        flash.fault(4, "program-fail", c.block * per_block() + c.page_in_block);
        write_file(s.path("img"), image);
        auto r = s.tool({"write", "mtd4", "img"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string moved = "block " + at(c.block * g.block) + " failed to program, marked bad\n";
        uint32_t next = c.block + 1;
        moved += at(c.block * g.block) + " is a bad block. Jump to " + at(next * g.block) + ".\n";
        while (std::find(c.bad.begin(), c.bad.end(), next) != c.bad.end()) {
            ++next;
            moved +=
                at(c.block * g.block) + " is a bad block. Jump to " + at(next * g.block) + ".\n";
        }
        EXPECT_NE(r.out.find(moved), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("Update success\n")) << r.out;
        EXPECT_EQ(r.err, "write: Input/output error\n");
        EXPECT_EQ(flash.marked_blocks(4), std::vector<uint32_t>{c.block});
        std::vector<uint32_t> bad = c.bad;
        bad.push_back(c.block);
        const Bytes data = flash.data(4);
        const Bytes want = expected_flash(flash.size(4), g, image, bad);
        for (uint32_t b = 0; b < flash.size(4) / g.block; ++b) {
            if (std::find(bad.begin(), bad.end(), b) != bad.end()) continue;
            EXPECT_EQ(slice(data, b * g.block, (b + 1) * g.block),
                      slice(want, b * g.block, (b + 1) * g.block))
                << "block " << b;
        }
        // A reader that skips bad blocks finds the image (the tool's own read).
        auto rd = s.tool({"read", "mtd4", "0", "back.bin"});
        EXPECT_EQ(rd.status, 0) << rd.out << rd.err;
        const Bytes back = read_file(s.path("back.bin"));
        Bytes got;
        for (size_t off = 0; off + g.page <= back.size(); off += g.page + g.oob)
            got.insert(got.end(), back.begin() + static_cast<long>(off),
                       back.begin() + static_cast<long>(off + g.page));
        EXPECT_EQ(slice(got, 0, image.size()), image);
        expect_no_double_program(flash);
    }
}

// A block of the image's span that fails to erase is retired during the
// erase; the write passes over it as over any bad block.
TEST_P(SafeWrite, EraseFailureInTheSpanRetiresTheBlock) {
    auto& flash = sim.flash();
    flash.fault(4, "erase-fail", 1);
    const Bytes image = random_bytes(3 * g.block, 83);
    write_file(sim.path("img"), image);
    auto r = sim.tool({"write", "mtd4", "img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("erase error -1 at " + at(g.block) + "\nblock " + at(g.block) +
                         " failed to erase, marked bad\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(at(g.block) + " is a bad block. Jump to " + at(2 * g.block) +
                         ".\nUpdate success\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(flash.marked_blocks(4), std::vector<uint32_t>{1});
    const Bytes data = flash.data(4);
    EXPECT_EQ(slice(data, 0, g.block), slice(image, 0, g.block));
    EXPECT_EQ(slice(data, 2 * g.block, 4 * g.block), slice(image, g.block, 3 * g.block));
}

// A systematic fault must not retire a whole partition: four blocks are
// marked, the fifth failure stops the command.
TEST_P(SafeWrite, FifthFailingBlockStopsTheCommand) {
    struct Case {
        const char* name;
        const char* fault;
        std::vector<std::string> args;
        bool page_fault;
        const char* last_lines;
    };
    const std::vector<Case> cases = {
        {"erase", "erase-fail", {"erase", "mtd4"}, false, "too many failing blocks\n"},
        {"write_erase",
         "erase-fail",
         {"write", "mtd4", "img"},
         false,
         "too many failing blocks\noperation failed\n"},
        {"write_program",
         "program-fail",
         {"write", "mtd4", "img"},
         true,
         "too many failing blocks\noperation failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFixture s(GetParam());
        auto& flash = s.flash();
        for (uint32_t b = 1; b <= 6; ++b)
            flash.fault(4, c.fault, c.page_fault ? b * per_block() + 1 : b);
        write_file(s.path("img"), random_bytes(3 * g.block, 84));
        auto r = s.tool(c.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(c.last_lines)) << r.out;
        EXPECT_EQ(flash.marked_blocks(4), (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(occurrences(r.out, "marked bad"), 4u);
        EXPECT_EQ(r.out.find("Update success"), std::string::npos);
        // Nothing after the fifth failure.
        if (c.args[0] == "erase") {
            const Bytes erases = flash.erase_counts(4);
            for (uint32_t b = 6; b < erases.size(); ++b) ASSERT_EQ(erases[b], 0) << "block " << b;
        } else {
            const Bytes counts = flash.program_counts(4);
            for (uint32_t p = 6 * per_block(); p < counts.size(); ++p)
                ASSERT_EQ(counts[p], 0) << "page " << p;
        }
    }
}

// The boot region: a block that fails to erase fails the copies on it and
// is retired; the other groups are written and verified, and the next run
// skips the copies on the retired block.
TEST_P(SafeWrite, BootEraseFailureFailsItsCopiesOnly) {
    auto& flash = sim.flash();
    const uint32_t block = kCopy / g.block;  // where copy 1 begins
    flash.fault(0, "erase-fail", block);
    const Bytes image = random_bytes(3 + kCopy, 85);
    write_file(sim.path("boot.img"), image);
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("erase error -1 at " + at(block * g.block) + "\nblock " +
                         at(block * g.block) + " failed to erase, marked bad\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("Update failed. Please try again\n")) << r.out;
    EXPECT_EQ(flash.marked_blocks(0), std::vector<uint32_t>{block});
    const Bytes code = swapped_code(image);
    const Bytes data = flash.data(0);
    auto on_block = [&](uint32_t k) {
        return k * kCopy / g.block <= block && block <= ((k + 1) * kCopy - 1) / g.block;
    };
    for (uint32_t k = 0; k < 4; ++k) {
        if (on_block(k)) continue;
        EXPECT_EQ(slice(data, k * kCopy, (k + 1) * kCopy), code) << "copy " << k;
    }
    auto again = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    for (uint32_t k = 0; k < 4; ++k) {
        if (!on_block(k)) continue;
        EXPECT_NE(again.out.find("boot copy " + std::to_string(k) + " at " + at(k * kCopy) +
                                 " lies on a bad block, skipped\n"),
                  std::string::npos)
            << again.out;
    }
    EXPECT_TRUE(again.out.ends_with("Update success\n")) << again.out;
}

// Every copy lies on a bad block: nothing can be written, nothing is erased.
TEST_P(SafeWrite, BootWithEveryCopyOnABadBlockFails) {
    auto& flash = sim.flash();
    std::vector<uint32_t> bad;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t b = (k * kCopy + kCopy / 2) / g.block;  // inside copy k
        if (std::find(bad.begin(), bad.end(), b) == bad.end()) bad.push_back(b);
    }
    for (uint32_t b : bad) flash.fault(0, "bad", b);
    write_file(sim.path("boot.img"), random_bytes(3 + kCopy, 86));
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string want =
        "MTD device /dev/mtd0\nWrite Boot block\nmtd_open: /dev/mtd0\nboot file size: 131075\n";
    for (uint32_t k = 0; k < 4; ++k)
        want += "boot copy " + std::to_string(k) + " at " + at(k * kCopy) +
                " lies on a bad block, skipped\n";
    want += "operation failed\nUpdate failed. Please try again\n";
    EXPECT_EQ(r.out, want);
    // Nothing is erased, not even the good blocks of the skipped copies, and
    // nothing is programmed.
    const Bytes erases = flash.erase_counts(0);
    for (size_t b = 0; b < erases.size(); ++b) EXPECT_EQ(erases[b], 0) << "block " << b;
    const Bytes counts = flash.program_counts(0);
    for (uint32_t p = 0; p < counts.size(); ++p) {
        if (std::find(bad.begin(), bad.end(), p / per_block()) != bad.end()) continue;
        ASSERT_EQ(counts[p], 0) << "page " << p;
    }
}

// A page of one copy fails to program: that copy fails and its block is
// retired, every other copy is still written and verified.
TEST_P(SafeWrite, BootProgramFailureFailsOneCopyOnly) {
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE("copy " + std::to_string(k));
        SimFixture s(GetParam());
        auto& flash = s.flash();
        const uint32_t page = (k * kCopy + 5 * g.page) / g.page;
        flash.fault(0, "program-fail", page);
        const Bytes image = random_bytes(3 + kCopy, 87 + k);
        write_file(s.path("boot.img"), image);
        auto r = s.tool({"write", "mtd0", "boot.img"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const uint32_t block = page * g.page / g.block;
        EXPECT_NE(r.out.find("block " + at(block * g.block) + " failed to program, marked bad\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(r.out.ends_with("Update failed. Please try again\n")) << r.out;
        // One failure: a copy that shares the retired 256 KiB block is not
        // written into it.
        EXPECT_EQ(occurrences(r.out, "failed to program"), 1u) << r.out;
        EXPECT_EQ(flash.marked_blocks(0), std::vector<uint32_t>{block});
        const Bytes code = swapped_code(image);
        const Bytes data = flash.data(0);
        for (uint32_t j = 0; j < 4; ++j) {
            const bool shares =
                j * kCopy / g.block <= block && block <= ((j + 1) * kCopy - 1) / g.block;
            if (shares) continue;
            EXPECT_EQ(slice(data, j * kCopy, (j + 1) * kCopy), code) << "copy " << j;
        }
    }
}

// Group by group: a group's blocks are erased only after the previous
// group's copies were read back, and its copies are programmed after its
// erase and read back after their programs.
TEST_P(SafeWrite, BootGroupsAreRewrittenOneAfterAnother) {
    auto& flash = sim.flash();
    const Bytes old_image = random_bytes(3 + kCopy, 88);
    write_file(sim.path("boot.img"), old_image);
    ASSERT_EQ(sim.tool({"write", "mtd0", "boot.img"}).status, 0);
    write_file(sim.path("boot.img"), random_bytes(3 + kCopy, 89));
    fresh_log(flash);
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const uint32_t per_group = g.block > kCopy ? g.block / kCopy : 1;
    // Each event's group, in log order: C(ompare: a read of what the copies
    // hold, before the group's erase), E(rase), W(rite), R(ead back).
    std::vector<std::pair<uint32_t, char>> events;
    std::set<uint32_t> erased;
    for (const std::string& l : flash.log_lines()) {
        uint32_t off = offset_of(l, "MEMERASE");
        char kind = 'E';
        if (off == UINT32_MAX) off = offset_of(l, "write"), kind = 'W';
        if (off == UINT32_MAX) off = offset_of(l, "MEMREAD"), kind = 'R';
        if (off == UINT32_MAX) continue;
        const uint32_t group = off / kCopy / per_group;
        if (kind == 'E') erased.insert(group);
        if (kind == 'R' && !erased.count(group)) kind = 'C';
        events.push_back({group, kind});
    }
    // First the write reads the region once, copy by copy, to choose its
    // order (the groups without a whole copy first): those reads go before
    // anything else.
    const size_t ahead = 4 * std::max<uint32_t>(kCopy / g.block, 1);
    ASSERT_GT(events.size(), ahead);
    for (size_t i = 0; i < ahead; ++i) {
        ASSERT_EQ(events[i].second, 'C') << "event " << i;
        ASSERT_EQ(events[i].first, i * 4 / ahead / per_group) << "event " << i;
    }
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(ahead));
    ASSERT_FALSE(events.empty());
    const std::string order = "CEWR";
    for (size_t i = 1; i < events.size(); ++i) {
        const auto [group, kind] = events[i];
        const auto [prev_group, prev_kind] = events[i - 1];
        if (group == prev_group) {
            EXPECT_LE(order.find(prev_kind), order.find(kind)) << "event " << i;
        } else {
            EXPECT_EQ(group, prev_group + 1) << "event " << i;
            EXPECT_EQ(prev_kind, 'R')
                << "group " << group << " began before group " << prev_group << " was read back";
            EXPECT_EQ(kind, 'C') << "event " << i;
        }
    }
    EXPECT_EQ(events.back().first, 4 / per_group - 1);
    EXPECT_EQ(count_lines(flash.log_lines(), "MEMERASE"),
              std::max<uint32_t>(4 * kCopy / g.block, 2));
}

// The environment: the first good block is erased, programmed and read back
// before any other block is erased.
TEST_P(SafeWrite, EnvironmentFirstBlockIsCheckedBeforeTheRestIsErased) {
    for (bool first_bad : {false, true}) {
        SCOPED_TRACE(first_bad ? "first block bad" : "first block good");
        SimFixture s(GetParam());
        auto& flash = s.flash();
        if (first_bad) flash.fault(3, "bad", 0);
        const uint32_t first = first_bad ? 1 : 0;
        write_file(s.path("env.txt"), Bytes{'a', '=', '1', '\n'});
        fresh_log(flash);
        auto r = s.tool({"write", "mtd3", "env.txt"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> calls;
        for (const std::string& l : flash.log_lines()) {
            for (uint32_t b : erased_blocks(l, g.block)) calls.push_back("E" + hex(b));
            if (l.find(" write ") != std::string::npos)
                calls.push_back("W" + hex(offset_of(l, "write") / g.block));
            if (l.find("MEMREAD ") != std::string::npos)
                calls.push_back("R" + hex(offset_of(l, "MEMREAD") / g.block));
        }
        std::vector<std::string> want = {"E" + hex(first), "W" + hex(first), "R" + hex(first)};
        for (uint32_t b = first + 1; b < flash.size(3) / g.block; ++b) want.push_back("E" + hex(b));
        EXPECT_EQ(calls, want);
    }
}

// The first block reads back differently: the write fails and the other
// blocks, with whatever they hold, are not erased.
TEST_P(SafeWrite, EnvironmentThatReadsBackDifferentlyFails) {
    auto& flash = sim.flash();
    flash.program(3, g.block, Bytes(g.page, 0x00));  // an older environment
    flash.fault(3, "read-garbage", 0);
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    auto r = sim.tool({"write", "mtd3", "env.txt"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("write file size: 4\nverify failed at 0x0\noperation failed\n"))
        << r.out;
    const Bytes erases = flash.erase_counts(3);
    EXPECT_EQ(erases[0], 1);
    for (uint32_t b = 1; b < erases.size(); ++b) EXPECT_EQ(erases[b], 0) << "block " << b;
    EXPECT_EQ(flash.data(3)[g.block], 0x00);
}

INSTANTIATE_TEST_SUITE_P(Geometries, SafeWrite, ::testing::ValuesIn(kPages), page_name);

}  // namespace
