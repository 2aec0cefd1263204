// metrics: the health scan as Prometheus' text exposition format. Every
// output is parsed back by a strict reader of the format (and by promtool
// where the host has it); the samples must tell what the flash holds, and a
// fact that was not measured has no sample.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <tuple>

#include "support.h"
#include "support/exposition_parser.h"

namespace {

// Runs metrics on a simulated flash with planted faults and checks the samples it prints. Most of
// the work is in a table of cases: each prepares the flash, names the expected exit status and
// checks the parsed result, and one parameterised test takes them through the tool, the strict
// parser and promtool. Throughout, a sample that is absent differs from one that is 0, so looking
// up a value can come back empty. The remaining tests cover what a table can't: a lock held by
// another process, a failed write, contrib's scripts and a signal part-way. This list holds the
// families that must be declared in every exposition, even when a fault leaves one without samples
// for a device.
const char* const kFamilies[] = {
    "nand_size_bytes",
    "nand_erase_block_bytes",
    "nand_page_bytes",
    "nand_oob_bytes",
    "nand_bad_blocks",
    "nand_ecc_strength_bits",
    "nand_ecc_step_bytes",
    "nand_bitflip_threshold",
    "nand_ecc_corrected_total",
    "nand_ecc_failed_total",
    "nand_blocks_to_refresh",
    "nand_max_bitflips",
    "nand_uncorrectable_pages",
    "nand_unreadable_pages",
    "nand_scan_ok",
    "nand_scan_duration_seconds",
};

std::string device(int n) {
    return "mtd" + std::to_string(n);
}

// The exposition parsed, with every complaint of the reader as a failure:
// each sample labelled with its device and the kernel's partition name.
exposition::Parsed parsed(const std::string& text) {
    exposition::Parsed p = exposition::parse(text);
    for (const auto& e : p.errors) ADD_FAILURE() << e << "\n" << text;
    for (const char* f : kFamilies) {
        EXPECT_TRUE(p.families.count(f)) << f;
        // EXPECT carries on after a missing family, and at() would throw on it.
        if (p.families.count(f)) {
            // By Prometheus' convention a name ending in _total is a counter; the rest here are
            // gauges.
            EXPECT_EQ(p.families.at(f).type,
                      std::string(f).ends_with("_total") ? "counter" : "gauge")
                << f;
        }
    }
    for (const auto& s : p.samples) {
        // Exactly two labels, and the next check finds both names, so no third can slip in.
        EXPECT_EQ(s.labels.size(), 2u) << s.name;
        EXPECT_TRUE(s.labels.count("device") && s.labels.count("name")) << s.name;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_TRUE(s.name.rfind("nand_", 0) == 0) << s.name;
    }
    return p;
}

// promtool's lint where the host has it (Debian's prometheus package).
void promtool_agrees(const SimFixture& sim, const std::string& text) {
    const char* env = std::getenv("PROMTOOL");
    // A PROMTOOL that is set but empty counts as not set.
    const std::string tool = env && *env ? env : "promtool";
    // Without promtool this returns quietly and the caller's test goes on; MetricsPromtool is
    // where the gap shows, as a skipped test.
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) return;
    const std::string file = sim.path("metrics.prom");
    write_file(file, Bytes(text.begin(), text.end()));
    const std::string log = sim.path("promtool.log");
    // Both of promtool's streams go to the log. system() returns a wait status, not an exit code,
    // so it has to be taken apart with WIFEXITED and WEXITSTATUS.
    const int rc = std::system((tool + " check metrics < " + file + " > " + log + " 2>&1").c_str());
    const Bytes bytes = read_file(log);
    const std::string said(bytes.begin(), bytes.end());
    // Status 1 is a text promtool can't parse; 3 lint remarks. The one remark
    // allowed: the ECC's strength is counted in bits (per step), which the
    // lint would have in bytes.
    const std::string allowed =
        "nand_ecc_strength_bits use base unit \"bytes\" instead of \"bits\"\n";
    ASSERT_TRUE(WIFEXITED(rc)) << said;
    if (WEXITSTATUS(rc) == 3) {
        // The whole log must equal the one allowed remark, so a second remark beside it fails the
        // test.
        EXPECT_EQ(said, allowed) << text;
    } else {
        EXPECT_EQ(WEXITSTATUS(rc), 0) << said << text;
    }
}

