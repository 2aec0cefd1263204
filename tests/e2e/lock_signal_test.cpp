// One writer at a time on a device, and commands that stop cleanly on a
// signal or carry on when their console goes away.

#include <signal.h>

#include "support.h"

namespace {

std::string at(uint32_t offset) {
    return "0x" + hex(offset);
}

// Runs nandtool under flock(1), which holds the device's lock (exclusive or
// shared) for as long as the tool runs.
flashsim::RunResult under_lock(SimFixture& sim, const char* mode, const std::string& device,
                               const std::vector<std::string>& args) {
    std::vector<std::string> argv{"flock", mode, device, NANDTOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return checked_run(sim.flash().dir(), argv, sim.work());
}

struct LockCase {
    std::vector<std::string> args;
    bool writes;  // takes the lock exclusively
};

std::vector<LockCase> lock_cases() {
    return {
        {{"write", "mtd4", "img"}, true},
        {{"erase", "mtd4"}, true},
        {{"read", "mtd4", "0", "out.bin"}, false},
    };
}

// Another holder of the lock: a writer is refused by any, a reader only by
// an exclusive one. A refused command stops right after its open: nothing
// is asked of the device, nothing touched, status 255.
TEST(DeviceLock, SecondCommandIsRefusedBeforeAnything) {
    for (const char* mode : {"-x", "-s"}) {
        for (const LockCase& c : lock_cases()) {
            SCOPED_TRACE(std::string(mode) + " " + c.args[0]);
            SimFixture sim;
            auto& flash = sim.flash();
            flash.program(4, 0, random_bytes(flash.size(4), 1));
            write_file(sim.path("img"), random_bytes(5000, 2));
            const FlashSnapshot before = snapshot(flash);
            flash.log(true);
            auto r = under_lock(sim, mode, "/dev/mtd4", c.args);
            const bool refused = c.writes || std::string(mode) == "-x";
            if (!refused) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            EXPECT_TRUE(r.out.ends_with("mtd_open: /dev/mtd4\n/dev/mtd4 is busy\n")) << r.out;
            EXPECT_EQ(r.err, "");
            expect_unchanged_except(flash, before);
            // flock's own open, then the tool's open and close: no request.
            const auto lines = flash.log_lines();
            EXPECT_EQ(lines.size(), 3u);
            EXPECT_EQ(count_lines(lines, "ioctl"), 0u);
            EXPECT_FALSE(file_exists(sim.path("out.bin")));
        }
    }
}

// The special partitions' commands are refused the same way.
TEST(DeviceLock, BootAndEnvironmentCommandsAreRefusedToo) {
    SimFixture sim;
    write_file(sim.path("boot.img"), random_bytes(3 + 0x20000, 3));
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    const std::vector<std::vector<std::string>> commands = {
        {"write", "mtd0", "boot.img"},
        {"read", "mtd0", "0", "region.bin"},
        {"write", "mtd3", "env.txt"},
        {"read", "mtd3", "0", "env.out"},
    };
    for (const auto& args : commands) {
        const std::string device = "/dev/" + args[1];
        auto r = under_lock(sim, "-x", device, args);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("mtd_open: " + device + "\n" + device + " is busy\n")) << r.out;
    }
    expect_flash_untouched(sim.flash());
    EXPECT_FALSE(file_exists(sim.path("region.bin")));
    EXPECT_FALSE(file_exists(sim.path("env.out")));
}

// The lock is the device's own: another partition is free.
TEST(DeviceLock, IsPerDevice) {
    SimFixture sim;
    auto r = under_lock(sim, "-x", "/dev/mtd4", {"erase", "mtd5"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (uint8_t e : sim.flash().erase_counts(5)) EXPECT_EQ(e, 1);
}

// A dump meets a busy partition: it stops there with the partitions before
// it saved.
TEST(DeviceLock, DumpStopsAtABusyPartition) {
    SimFixture sim;
    auto r = under_lock(sim, "-x", "/dev/mtd4", {"dump"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Dumping kernel_0.mem .....\nmtd_open: /dev/mtd4\n/dev/mtd4 is busy\n"),
              std::string::npos)
        << r.out;
    // Busy is not a failure to open.
    EXPECT_EQ(r.out.find("fail to open"), std::string::npos) << r.out;
    EXPECT_TRUE(file_exists(sim.path("uboot_env.mem")));
    EXPECT_FALSE(file_exists(sim.path("kernel_0.mem")));
}

// Two nandtools: the first is held still half-way through its write, the
// second (a write, a read, an erase) is refused, and the first finishes with
// its image whole.
TEST(DeviceLock, SecondNandtoolIsRefusedWhileTheFirstWrites) {
    SimFixture sim(512);
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const Bytes image = random_bytes(64 * g.block, 4);
    write_file(sim.path("img"), image);
    write_file(sim.path("other"), random_bytes(5000, 5));
    LogGate gate(flash);
    Spawned first(sim, {"write", "mtd6", "img"});
    while (gate.next_line().find(" write ") == std::string::npos) {
    }
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    gate.drain_in_background();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"write", "mtd6", "other"},
                                                 {"read", "mtd6", "0", "out.bin"},
                                                 {"erase", "mtd6"}}) {
        auto r = sim.tool(args);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("/dev/mtd6 is busy\n")) << r.out;
    }
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    auto r = first.wait();
    gate.finish();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Update success\n")) << r.out;
    EXPECT_EQ(flash.data(6), expected_flash(flash.size(6), g, image, {}));
    expect_no_double_program(flash);
}

