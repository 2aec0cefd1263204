// info: the health report, one "<partition> <key> <value>" fact a line, and
// its status; refresh: wearing boot copies, the environment and plain blocks
// rewritten from a verified source, and refused without one.

#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "support.h"

namespace {

// The length of one boot copy on mtd0, 0x20000 bytes going by the offsets expected below (copy 1
// at 0x20000, copy 2 at 0x40000). The boot image files are written 3 bytes longer than this, and
// swapped_code() turns such a file into the bytes a copy holds on the flash.
constexpr uint32_t kCopy = BOOT_COPY_SIZE;
constexpr uint32_t kPages[] = {512u, 2048u, 4096u};

// getline drops the newline, so text that ends in one gives no empty last element, while an empty
// line in the middle stays as an empty string. The stable-form test relies on that: an empty line
// on standard output fails its regular expression.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The lines of one partition whose key is `key`, their values.
std::vector<std::string> facts(const std::string& out, const std::string& part,
                               const std::string& key) {
    std::vector<std::string> v;
    // The space after the key makes the match exact: "mtd4 bad-block " does not match the line
    // "mtd4 bad-blocks 1", so the list of bad blocks and their count stay apart. A line that has
    // the key but no value is not returned either.
    const std::string lead = part + " " + key + " ";
    for (const auto& l : lines(out))
        if (l.rfind(lead, 0) == 0) v.push_back(l.substr(lead.size()));
    return v;
}

// Formats an offset the way the tool prints it, so expected lines can be computed from the
// geometry of the test instead of being fixed to one block size.
std::string at(uint32_t offset) {
    return "0x" + hex(offset);
}

// Reads the counter of a single block. Tests take it or the whole vector before and after a run
// and look at the difference, because the write that prepared the partition has already erased the
// same blocks.
uint32_t erases(const flashsim::Flash& f, int mtd, uint32_t block) {
    return f.erase_counts(mtd)[block];
}

// --- info -----------------------------------------------------------------

// The simulator's `bitflips` at, above and below the device's threshold, in
// each geometry: a block is to be refreshed exactly when its worst step
// reached the threshold.
struct ThresholdCase {
    uint32_t page, threshold, flips;
    bool refresh;
};

// GoogleTest finds this function through argument-dependent lookup and uses it to describe the
// parameter in its messages, in place of a dump of the struct's bytes.
void PrintTo(const ThresholdCase& c, std::ostream* os) {
    *os << c.page << " threshold " << c.threshold << " flips " << c.flips;
}

class InfoThreshold : public ::testing::TestWithParam<ThresholdCase> {};

// The flips go to the second page of block 2, while the fact has to name the start of the block.
// With 2048-byte pages there are 64 pages a block, so page 129 at 0x40800 is reported as 0x40000.
// Block 4 is bad in every case, and the cases below the threshold still expect status 0: a bad
// block is listed but doesn't make the report a failure.
TEST_P(InfoThreshold, NamesTheBlocksAtOrAboveTheThreshold) {
    const ThresholdCase& c = GetParam();
    SimFixture sim(c.page);
    const auto g = sim.geo();
    const uint32_t ppb = g.block / g.page;
    sim.flash().program(4, 0, random_bytes(sim.flash().size(4), 3));
    sim.flash().fault(4, "bitflip-threshold", c.threshold);
    sim.flash().fault(4, "bitflips", 2 * ppb + 1, c.flips);
    sim.flash().fault(4, "bad", 4);
    auto r = sim.tool({"info", "mtd4"});
    EXPECT_EQ(r.status, c.refresh ? 1 : 0) << r.out << r.err;
    EXPECT_EQ(facts(r.out, "mtd4", "bitflip_threshold"),
              std::vector<std::string>{std::to_string(c.threshold)});
    EXPECT_EQ(facts(r.out, "mtd4", "blocks-to-refresh"),
              std::vector<std::string>{c.refresh ? "1" : "0"});
    const auto refresh = facts(r.out, "mtd4", "refresh");
    if (c.refresh) {
        EXPECT_EQ(refresh, std::vector<std::string>{at(2 * g.block) + " bitflips " +
                                                    std::to_string(c.flips)});
    } else {
        EXPECT_TRUE(refresh.empty()) << r.out;
    }
    EXPECT_EQ(facts(r.out, "mtd4", "bad-blocks"), std::vector<std::string>{"1"});
    EXPECT_EQ(facts(r.out, "mtd4", "bad-block"), std::vector<std::string>{at(4 * g.block)});
}

// Four rows for each page size, twelve in all. With a threshold of 2, the rows with 1, 2 and 3
// flips stand just below, at and above it; the row with threshold 1 shows that a single flip can
// be enough.
std::vector<ThresholdCase> threshold_cases() {
    std::vector<ThresholdCase> v;
    for (uint32_t p : kPages) {
        v.push_back({p, 1, 1, true});
        v.push_back({p, 2, 1, false});
        v.push_back({p, 2, 2, true});
        v.push_back({p, 2, 3, true});
    }
    return v;
}

// The name generator has to give unique names made of letters, digits and underscores, as
// GoogleTest demands. The row {2048, 2, 3, true} becomes "2048_t2_f3".
INSTANTIATE_TEST_SUITE_P(Cases, InfoThreshold, ::testing::ValuesIn(threshold_cases()),
                         [](const auto& p) {
                             return std::to_string(p.param.page) + "_t" +
                                    std::to_string(p.param.threshold) + "_f" +
                                    std::to_string(p.param.flips);
                         });

// The regular expression must match whole lines, so progress text or an error message on standard
// output would fail here. The keys of mtd4 are compared as a complete list: adding, dropping or
// moving a key changes the format and has to be changed here too. The per-block facts such as
// "refresh" and "bad-block" are missing from it because this flash has no such blocks.
TEST(Info, EveryPartitionInTheStableFormAndStatusZeroWhenClean) {
    SimFixture sim;
    auto r = sim.tool({"info"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::regex fact("mtd[0-9] [a-z_-]+ .+");
    for (const auto& l : lines(r.out)) EXPECT_TRUE(std::regex_match(l, fact)) << l;
    const auto sizes = flashsim::default_layout();
    for (int n = 0; n < 10; ++n) {
        const std::string p = "mtd" + std::to_string(n);
        EXPECT_EQ(facts(r.out, p, "size"), std::vector<std::string>{std::to_string(sizes[n])});
        EXPECT_EQ(facts(r.out, p, "name"),
                  std::vector<std::string>{"NAND simulator partition " + std::to_string(n)});
        for (const char* key : {"erasesize", "writesize", "oobsize", "bad-blocks", "ecc_strength",
                                "ecc_step_size", "bitflip_threshold", "ecc-corrected", "ecc-failed",
                                "blocks-to-refresh", "uncorrectable", "unreadable"}) {
            EXPECT_EQ(facts(r.out, p, key).size(), 1u) << p << " " << key;
        }
    }
    // The keys in their order, for one partition.
    std::vector<std::string> keys;
    // The partition name and its space take five characters, so the key runs from index 5 to the
    // next space. In "mtd4 size 123" that space is at 9, and 9 - 5 gives the four characters of
    // "size".
    for (const auto& l : lines(r.out))
        if (l.rfind("mtd4 ", 0) == 0) keys.push_back(l.substr(5, l.find(' ', 5) - 5));
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "erasesize", "writesize", "oobsize",
                                              "bad-blocks", "ecc_strength", "ecc_step_size",
                                              "bitflip_threshold", "ecc-corrected", "ecc-failed",
                                              "blocks-to-refresh", "uncorrectable", "unreadable"}));
}