// Makes the missing tool visible in the test report, where promtool_agrees only returns.
TEST(MetricsPromtool, IsOnThisHost) {
    const char* env = std::getenv("PROMTOOL");
    const std::string tool = env && *env ? env : "promtool";
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus): the exposition is "
                        "checked by the test's reader alone";
    }
}

// One row of the table: setup runs before the tool; check gets the parsed output and the same
// flash, so it can compare the samples with the simulator's own state.
struct MetricsCase {
    const char* name;
    std::function<void(SimFixture&)> setup;
    int status;
    std::function<void(const exposition::Parsed&, SimFixture&)> check;
    // Last, with a default, so that only the cases that name a partition need to give it.
    std::vector<std::string> args = {"metrics"};
};

void PrintTo(const MetricsCase& c, std::ostream* os) {
    *os << c.name;
}

class Metrics : public ::testing::TestWithParam<MetricsCase> {};

TEST_P(Metrics, ParseBackAndTellTheFlash) {
    const MetricsCase& c = GetParam();
    SimFixture sim;
    c.setup(sim);
    auto r = sim.tool(c.args);
    // Not an ASSERT: with a wrong status the exposition is still parsed and checked.
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto p = parsed(r.out);
    c.check(p, sim);
    promtool_agrees(sim, r.out);
}

// The partitions not named by a case read clean, whole.
void others_clean(const exposition::Parsed& p, std::initializer_list<int> except) {
    for (int n = 0; n < 10; ++n) {
        if (std::find(except.begin(), except.end(), n) != except.end()) continue;
        // An absent sample doesn't equal 0 or 1, so this also demands that the three samples
        // exist. Bad blocks aren't looked at, which lets the bad_block case call this without
        // exceptions.
        EXPECT_EQ(p.value("nand_scan_ok", device(n)), 1.0) << n;
        EXPECT_EQ(p.value("nand_blocks_to_refresh", device(n)), 0.0) << n;
        EXPECT_EQ(p.value("nand_uncorrectable_pages", device(n)), 0.0) << n;
    }
}