// A signal during a command, sent when the simulator's log shows the
// command at block 2 (the tool can't be more than 4 KiB of log ahead).
struct SignalCase {
    const char* name;
    int signal;
    std::vector<std::string> args;
    const char* trigger;  // the log call whose line at block 2 sends the signal
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class Interrupt : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interrupt, StopsBetweenBlocksWithStatusOne) {
    const SignalCase& c = GetParam();
    SimFixture sim(512);  // 256 blocks in mtd6: far more than the gate's slack
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const uint32_t per_block = g.block / g.page;
    const uint32_t blocks = flash.size(6) / g.block;
    const Bytes image = random_bytes(200 * g.block, 6);
    write_file(sim.path("img"), image);
    if (c.args[0] != "write") flash.program(6, 0, random_bytes(flash.size(6), 7));
    const std::string trigger = std::string(c.trigger) + " " + at(2 * g.block) + " ";

    flashsim::RunResult r;
    std::vector<std::string> lines;
    {
        LogGate gate(flash);
        Spawned tool(sim, c.args);
        while (gate.next_line().find(trigger) == std::string::npos) {
        }
        ASSERT_EQ(::kill(tool.pid(), c.signal), 0);
        gate.drain_in_background();
        r = tool.wait();
        lines = gate.finish();
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("interrupted\n")) << r.out;
    EXPECT_EQ(r.out.find("Update success"), std::string::npos);
    EXPECT_EQ(r.out.find("operation failed"), std::string::npos);
    EXPECT_TRUE(lines.back().ends_with("close -> 0")) << lines.back();

    if (c.args[0] == "erase") {
        const Bytes erases = flash.erase_counts(6);
        uint32_t k = 0;
        while (k < blocks && erases[k] == 1) ++k;
        EXPECT_GE(k, 3u);
        EXPECT_LT(k, blocks);
        for (uint32_t b = k; b < blocks; ++b) ASSERT_EQ(erases[b], 0) << "block " << b;
    } else if (c.args[0] == "read") {
        const Bytes out = read_file(sim.path("out.bin"));
        const size_t block_records = size_t{per_block} * (g.page + g.oob);
        EXPECT_EQ(out.size() % block_records, 0u);
        EXPECT_GE(out.size(), 3 * block_records);
        const Bytes all = expected_records(flash, 6, flash.size(6), {});
        EXPECT_LT(out.size(), all.size());
        EXPECT_EQ(out, slice(all, 0, out.size()));
    } else {
        // Whole blocks from the start, each matching the image and read back
        // after its program; nothing after the last of them.
        const Bytes counts = flash.program_counts(6);
        uint32_t pages = 0;
        while (pages < counts.size() && counts[pages] == 1) ++pages;
        for (uint32_t p = pages; p < counts.size(); ++p) ASSERT_EQ(counts[p], 0) << "page " << p;
        EXPECT_EQ(pages % per_block, 0u);
        EXPECT_GE(pages / per_block, 3u);
        EXPECT_LT(pages / per_block, 200u);
        EXPECT_EQ(slice(flash.data(6), 0, size_t{pages} * g.page),
                  slice(image, 0, size_t{pages} * g.page));
        size_t last_write = 0;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(" write ") != std::string::npos) last_write = i;
        const std::string last_block = at((pages / per_block - 1) * g.block);
        EXPECT_NE(lines[last_write].find(" write " + last_block + " "), std::string::npos)
            << lines[last_write];
        ASSERT_LT(last_write + 1, lines.size());
        EXPECT_NE(lines[last_write + 1].find("MEMREAD " + last_block + " "), std::string::npos)
            << lines[last_write + 1];
        for (size_t i = last_write + 2; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].find("MEMERASE"), std::string::npos) << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    ::testing::Values(
        SignalCase{"write_TERM", SIGTERM, {"write", "mtd6", "img"}, "write"},
        SignalCase{"write_INT", SIGINT, {"write", "mtd6", "img"}, "write"},
        SignalCase{"write_HUP", SIGHUP, {"write", "mtd6", "img"}, "write"},
        SignalCase{"erase_TERM", SIGTERM, {"erase", "mtd6"}, "MEMGETBADBLOCK"},
        SignalCase{"erase_INT", SIGINT, {"erase", "mtd6"}, "MEMGETBADBLOCK"},
        SignalCase{"read_TERM", SIGTERM, {"read", "mtd6", "0", "out.bin"}, "MEMGETBADBLOCK"},
        SignalCase{"read_HUP", SIGHUP, {"read", "mtd6", "0", "out.bin"}, "MEMGETBADBLOCK"}),
    [](const auto& p) { return std::string(p.param.name); });