// Each fault that needs attention gives status 1 with its own fact; a
// device that can't be opened is reported as unavailable, and the others
// are still reported.
struct InfoFault {
    // The kind is the simulator's fault name and also the source of the test name. A null key
    // would skip the check of the fact and leave the status as the check on mtd5.
    const char* kind;
    uint32_t page;  // page (or block, for the block kinds) of mtd5
    const char* key;
    std::string value;
    int status;
};

class InfoFaults : public ::testing::TestWithParam<InfoFault> {};

// The value is searched for among all the lines with that key, since a key such as
// "uncorrectable-page" may appear more than once. The fact of mtd9, the last partition, shows that
// the run went on past the faulty mtd5.
TEST_P(InfoFaults, TellTheirFactAndStatus) {
    const InfoFault& c = GetParam();
    SimFixture sim;
    sim.flash().program(5, 0, random_bytes(sim.flash().size(5), 4));
    sim.flash().fault(5, c.kind, c.page);
    auto r = sim.tool({"info"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.key) {
        const auto v = facts(r.out, "mtd5", c.key);
        EXPECT_NE(std::find(v.begin(), v.end(), c.value), v.end()) << r.out;
    }
    // The other partitions are all there.
    EXPECT_EQ(facts(r.out, "mtd9", "unreadable"), std::vector<std::string>{"0"});
}

// Page 70 of 2048 bytes starts at 143360, which is 0x23000, the address expected in the first row.
// The row with the failed bad-block query expects a count of 0 blocks to refresh and still status
// 1: a block that couldn't be asked about is enough to make the report a failure. A partition that
// can't be opened gives 1 here, where all are reported, and 255 when it is the one asked for.
INSTANTIATE_TEST_SUITE_P(
    Kinds, InfoFaults,
    ::testing::Values(InfoFault{"ecc-fail", 70, "uncorrectable-page", "0x23000", 1},
                      InfoFault{"readback-ebadmsg", 70, "uncorrectable", "1", 1},
                      InfoFault{"read-fail", 70, "unreadable", "1", 1},
                      // The blocks that answered are still read.
                      InfoFault{"badblock-fail", 2, "blocks-to-refresh", "0", 1},
                      // One partition that can't be opened is a fact among the others.
                      InfoFault{"missing", 0, "unavailable", "No such file or directory", 1},
                      InfoFault{"getinfo-fail", 0, "unavailable", "Input/output error", 1}),
    [](const auto& p) {
        std::string n = p.param.kind;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

// Blocks are 0x20000 bytes here, so the failed query on block 2 is named at 0x40000 and the bad
// block 4 at 0x80000. The message belongs on standard error because standard output carries facts
// alone, which other programs can then parse line by line.
TEST(Info, BadBlockQueryFailureIsNamedOnStandardErrorAndTheBlockIsNotRead) {
    SimFixture sim;
    sim.flash().fault(5, "badblock-fail", 2);
    sim.flash().fault(5, "bad", 4);
    auto r = sim.tool({"info", "mtd5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad-block query failed at 0x40000"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("query failed"), std::string::npos) << r.out;
    // The count of bad blocks was not measured; the bad block that answered is listed.
    EXPECT_TRUE(facts(r.out, "mtd5", "bad-blocks").empty()) << r.out;
    EXPECT_EQ(facts(r.out, "mtd5", "bad-block"), std::vector<std::string>{"0x80000"});
}

// A partition with nothing to read has no scan counts, only the reason, and
// status 1 (info of one partition or of all).
struct Unmeasured {
    // Used as the test name as it stands, without replacing characters, so it may hold letters,
    // digits and underscores alone.
    const char* what;
    std::function<void(flashsim::Flash&)> setup;
    const char* reason;
    // Keys in the first list must appear exactly once, keys in the second not at all. A key
    // printed with the value 0 therefore fails the second check, which is the point of these
    // cases: zero would claim a measurement that was not made.
    std::vector<std::string> present, absent;
};

class InfoUnmeasured : public ::testing::TestWithParam<Unmeasured> {};

// Both forms of the command run on the same simulator after one setup, and both must end with 1:
// the device opened, so this is not the refusal with 255 that a missing device gets. The facts of
// mtd9 are looked for in the second form alone, as "info mtd2" reports a single partition.
TEST_P(InfoUnmeasured, GivesTheReasonAndNoMadeUpZeros) {
    const Unmeasured& c = GetParam();
    SimFixture sim;
    c.setup(sim.flash());
    for (const auto& args : std::vector<std::vector<std::string>>{{"info", "mtd2"}, {"info"}}) {
        auto r = sim.tool(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(facts(r.out, "mtd2", "unavailable"), std::vector<std::string>{c.reason}) << r.out;
        for (const auto& key : c.present)
            EXPECT_EQ(facts(r.out, "mtd2", key).size(), 1u) << key << r.out;
        for (const auto& key : c.absent)
            EXPECT_TRUE(facts(r.out, "mtd2", key).empty()) << key << r.out;
        if (args.size() == 1) {
            EXPECT_EQ(facts(r.out, "mtd9", "unreadable"), std::vector<std::string>{"0"});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InfoUnmeasured,
    ::testing::Values(
        Unmeasured{"all_bad",
                   [](flashsim::Flash& f) {
                       // Blocks 0 to 3 have to be the whole of mtd2. If the default layout gave
                       // this partition more blocks, a good one would be left to read, and the
                       // reason "all blocks bad" would no longer apply.
                       for (uint32_t b = 0; b < 4; ++b) f.fault(2, "bad", b);
                   },
                   "all blocks bad",
                   {"name", "size", "bad-blocks", "ecc-corrected"},
                   {"blocks-to-refresh", "uncorrectable", "unreadable"}},
        Unmeasured{"queries_failed",
                   [](flashsim::Flash& f) { f.fault(2, "badblock-fail", flashsim::all_blocks); },
                   "bad-block queries failed",
                   {"name", "size", "ecc_strength"},
                   {"bad-blocks", "blocks-to-refresh", "uncorrectable", "unreadable"}},
        // Without MEMREAD the ECC's findings come from its counters alone.
        Unmeasured{"ecc_counters_unreadable",
                   [](flashsim::Flash& f) {
                       f.fault(2, "eccstats-fail");
                       f.fault(2, "memread-unknown");
                       // There is a page with an ECC failure on the partition, so "uncorrectable
                       // 0" would be untrue. With both ways of learning about it gone, the key has
                       // to be left out.
                       f.fault(2, "ecc-fail", 3);
                   },
                   "ECC counters unreadable",
                   {"name", "size", "bad-blocks"},
                   {"ecc-corrected", "blocks-to-refresh", "uncorrectable", "unreadable"}}),
    [](const auto& p) { return p.param.what; });

// The kernel's ECC counters are read after the scan: on a fresh flash, one
// run that finds an uncorrectable page also shows the failures it met.
TEST(Info, EccCountersIncludeTheScansOwnReads) {
    SimFixture sim;
    sim.flash().program(5, 0, random_bytes(sim.flash().size(5), 5));
    sim.flash().fault(5, "readback-ebadmsg", 70);
    sim.flash().fault(5, "bitflips", 3, 1);
    ASSERT_EQ(sim.flash().ecc_stats(5).failed, 0u);
    auto r = sim.tool({"info", "mtd5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(facts(r.out, "mtd5", "uncorrectable"), std::vector<std::string>{"1"});
    const auto stats = sim.flash().ecc_stats(5);
    EXPECT_GT(stats.failed, 0u);
    EXPECT_EQ(facts(r.out, "mtd5", "ecc-failed"),
              std::vector<std::string>{std::to_string(stats.failed)});
    EXPECT_EQ(facts(r.out, "mtd5", "ecc-corrected"),
              std::vector<std::string>{std::to_string(stats.corrected)});
    EXPECT_GT(stats.corrected, 0u);
}

// The reason still appears as a fact on standard output, and the refusal itself goes to standard
// error. The status is 255, unlike the 1 of a full report in which the same partition is missing.
TEST(Info, OnePartitionThatCantBeOpenedIsRefused) {
    SimFixture sim;
    sim.flash().fault(8, "missing");
    auto r = sim.tool({"info", "mtd8"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(facts(r.out, "mtd8", "unavailable"),
              std::vector<std::string>{"No such file or directory"})
        << r.out;
    EXPECT_NE(r.err.find("fail to open /dev/mtd8: error -1"), std::string::npos) << r.err;
}

// The single flip gives the command a block to report, hence status 1, so the test covers a run
// that found something to refresh and still sent no erase, write or bad-block mark. The log is
// started after the partition is filled, which keeps the setup out of the counts.
TEST(Info, TakesASharedLockAndWritesNothing) {
    SimFixture sim;
    sim.flash().program(4, 0, random_bytes(sim.flash().size(4), 9));
    sim.flash().fault(4, "bitflips", 3, 1);
    fresh_log(sim.flash());
    sim.flash().log(true);
    auto r = sim.tool({"info", "mtd4"});
    EXPECT_EQ(r.status, 1);
    const auto log = sim.flash().log_lines();
    EXPECT_EQ(count_lines(log, "MEMERASE"), 0u);
    EXPECT_EQ(count_lines(log, "MEMWRITE"), 0u);
    EXPECT_EQ(count_lines(log, "MEMSETBADBLOCK"), 0u);
    EXPECT_EQ(sim.flash().operations(4), 0u);
}

// --- refresh mtd0 ---------------------------------------------------------

class RefreshBoot : public ::testing::TestWithParam<uint32_t> {};

// The wearing page is the sixth of copy 1: with 2048-byte pages it is 0x20000 / 2048 + 5 = 69. The
// erase counts are taken after the write, so they show the refresh alone. At the end all four
// copies are compared with the code, including copy 0, which loses its contents on the way when it
// shares an erase block with copy 1.
TEST_P(RefreshBoot, RewritesOnlyTheGroupsOfWearingCopies) {
    SimFixture sim(GetParam());
    const auto g = sim.geo();
    const Bytes image = random_bytes(3 + kCopy, 11);
    write_file(sim.path("boot.img"), image);
    ASSERT_EQ(sim.tool({"write", "mtd0", "boot.img"}).status, 0);
    const Bytes code = swapped_code(image);
    sim.flash().fault(0, "bitflip-threshold", 2);
    // Copy 1 at the threshold, copy 3 below it.
    sim.flash().fault(0, "bitflips", kCopy / g.page + 5, 2);
    sim.flash().fault(0, "bitflips", 3 * kCopy / g.page + 5, 1);
    const auto before = sim.flash().erase_counts(0);
    auto r = sim.tool({"refresh", "mtd0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("boot copy 1 at 0x20000 refreshed\n"), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.out, "refreshed"), 1u) << r.out;
    EXPECT_TRUE(r.out.ends_with("Refresh success\n")) << r.out;
    const auto after = sim.flash().erase_counts(0);
    // Block b is in the group if it overlaps the bytes from kCopy up to 2 * kCopy. With 128 KiB
    // blocks that is block 1 alone. With 256 KiB blocks it is block 0, which starts before 0x40000
    // and ends after 0x20000, while block 1 starts at 0x40000 and is out.
    for (uint32_t b = 0; b < 4 * kCopy / g.block; ++b) {
        // Copy 1's blocks, and with 256 KiB blocks the block it shares with copy 0.
        const bool in_group = b * g.block < 2 * kCopy && (b + 1) * g.block > kCopy;
        EXPECT_EQ(after[b] - before[b], in_group ? 1 : 0) << "block " << b;
    }
    const Bytes data = sim.flash().data(0);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(slice(data, k * kCopy, (k + 1) * kCopy), code) << k;
    expect_no_double_program(sim.flash());
}

// Success with nothing done: the operation counter must stand where the write left it, so the
// command may read the copies but not rewrite one as a precaution.
TEST_P(RefreshBoot, CleanCopiesAreLeftAlone) {
    SimFixture sim(GetParam());
    write_file(sim.path("boot.img"), random_bytes(3 + kCopy, 12));
    ASSERT_EQ(sim.tool({"write", "mtd0", "boot.img"}).status, 0);
    const uint64_t ops = sim.flash().operations(0);
    auto r = sim.tool({"refresh", "mtd0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("nothing to refresh"), std::string::npos);
    EXPECT_EQ(sim.flash().operations(0), ops);
}

// A flip on the first page of each copy, pages 0, 64, 128 and 192 with 2048-byte pages, leaves
// none to serve as a source. The command then ends with 1 and leaves the copies as they are, since
// erasing one would put at risk data that can still be read.
TEST_P(RefreshBoot, RefusesWithoutACleanCopy) {
    SimFixture sim(GetParam());
    const auto g = sim.geo();
    write_file(sim.path("boot.img"), random_bytes(3 + kCopy, 13));
    ASSERT_EQ(sim.tool({"write", "mtd0", "boot.img"}).status, 0);
    for (uint32_t k = 0; k < 4; ++k) sim.flash().fault(0, "bitflips", k * kCopy / g.page, 1);
    const uint64_t ops = sim.flash().operations(0);
    auto r = sim.tool({"refresh", "mtd0"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("no clean boot copy to refresh from"), std::string::npos) << r.out;
    EXPECT_EQ(sim.flash().operations(0), ops);
}

// Programming NAND can clear bits without an erase, so one byte of the finished copy can be
// altered in place. This needs the byte there to be something other than 0x00 beforehand, which
// depends on the seed of the image. The altered byte is in the first page of copy 2 and the flips
// are in its second, so looking at the wearing page alone would miss the difference.
TEST_P(RefreshBoot, RefusesAWearingCopyThatHoldsOtherCode) {
    SimFixture sim(GetParam());
    const auto g = sim.geo();
    write_file(sim.path("boot.img"), random_bytes(3 + kCopy, 14));
    ASSERT_EQ(sim.tool({"write", "mtd0", "boot.img"}).status, 0);
    // Copy 2 differs (a bit cleared) and wears.
    sim.flash().program(0, 2 * kCopy + 100, Bytes{0x00});
    sim.flash().fault(0, "bitflips", 2 * kCopy / g.page + 1, 1);
    const uint64_t ops = sim.flash().operations(0);
    auto r = sim.tool({"refresh", "mtd0"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("boot copy 2 at 0x40000 holds other code"), std::string::npos) << r.out;
    EXPECT_EQ(sim.flash().operations(0), ops);
}

INSTANTIATE_TEST_SUITE_P(Geometries, RefreshBoot, ::testing::ValuesIn(kPages),
                         [](const auto& p) { return std::to_string(p.param); });

// --- refresh mtd3 ---------------------------------------------------------

struct EnvCase {
    uint32_t page, threshold, flips;
    bool refresh;
};

class RefreshEnv : public ::testing::TestWithParam<EnvCase> {};

// The flips are set after the environment was written, so they don't disturb the write, and the
// erase counter is read just before the refresh. Both outcomes expect status 0 and the same first
// 2048 bytes afterwards; whether block 0 was erased once more and the message tell them apart.
TEST_P(RefreshEnv, RewritesTheEnvironmentOnlyWhenItWears) {
    const EnvCase& c = GetParam();
    SimFixture sim(c.page);
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n', 'b', '=', '2', '\n'});
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    const Bytes block = slice(sim.flash().data(3), 0, 2048);
    sim.flash().fault(3, "bitflip-threshold", c.threshold);
    sim.flash().fault(3, "bitflips", 0, c.flips);
    const uint32_t erased_before = erases(sim.flash(), 3, 0);
    auto r = sim.tool({"refresh", "mtd3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(erases(sim.flash(), 3, 0) - erased_before, c.refresh ? 1u : 0u);
    EXPECT_EQ(r.out.find("environment refreshed") != std::string::npos, c.refresh) << r.out;
    EXPECT_EQ(slice(sim.flash().data(3), 0, 2048), block);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefreshEnv,
                         ::testing::Values(EnvCase{512, 1, 1, true}, EnvCase{2048, 2, 1, false},
                                           EnvCase{2048, 2, 2, true}, EnvCase{4096, 2, 3, true}),
                         [](const auto& p) {
                             return std::to_string(p.param.page) + "_t" +
                                    std::to_string(p.param.threshold) + "_f" +
                                    std::to_string(p.param.flips);
                         });

// The page also wears, so the refresh has a reason to rewrite it and the CRC is what holds it
// back. Rewriting would give damaged data a fresh block and lose the state the user could still
// examine.
TEST(RefreshEnvCrc, AWrongCrcChangesNothing) {
    SimFixture sim;
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    sim.flash().program(3, 10, Bytes{0x00});  // the data no longer matches its CRC
    sim.flash().fault(3, "bitflips", 0, 1);
    const uint64_t ops = sim.flash().operations(3);
    auto r = sim.tool({"refresh", "mtd3"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Error in ENV"), std::string::npos) << r.out;
    EXPECT_EQ(sim.flash().operations(3), ops);
}

// --- refresh mtdx <file> --------------------------------------------------

class RefreshPlain : public ::testing::TestWithParam<uint32_t> {};

// The image fills five blocks and part of a sixth and ends inside a page. With block 1 bad before
// the write, image blocks 0 to 5 lie in flash blocks 0, 2, 3, 4, 5 and 6. The refresh has to
// follow the same mapping when it looks up the data for flash block 2; taking image block 2 for it
// would fail the comparison of the whole partition.
TEST_P(RefreshPlain, RewritesOnlyTheWearingBlocksFromTheImage) {
    SimFixture sim(GetParam());
    const auto g = sim.geo();
    const Bytes image = random_bytes(5 * g.block + 3 * g.page + 17, 21);
    write_file(sim.path("k.img"), image);
    sim.flash().fault(4, "bad", 1);
    ASSERT_EQ(sim.tool({"write", "mtd4", "k.img"}).status, 0);
    // Image block 1 lies in flash block 2 (block 1 is bad); at and below the threshold.
    sim.flash().fault(4, "bitflip-threshold", 2);
    sim.flash().fault(4, "bitflips", 2 * g.block / g.page + 3, 2);
    sim.flash().fault(4, "bitflips", 4 * g.block / g.page, 1);
    const auto before = sim.flash().erase_counts(4);
    auto r = sim.tool({"refresh", "mtd4", "k.img"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("block " + at(2 * g.block) + " refreshed\n"), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.out, "refreshed"), 1u);
    const auto after = sim.flash().erase_counts(4);
    for (uint32_t b = 0; b < after.size(); ++b)
        EXPECT_EQ(after[b] - before[b], b == 2 ? 1 : 0) << b;
    EXPECT_EQ(sim.flash().data(4), expected_flash(sim.flash().size(4), g, image, {1}));
}

// A wearing block that fails on the way, in its program or in its erase, is
// retired; its image block and every later one move on to the next good block.
TEST_P(RefreshPlain, ABlockFailingOnTheWayIsRetiredAndTheRestMovesOn) {
    struct Failing {
        const char* fault;
        bool on_a_page;  // the fault names a page of block 1, else the block
        const char* line;
    };
    for (const Failing& f : {Failing{"program-fail", true, " failed to program, marked bad"},
                             Failing{"erase-fail", false, " failed to erase, marked bad"}}) {
        SCOPED_TRACE(f.fault);
        // A new simulator for each fault: the first round leaves block 1 marked bad, which would
        // change where the second image is written.
        SimFixture sim(GetParam());
        const auto g = sim.geo();
        const Bytes image = random_bytes(4 * g.block + 100, 22);
        write_file(sim.path("k.img"), image);
        ASSERT_EQ(sim.tool({"write", "mtd4", "k.img"}).status, 0);
        sim.flash().fault(4, "bitflips", 1 * g.block / g.page, 1);
        sim.flash().fault(4, f.fault, f.on_a_page ? 1 * g.block / g.page + 1 : 1);
        auto r = sim.tool({"refresh", "mtd4", "k.img"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("block " + at(g.block) + f.line), std::string::npos) << r.out;
        EXPECT_EQ(sim.flash().marked_blocks(4), std::vector<uint32_t>{1});
        EXPECT_EQ(sim.flash().data(4), expected_flash(sim.flash().size(4), g, image, {1}));
    }
}

// An erased block past the image that reads worn holds nothing: it is erased
// again, and nothing else is touched.
TEST_P(RefreshPlain, AWornErasedBlockPastTheImageIsErasedAgain) {
    SimFixture sim(GetParam());
    const auto g = sim.geo();
    const Bytes image = random_bytes(2 * g.block + 5, 23);
    write_file(sim.path("k.img"), image);
    ASSERT_EQ(sim.tool({"write", "mtd4", "k.img"}).status, 0);
    sim.flash().fault(4, "bitflips", 5 * g.block / g.page + 2, 1);
    const auto before = sim.flash().erase_counts(4);
    auto r = sim.tool({"refresh", "mtd4", "k.img"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("block " + at(5 * g.block) + " refreshed\nRefresh success\n"))
        << r.out;
    const auto after = sim.flash().erase_counts(4);
    for (uint32_t b = 0; b < after.size(); ++b)
        EXPECT_EQ(after[b] - before[b], b == 5 ? 1 : 0) << b;
    EXPECT_EQ(sim.flash().data(4), expected_flash(sim.flash().size(4), g, image, {}));
}

INSTANTIATE_TEST_SUITE_P(Geometries, RefreshPlain, ::testing::ValuesIn(kPages),
                         [](const auto& p) { return std::to_string(p.param); });

// Every refusal: nothing erased or programmed, and its status.
struct Refusal {
    std::vector<std::string> args;
    const char* line;
    int status;
    const char* err = "";  // what standard error must hold
};

class RefreshRefusals : public ::testing::TestWithParam<Refusal> {};

// Every partition named in the rows is given wear first, so a command that got past its check
// would have something to rewrite. The operation counters are taken after all the setup and
// compared for all ten partitions, which also catches a write that lands on the wrong one.
TEST_P(RefreshRefusals, TouchNothing) {
    const Refusal& c = GetParam();
    SimFixture sim;
    const auto g = sim.geo();
    const Bytes image = random_bytes(3 * g.block, 31);
    write_file(sim.path("k.img"), image);
    write_file(sim.path("other.img"), random_bytes(3 * g.block, 32));
    // The same seed as k.img, so the first three blocks are equal and the difference starts with
    // the fourth: 3 * 0x20000 = 0x60000, the address in the expected message.
    write_file(sim.path("long.img"), random_bytes(5 * g.block, 31));
    // Not the image either: nothing of it, and its first two blocks.
    write_file(sim.path("empty.img"), Bytes{});
    // The flash agrees with this file for two blocks and then goes on with data the file lacks, so
    // the difference is expected at 2 * 0x20000 = 0x40000. Accepting a mere prefix would leave the
    // later blocks without a source.
    write_file(sim.path("prefix.img"), slice(image, 0, 2 * g.block));
    // Nothing ever writes to this FIFO. An ordinary blocking open for reading would wait for a
    // writer forever, so the command has to find out what the file is without getting stuck on it.
    ASSERT_EQ(::mkfifo(sim.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(sim.tool({"write", "mtd4", "k.img"}).status, 0);
    sim.flash().fault(4, "bitflips", 1, 1);
    // UBI on mtd6 (its erase-counter header), and on the boot and environment partitions.
    const Bytes ubi{'U', 'B', 'I', '#', 1, 0, 0, 0};
    for (int mtd : {0, 3, 6}) sim.flash().program(mtd, 0, ubi);
    for (int mtd : {0, 3, 6}) sim.flash().fault(mtd, "bitflips", 0, 1);
    // mtd7: UBI behind a bad first block.
    sim.flash().fault(7, "bad", 0);
    // The header is in block 1, the first good one, and the flips are on that block's first page.
    // A check that looked at block 0 alone would not see the header.
    sim.flash().program(7, g.block, ubi);
    sim.flash().fault(7, "bitflips", g.block / g.page, 1);
    std::vector<uint64_t> ops;
    for (int mtd = 0; mtd < 10; ++mtd) ops.push_back(sim.flash().operations(mtd));
    auto r = sim.tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    for (int mtd = 0; mtd < 10; ++mtd) EXPECT_EQ(sim.flash().operations(mtd), ops[mtd]) << mtd;
}

// On Linux /proc/self/status shows up in stat() as a regular file of size 0, much like empty.img,
// yet the two rows expect different refusals, so type and size alone can't decide it. The row with
// "/dev/mtd4" shows that the full path is accepted as a partition name. Tests are named by
// position, so a row put in the middle renumbers the ones after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshRefusals,
    ::testing::Values(
        Refusal{{"refresh", "mtd4"}, "mtd4 has no second copy: refresh mtd4 <image it holds>", 255},
        Refusal{{"refresh", "mtd4", "other.img"},
                "mtd4 does not hold other.img (block 0x0 differs)",
                255},
        Refusal{{"refresh", "mtd4", "long.img"},
                "mtd4 does not hold long.img (block 0x60000 differs)",
                255},
        Refusal{{"refresh", "mtd4", "missing.img"},
                "Wrong file size: -1",
                255,
                "open missing.img failed: No such file or directory\n"},
        Refusal{{"refresh", "mtd4", "empty.img"},
                "mtd4 does not hold empty.img (block 0x0 differs)",
                255},
        Refusal{{"refresh", "mtd4", "prefix.img"},
                "mtd4 does not hold prefix.img (block 0x40000 differs)",
                255},
        Refusal{{"refresh", "mtd7", "k.img"},
                "/dev/mtd7 holds UBI, which scrubs itself: refusing",
                255},
        Refusal{{"refresh", "mtd4", "/dev/null"}, "/dev/null is not a regular file", 255},
        Refusal{{"refresh", "mtd4", "fifo"}, "fifo is not a regular file", 255},
        Refusal{{"refresh", "mtd4", "/proc/self/status"},
                "/proc/self/status is not a regular file",
                255},
        Refusal{{"refresh", "mtd4", "-"}, "- is not a regular file", 255},
        Refusal{{"refresh", "/dev/mtd4", "other.img"}, "mtd4 does not hold other.img", 255},
        Refusal{{"refresh", "mtd6", "k.img"},
                "/dev/mtd6 holds UBI, which scrubs itself: refusing",
                255},
        Refusal{{"refresh", "mtd6"}, "/dev/mtd6 holds UBI", 255},
        Refusal{{"refresh", "mtd0"}, "/dev/mtd0 holds UBI", 255},
        Refusal{{"refresh", "mtd3"}, "/dev/mtd3 holds UBI", 255},
        Refusal{{"refresh", "mtd0", "k.img"}, "Usage options:", 255}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

}  // namespace

namespace {

// The failure paths of each refresh: a bad-block query that fails, a request
// the kernel refuses for another reason than the chip's failure (nothing
// marked), a chip failure (retired). Never "Refresh success" with them.
struct RefreshFailure {
    int mtd;
    const char* kind;
    uint32_t index;  // block or page of the faulted partition
    uint32_t arg;    // errno for the -errno kinds
    int status;
    size_t marked;
};

class RefreshFailures : public ::testing::TestWithParam<RefreshFailure> {};

// All three partitions are written before the fault is set, so it strikes the refresh. Status 1
// stands for a refresh that ran and failed, 255 for one refused before it started, and in that
// case block 0 must have been erased just once. The count of marked blocks separates a failure of
// the chip from an error of the kernel, which says nothing about the block.
TEST_P(RefreshFailures, EndAsFailuresAndMarkOnlyOnTheChipsWord) {
    const RefreshFailure& c = GetParam();
    SimFixture sim;
    const auto g = sim.geo();
    write_file(sim.path("boot.img"), random_bytes(3 + kCopy, 51));
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    write_file(sim.path("k.img"), random_bytes(3 * g.block, 52));
    ASSERT_EQ(sim.tool({"write", "mtd0", "boot.img"}).status, 0);
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    ASSERT_EQ(sim.tool({"write", "mtd4", "k.img"}).status, 0);
    // Block 0 of each wears (boot copy 0, the environment's own page, image
    // block 0).
    for (int mtd : {0, 3, 4}) sim.flash().fault(mtd, "bitflips", mtd == 3 ? 0 : 1, 1);
    sim.flash().fault(c.mtd, c.kind, c.index, c.arg);
    const char* part = c.mtd == 0 ? "mtd0" : c.mtd == 3 ? "mtd3" : "mtd4";
    std::vector<std::string> args{"refresh", part};
    if (c.mtd == 4) args.push_back("k.img");
    auto r = sim.tool(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.find("Refresh success"), std::string::npos) << r.out;
    EXPECT_EQ(sim.flash().marked_blocks(c.mtd).size(), c.marked) << r.out;
    if (c.status == 255) {
        EXPECT_EQ(sim.flash().erase_counts(c.mtd)[0], 1u);  // the write's erase alone
    }
}

// For the erase kinds and the bad-block queries the index is a block, for the program kinds a
// page. With erase-fail on mtd0 the refresh ends with 1 and one block marked, whereas a plain
// partition in the test above moves its image on and succeeds.
INSTANTIATE_TEST_SUITE_P(Paths, RefreshFailures,
                         ::testing::Values(RefreshFailure{0, "badblock-fail", 3, 0, 1, 0},
                                           RefreshFailure{3, "badblock-fail", 2, 0, 1, 0},
                                           // The image can't be shown to be on the flash: refused.
                                           RefreshFailure{4, "badblock-fail", 1, 0, 255, 0},
                                           RefreshFailure{0, "erase-errno", 0, ENOMEM, 1, 0},
                                           RefreshFailure{3, "erase-errno", 0, ENOMEM, 1, 0},
                                           RefreshFailure{4, "erase-errno", 0, ENOMEM, 1, 0},
                                           RefreshFailure{0, "program-errno", 0, EROFS, 1, 0},
                                           RefreshFailure{4, "program-errno", 0, EROFS, 1, 0},
                                           RefreshFailure{0, "erase-fail", 0, 0, 1, 1},
                                           RefreshFailure{4, "badblock-errno", 0, ENOMEM, 255, 0}),
                         [](const auto& p) {
                             // The name is made of partition and kind, for example
                             // "mtd4_badblock_errno". A second row with the same pair and another
                             // index would repeat a name, which GoogleTest does not accept.
                             std::string n =
                                 "mtd" + std::to_string(p.param.mtd) + "_" + p.param.kind;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace

namespace {

// Runs the tool as a child of the flock utility, which holds the lock from before the tool starts
// until it has ended, so no timing is involved. Such locks belong to an open file, not to a
// process family: the tool opens the device itself and meets the lock like a stranger's. "-s"
// takes a shared lock, "-x" an exclusive one.
flashsim::RunResult under_lock(SimFixture& sim, const char* mode, const std::string& lock,
                               const std::vector<std::string>& args) {
    std::vector<std::string> argv{"flock", mode, lock, NANDTOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return flashsim::run(sim.flash().dir(), argv, sim.work());
}

// info shares the device lock with readers; a writer's lock makes that
// partition unavailable (status 1, the others still reported), and info of
// that partition alone refused (255).
TEST(InfoLock, AWritersLockMakesThatPartitionUnavailable) {
    // A busy partition still shows its name but not its size, so the name has to come from
    // somewhere that the lock doesn't guard. The facts of mtd5 show that the report goes on after
    // the busy partition.
    SimFixture sim;
    auto shared = under_lock(sim, "-s", "/dev/mtd4", {"info"});
    EXPECT_EQ(shared.status, 0) << shared.out << shared.err;
    auto held = under_lock(sim, "-x", "/dev/mtd4", {"info"});
    EXPECT_EQ(held.status, 1) << held.out << held.err;
    EXPECT_NE(held.err.find("/dev/mtd4 is busy"), std::string::npos) << held.err;
    EXPECT_EQ(facts(held.out, "mtd4", "unavailable"), std::vector<std::string>{"busy"}) << held.out;
    EXPECT_EQ(facts(held.out, "mtd4", "name"),
              std::vector<std::string>{"NAND simulator partition 4"});
    EXPECT_TRUE(facts(held.out, "mtd4", "size").empty()) << held.out;
    EXPECT_EQ(facts(held.out, "mtd5", "unreadable"), std::vector<std::string>{"0"});
    auto one = under_lock(sim, "-x", "/dev/mtd4", {"info", "mtd4"});
    EXPECT_EQ(one.status, 255) << one.out << one.err;
    EXPECT_EQ(facts(one.out, "mtd4", "unavailable"), std::vector<std::string>{"busy"}) << one.out;
}

// Every refresh writes: a reader's lock refuses it, and refresh mtd3 takes
// libubootenv's lock as write mtd3 does.
TEST(RefreshLock, ReadersAndTheEnvironmentLockRefuseIt) {
    SimFixture sim;
    write_file(sim.path("k.img"), random_bytes(5000, 61));
    // The second argument names the partition, so each command meets a lock on its own device.
    // mtd4 was never given k.img, and "busy" is still the last line: the lock is asked for before
    // the image is compared with the flash.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"refresh", "mtd0"}, {"refresh", "mtd3"}, {"refresh", "mtd4", "k.img"}}) {
        auto r = under_lock(sim, "-s", "/dev/" + args[1], args);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("/dev/" + args[1] + " is busy\n")) << r.out;
    }
    sim.flash().skip_sleeps(true);  // the wait for the holder, skipped
    auto env = under_lock(sim, "-x", "/var/lock/fw_printenv.lock", {"refresh", "mtd3"});
    EXPECT_EQ(env.status, 255) << env.out << env.err;
    EXPECT_TRUE(env.out.ends_with("/var/lock/fw_printenv.lock is busy\n")) << env.out;
    expect_flash_untouched(sim.flash());
}

}  // namespace

#include <signal.h>

namespace {

// SIGTERM while a plain refresh rewrites its blocks: the block in hand is
// finished and read back, then the command stops with status 1; every block
// holds the image, the refreshed ones and the others alike.
TEST(RefreshSignal, StopsBetweenBlocksWithTheImageWhole) {
    SimFixture sim(512);
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const uint32_t ppb = g.block / g.page;
    const Bytes image = random_bytes(100 * g.block, 71);
    write_file(sim.path("img"), image);
    ASSERT_EQ(sim.tool({"write", "mtd6", "img"}).status, 0);
    for (uint32_t b = 5; b < 100; ++b) flash.fault(6, "bitflips", b * ppb, 1);
    const Bytes erased_before = flash.erase_counts(6);
    flashsim::RunResult r;
    {
        LogGate gate(flash);
        Spawned tool(sim, {"refresh", "mtd6", "img"});
        // The space after the address keeps a longer number that begins with the same digits from
        // matching.
        while (gate.next_line().find("MEMERASE 0x" + hex(20 * g.block) + " ") ==
               std::string::npos) {
        }
        ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
        // This thread is about to block in wait(), so the rest of the log has to be read
        // elsewhere. finish() comes after the tool has ended.
        gate.drain_in_background();
        r = tool.wait();
        gate.finish();
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("interrupted\n")) << r.out;
    const size_t refreshed = occurrences(r.out, " refreshed\n");
    EXPECT_GE(refreshed, 16u);
    EXPECT_LT(refreshed, 95u);
    const Bytes erased = flash.erase_counts(6);
    for (uint32_t b = 0; b < erased.size(); ++b) {
        const uint32_t again = erased[b] - erased_before[b];
        EXPECT_EQ(again, b >= 5 && b < 5 + refreshed ? 1u : 0u) << "block " << b;
    }
    EXPECT_EQ(flash.data(6), expected_flash(flash.size(6), g, image, {}));
}

}  // namespace

namespace {

// The image changed in place after the comparison read it, before the
// rewrite reads it again: the wearing block is not erased, nothing of the
// changed bytes reaches the flash, and the refresh ends as a failure.
TEST(RefreshImageChanged, BetweenTheComparisonAndTheRewriteIsAFailure) {
    SimFixture sim(512);
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const Bytes image = random_bytes(200 * g.block, 72);
    write_file(sim.path("img"), image);
    ASSERT_EQ(sim.tool({"write", "mtd6", "img"}).status, 0);
    flash.fault(6, "bitflips", 1, 1);  // image block 0 wears
    const uint64_t ops = flash.operations(6);
    flashsim::RunResult r;
    {
        LogGate gate(flash);
        Spawned tool(sim, {"refresh", "mtd6", "img"});
        // The first MEMREAD is the UBI check's; the second reads the first
        // run of the comparison, whose image blocks were read from the file.
        int reads = 0;
        while (reads < 2) reads += gate.next_line().find("MEMREAD") != std::string::npos ? 1 : 0;
        // The tool is frozen while the file is replaced. If it kept running, it could read the
        // block for the rewrite before the change was there and finish normally, and the test
        // would pass or fail by chance. It goes on at SIGCONT, once the log is being drained.
        ASSERT_EQ(::kill(tool.pid(), SIGSTOP), 0);
        Bytes changed = image;
        // An exclusive or with a value other than zero always changes the byte, whatever the
        // random image holds there.
        changed[100] ^= 0x5A;
        write_file(sim.path("img"), changed);
        gate.drain_in_background();
        ASSERT_EQ(::kill(tool.pid(), SIGCONT), 0);
        r = tool.wait();
        gate.finish();
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("img changed after it was checked\nRefresh failed\n")) << r.out;
    EXPECT_EQ(r.out.find("refreshed"), std::string::npos) << r.out;
    EXPECT_EQ(flash.operations(6), ops);
    EXPECT_EQ(flash.data(6), expected_flash(flash.size(6), g, image, {}));
}

}  // namespace