const MetricsCase kCases[] = {
    {"clean",
     [](SimFixture& sim) { sim.flash().program(4, 0, random_bytes(sim.flash().size(4), 1)); }, 0,
     [](const exposition::Parsed& p, SimFixture& sim) {
         const auto sizes = flashsim::default_layout();
         for (int n = 0; n < 10; ++n) {
             // A clean flash leaves nothing unmeasured: 16 families for 10 devices, 160 samples.
             for (const char* f : kFamilies) EXPECT_TRUE(p.value(f, device(n))) << f << " " << n;
             EXPECT_EQ(p.value("nand_size_bytes", device(n)), sizes[n]);
         }
         EXPECT_EQ(p.value("nand_erase_block_bytes", "mtd4"), sim.geo().block);
         EXPECT_EQ(p.value("nand_page_bytes", "mtd4"), sim.geo().page);
         EXPECT_EQ(p.value("nand_oob_bytes", "mtd4"), 64.0);
         EXPECT_EQ(p.value("nand_ecc_strength_bits", "mtd4"), 1.0);
         EXPECT_EQ(p.value("nand_ecc_step_bytes", "mtd4"), 256.0);
         EXPECT_EQ(p.value("nand_bitflip_threshold", "mtd4"), 1.0);
         EXPECT_EQ(p.value("nand_max_bitflips", "mtd4"), 0.0);
         EXPECT_EQ(p.value("nand_bad_blocks", "mtd4"), 0.0);
         // The time differs from run to run, so only its sign can be checked.
         EXPECT_GE(*p.value("nand_scan_duration_seconds", "mtd4"), 0.0);
         for (const auto& s : p.samples)
             if (s.labels.at("device") == "mtd7") {
                 EXPECT_EQ(s.labels.at("name"), "NAND simulator partition 7");
             }
         others_clean(p, {});
     }},
    {"worn_block",
     [](SimFixture& sim) {
         const auto g = sim.geo();
         sim.flash().program(4, 0, random_bytes(sim.flash().size(4), 2));
         sim.flash().fault(4, "bitflip-threshold", 2);
         // With 64 pages to a block this is page 131, in block 2. Its 3 flips reach the threshold
         // of 2, while the single flip on page 320, in block 5, doesn't, so one block is to be
         // refreshed.
         sim.flash().fault(4, "bitflips", 2 * g.block / g.page + 3, 3);
         sim.flash().fault(4, "bitflips", 5 * g.block / g.page, 1);  // below the threshold
     },
     1,
     [](const exposition::Parsed& p, SimFixture&) {
         EXPECT_EQ(p.value("nand_blocks_to_refresh", "mtd4"), 1.0);
         EXPECT_EQ(p.value("nand_max_bitflips", "mtd4"), 3.0);
         EXPECT_EQ(p.value("nand_bitflip_threshold", "mtd4"), 2.0);
         // The counter after the scan counts the scan's own corrections.
         EXPECT_GE(*p.value("nand_ecc_corrected_total", "mtd4"), 4.0);
         // The scan is ok although the status is 1: the sample says the partition was read
         // through, the status that something in it needs attention.
         EXPECT_EQ(p.value("nand_scan_ok", "mtd4"), 1.0);
         others_clean(p, {4});
     }},
    {"uncorrectable_page",
     [](SimFixture& sim) {
         sim.flash().program(5, 0, random_bytes(sim.flash().size(5), 3));
         // Two kinds of loss on two pages, 70 in block 1 and 200 in block 3; each must be counted
         // once, under its own family.
         sim.flash().fault(5, "readback-ebadmsg", 70);
         sim.flash().fault(5, "read-fail", 200);
     },
     1,
     [](const exposition::Parsed& p, SimFixture& sim) {
         EXPECT_EQ(p.value("nand_uncorrectable_pages", "mtd5"), 1.0);
         EXPECT_EQ(p.value("nand_unreadable_pages", "mtd5"), 1.0);
         // Counters read after the scan agree with it.
         EXPECT_GE(*p.value("nand_ecc_failed_total", "mtd5"), 1.0);
         // The counts can be equal because the test doesn't read the partition between the tool's
         // run and this check.
         EXPECT_EQ(p.value("nand_ecc_failed_total", "mtd5"), sim.flash().ecc_stats(5).failed);
         EXPECT_EQ(p.value("nand_scan_ok", "mtd5"), 1.0);  // read whole, pages lost
         others_clean(p, {5});
     }},
    {"bad_block",
     [](SimFixture& sim) {
         sim.flash().fault(6, "bad", 3);
         sim.flash().fault(6, "bad", 9);
     },
     0,
     [](const exposition::Parsed& p, SimFixture&) {
         // Bad blocks alone are no finding: the status is 0, and mtd6 has to pass others_clean
         // like the rest.
         EXPECT_EQ(p.value("nand_bad_blocks", "mtd6"), 2.0);
         others_clean(p, {});
     }},
    {"all_blocks_bad",
     [](SimFixture& sim) {
         // Each block of the partition, four in this geometry, so the scan has none left to read.
         for (uint32_t b = 0; b < sim.flash().size(2) / sim.geo().block; ++b)
             sim.flash().fault(2, "bad", b);
     },
     1,
     [](const exposition::Parsed& p, SimFixture&) {
         EXPECT_EQ(p.value("nand_bad_blocks", "mtd2"), 4.0);
         EXPECT_EQ(p.value("nand_scan_ok", "mtd2"), 0.0);
         // Nothing was read: no made-up zeros.
         for (const char* f : {"nand_blocks_to_refresh", "nand_max_bitflips",
                               "nand_uncorrectable_pages", "nand_unreadable_pages"})
             EXPECT_FALSE(p.value(f, "mtd2")) << f;
         others_clean(p, {2});
     }},
    {"failed_query", [](SimFixture& sim) { sim.flash().fault(5, "badblock-fail", 2); }, 1,
     [](const exposition::Parsed& p, SimFixture&) {
         // Block 2 may be good or bad, so a count of bad blocks would be a guess and there is no
         // sample.
         EXPECT_FALSE(p.value("nand_bad_blocks", "mtd5"));
         EXPECT_EQ(p.value("nand_scan_ok", "mtd5"), 0.0);
         // The blocks that did answer were read, so their findings are given even though the scan
         // as a whole isn't ok.
         EXPECT_EQ(p.value("nand_uncorrectable_pages", "mtd5"), 0.0);  // of the blocks read
         others_clean(p, {5});
     }},
    {"every_query_failed",
     [](SimFixture& sim) { sim.flash().fault(5, "badblock-fail", flashsim::all_blocks); }, 1,
     [](const exposition::Parsed& p, SimFixture&) {
         EXPECT_EQ(p.value("nand_scan_ok", "mtd5"), 0.0);
         for (const char* f : {"nand_bad_blocks", "nand_blocks_to_refresh", "nand_max_bitflips",
                               "nand_uncorrectable_pages", "nand_unreadable_pages"})
             EXPECT_FALSE(p.value(f, "mtd5")) << f;
         // The geometry doesn't depend on the bad-block queries, so the size is still known: 2
         // MiB.
         EXPECT_EQ(p.value("nand_size_bytes", "mtd5"), 2097152.0);
         others_clean(p, {5});
     }},
    // The kernel's counters can't be had: with MEMREAD only they are absent;
    // without it the scan's own ECC findings are unknown too, so no count.
    {"ecc_counters_fail", [](SimFixture& sim) { sim.flash().fault(5, "eccstats-fail"); }, 0,
     [](const exposition::Parsed& p, SimFixture&) {
         EXPECT_FALSE(p.value("nand_ecc_corrected_total", "mtd5"));
         EXPECT_FALSE(p.value("nand_ecc_failed_total", "mtd5"));
         // mtd5 isn't excepted: with MEMREAD its scan must still be ok and its findings measured.
         others_clean(p, {});
     }},
    {"ecc_counters_fail_without_memread",
     [](SimFixture& sim) {
         sim.flash().program(5, 0, random_bytes(sim.flash().size(5), 3));
         sim.flash().fault(5, "eccstats-fail");
         sim.flash().fault(5, "memread-unknown");
         // A page really is lost here, so a count of 0 would be false and not merely unfounded.
         sim.flash().fault(5, "ecc-fail", 70);
     },
     1,
     [](const exposition::Parsed& p, SimFixture&) {
         EXPECT_EQ(p.value("nand_scan_ok", "mtd5"), 0.0);
         for (const char* f :
              {"nand_blocks_to_refresh", "nand_max_bitflips", "nand_uncorrectable_pages",
               "nand_unreadable_pages", "nand_ecc_failed_total"})
             EXPECT_FALSE(p.value(f, "mtd5")) << f;
         // The bad-block queries have nothing to do with the ECC counters, so this count is still
         // a measured 0.
         EXPECT_EQ(p.value("nand_bad_blocks", "mtd5"), 0.0);
         others_clean(p, {5});
     }},
    {"missing_device", [](SimFixture& sim) { sim.flash().fault(8, "missing"); }, 1,
     [](const exposition::Parsed& p, SimFixture&) {
         EXPECT_EQ(p.value("nand_scan_ok", "mtd8"), 0.0);
         for (const char* f : kFamilies)
             if (std::string(f) != "nand_scan_ok") {
                 // Only nand_scan_ok is left for this device, and parsed still demands both labels
                 // on it.
                 EXPECT_FALSE(p.value(f, "mtd8")) << f;
             }
         others_clean(p, {8});
     }},
    {"unopened_geometry", [](SimFixture& sim) { sim.flash().fault(9, "getinfo-fail"); }, 1,
     [](const exposition::Parsed& p, SimFixture&) {
         EXPECT_EQ(p.value("nand_scan_ok", "mtd9"), 0.0);
         // No geometry could be had, so the device must have no size sample at all, rather than
         // one of 0.
         EXPECT_EQ(p.devices("nand_size_bytes").count("mtd9"), 0u);
         others_clean(p, {9});
     }},
    {"one_partition",
     [](SimFixture& sim) { sim.flash().fault(4, "bitflips", 1, 1); },
     1,
     [](const exposition::Parsed& p, SimFixture&) {
         // The whole set is compared, so a sample for a partition that wasn't named would fail.
         EXPECT_EQ(p.devices("nand_scan_ok"), std::set<std::string>{"mtd4"});
         // One flip is enough, as mtd4's default threshold is 1 (see the clean case).
         EXPECT_EQ(p.value("nand_blocks_to_refresh", "mtd4"), 1.0);
     },
     {"metrics", "mtd4"}},
    {"one_clean_partition",
     [](SimFixture&) {},
     0,
     [](const exposition::Parsed& p, SimFixture&) {
         // Named by its path, the device is still labelled mtd9.
         EXPECT_EQ(p.devices("nand_scan_ok"), std::set<std::string>{"mtd9"});
     },
     {"metrics", "/dev/mtd9"}},
};