// The console goes away after the first line, as with `| head -n 1`: the
// write carries on to the end, the lines it can't print are dropped.
TEST(ClosedConsole, WriteCarriesOnToTheEnd) {
    SimFixture sim(512);
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const Bytes image = random_bytes(100 * g.block + 3, 8);
    write_file(sim.path("img"), image);
    flashsim::RunResult r;
    {
        LogGate gate(flash);
        Spawned tool(sim, {"write", "mtd6", "img"});
        EXPECT_EQ(tool.read_line(), "MTD device /dev/mtd6\n");
        tool.close_stdout();
        // Only now can the tool go on past its first 4 KiB of log, so its
        // last lines find the console closed.
        gate.drain_in_background();
        r = tool.wait();
        gate.finish();
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(flash.data(6), expected_flash(flash.size(6), g, image, {}));
    // A rerun's console shows the same image verified.
    write_file(sim.path("img2"), image);
    auto again = sim.tool({"write", "mtd6", "img2"});
    EXPECT_TRUE(again.out.ends_with("Update success\n"));
}

// The console is gone before the tool starts: the first line already fails,
// and the write must run all the same. Disabled until SIGPIPE is ignored
// before the tool's first console line: today that line kills it (141).
TEST(ClosedConsole, FromTheStartTheWriteStillRuns) {
    SimFixture sim;
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const Bytes image = random_bytes(3 * g.block, 9);
    write_file(sim.path("img"), image);
    Spawned tool(sim, {"write", "mtd6", "img"}, true);
    auto r = tool.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(flash.data(6), expected_flash(flash.size(6), g, image, {}));
}

}  // namespace