// The case names double as test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Metrics, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return p.param.name; });

// A writer's lock on one partition (an update in progress): that partition is
// there as not scanned, with its labels, and the other nine are complete.
TEST(MetricsBusy, APartitionHeldByAWriterIsNotScannedAndTheOthersAre) {
    SimFixture sim;
    // flock holds its lock on the node while it runs the tool. The exclusive lock stands for a
    // writer; the shared one, as another reader would hold, must not hinder the scan.
    for (const char* mode : {"-x", "-s"}) {
        auto r = checked_run(sim.flash().dir(),
                             {"flock", mode, "/dev/mtd5", NANDTOOL_PATH, "metrics"}, sim.work());
        const auto p = parsed(r.out);
        const bool held = std::string(mode) == "-x";
        EXPECT_EQ(r.status, held ? 1 : 0) << r.out << r.err;
        EXPECT_EQ(p.value("nand_scan_ok", "mtd5"), held ? 0.0 : 1.0);
        EXPECT_EQ(p.devices("nand_size_bytes").count("mtd5"), held ? 0u : 1u);
        for (const auto& s : p.samples)
            if (s.labels.at("device") == "mtd5") {
                // Checked in both rounds: the name has to be right even for the partition that was
                // not scanned.
                EXPECT_EQ(s.labels.at("name"), "NAND simulator partition 5");
            }
        others_clean(p, {5});
        if (held) {
            EXPECT_NE(r.err.find("/dev/mtd5 is busy"), std::string::npos) << r.err;
            promtool_agrees(sim, r.out);
        }
    }
}

// The exposition is the only thing on standard output, and it is written
// whole or not at all: a standard output that takes nothing gives 255.
TEST(MetricsOutput, NothingButTheExpositionAndAFailedWriteIsNotASuccess) {
    SimFixture sim;
    // A missing partition makes the tool report something, which shows that the report goes to
    // standard error and leaves the exposition alone.
    sim.flash().fault(7, "missing");
    auto r = sim.tool({"metrics"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("MTD device"), std::string::npos);
    EXPECT_NE(r.err.find("fail to open /dev/mtd7"), std::string::npos) << r.err;
    // Writes to /dev/full fail with ENOSPC. The shell is there for the redirection.
    auto full =
        checked_run(sim.flash().dir(),
                    {"sh", "-c", std::string(NANDTOOL_PATH) + " metrics > /dev/full"}, sim.work());
    // Not 1, which stands for a complete exposition with findings.
    EXPECT_EQ(full.status, 255) << full.err;
    EXPECT_NE(full.err.find("standard output: No space left on device"), std::string::npos)
        << full.err;
}

// contrib's collectors run on the simulated flash. The textfile script
// publishes whole files only: on status 0 and 1 the new one, on anything
// else (or an empty output) the old one stays, and no temporary is left.
TEST(MetricsContrib, TheTextfileScriptRenamesWholeFilesIntoPlace) {
    SimFixture sim;
    // The flip makes the tool end with status 1, so the first run below shows that the script
    // publishes on 1 and itself ends with 0.
    sim.flash().fault(4, "bitflips", 1, 1);
    const std::string dir = sim.path("textfile");
    const std::string script = std::string(CONTRIB_DIR) + "/prometheus/nandtool-metrics";
    auto with = [&](const std::string& tool) {
        return checked_run(
            sim.flash().dir(),
            {"sh", "-c", "NANDTOOL_TEXTFILE_DIR=" + dir + " NANDTOOL=" + tool + " sh " + script},
            sim.work());
    };
    auto r = with(NANDTOOL_PATH);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Bytes file = read_file(dir + "/nandtool.prom");
    const auto p = parsed(std::string(file.begin(), file.end()));
    EXPECT_EQ(p.value("nand_blocks_to_refresh", "mtd4"), 1.0);
    // Stand-ins for the tool, each ending one way; the script says which.
    for (const auto& [tool, body, said] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"refused", "exit 255", "ended with status 255"},
             {"silent", "exit 1", "wrote nothing"},
             {"partial", "echo '# HELP nand_x'; exit 255", "ended with status 255"},
             {"killed", "echo '# HELP nand_x'; kill -9 $$", "ended with status 137"}}) {
        // "silent" has a status that would be published but no output; "partial" and "killed" have
        // output but a status that forbids it. The shell reports death by signal 9 as 128 + 9 =
        // 137.
        const std::string text = "#!/bin/sh\n" + body + "\n";
        write_file(sim.path(tool), Bytes(text.begin(), text.end()));
        ASSERT_EQ(::chmod(sim.path(tool).c_str(), 0755), 0);
        auto failed = with(sim.path(tool));
        EXPECT_EQ(failed.status, 1) << tool << failed.err;
        EXPECT_NE(failed.err.find(said), std::string::npos) << tool << failed.err;
        EXPECT_EQ(read_file(dir + "/nandtool.prom"), file) << tool;
    }
    // -A lists hidden names too, so a temporary file starting with a dot would show.
    auto listing = checked_run(sim.flash().dir(), {"ls", "-A", dir}, sim.work());
    EXPECT_EQ(listing.out, "nandtool.prom\n");
}

// The Mender inventory script tells the same facts as the exposition, one
// key=value a line.
TEST(MetricsContrib, TheMenderInventoryTellsTheSameFacts) {
    SimFixture sim;
    const std::string script = std::string(CONTRIB_DIR) + "/mender/mender-inventory-nand";
    auto inventory = [&] {
        return checked_run(sim.flash().dir(),
                           {"sh", "-c", std::string("NANDTOOL=") + NANDTOOL_PATH + " sh " + script},
                           sim.work());
    };
    auto clean = inventory();
    EXPECT_EQ(clean.status, 0);
    // The whole text is compared, which fixes the keys and their order.
    EXPECT_EQ(clean.out,
              "nand_status=ok\nnand_blocks_to_refresh=0\nnand_uncorrectable_pages=0\n"
              "nand_unreadable_pages=0\nnand_bad_blocks=0\nnand_max_bitflips=0\n");
    const auto g = sim.geo();
    sim.flash().fault(4, "bitflip-threshold", 2);
    sim.flash().fault(4, "bitflips", 2 * g.block / g.page, 2);
    sim.flash().fault(6, "bitflips", 1, 1);  // at mtd6's default threshold, 1
    sim.flash().fault(5, "ecc-fail", 3);
    sim.flash().fault(6, "bad", 2);
    sim.flash().fault(8, "missing");
    sim.flash().fault(9, "badblock-fail", 1);
    auto r = inventory();
    EXPECT_EQ(r.status, 0);
    // Blocks to refresh are summed: block 2 of mtd4 (2 flips, threshold 2) and block 0 of mtd6 (1
    // flip, threshold 1) make 2. The maximum is the highest of them, 2, not the sum 3. The missing
    // mtd8 and mtd9 with its failed query are named as unscanned, one line each.
    EXPECT_EQ(r.out,
              "nand_status=attention\nnand_blocks_to_refresh=2\nnand_uncorrectable_pages=1\n"
              "nand_unreadable_pages=0\nnand_bad_blocks=1\nnand_max_bitflips=2\n"
              "nand_unscanned=mtd8\nnand_unscanned=mtd9\n");
    // No exposition at all.
    auto none =
        checked_run(sim.flash().dir(), {"sh", "-c", "NANDTOOL=false sh " + script}, sim.work());
    // The command false prints nothing and fails, so the script has no facts and gives no counts,
    // not even zeros.
    EXPECT_EQ(none.out, "nand_status=unknown\n");
}

// A stop asked for part-way: no exposition at all (a collector must not
// publish nine partitions as the whole flash), status 255.
TEST(MetricsSignal, AStopPartWayWritesNothing) {
    SimFixture sim;
    flashsim::RunResult r;
    {
        LogGate gate(sim.flash());
        Spawned tool(sim, {"metrics"});
        // Follows the flash's log up to the first MEMREAD on mtd5, so the stop arrives in the
        // middle of the scan and not before or after it.
        while (gate.next_line().find("mtd5 ioctl MEMREAD ") == std::string::npos) {
        }
        ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
        // Has to come before wait, which blocks until the tool has ended: the log is still to be
        // read while the tool winds down.
        gate.drain_in_background();
        r = tool.wait();
        gate.finish();
    }
    EXPECT_EQ(r.status, 255) << r.err;
    // Some partitions had been dealt with by then, so the output must be held back until the scan
    // is complete.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
}

}  // namespace
