// libubootenv's lock on every command that reads or changes mtd3, and the
// board's own description of its environment (/etc/fw_env.config). In the
// simulator both paths are files of the flash directory: the test holds the
// lock itself, as a fw_setenv would, and writes the board's configuration.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support.h"

namespace {

constexpr const char* kBusy = "/var/lock/fw_printenv.lock is busy\n";
constexpr const char* kOtherLayout =
    "/etc/fw_env.config describes another environment layout for mtd3\n";

// libubootenv's lock file as the simulator places it.
std::string lock_path(SimFixture& sim) {
    return sim.flash().dir() + "/fw_printenv.lock";
}
std::string config_path(SimFixture& sim) {
    return sim.flash().dir() + "/fw_env.config";
}

// Holds an flock on `path` for as long as it lives, as another process
// (fw_setenv) would: this test's process is that other process.
class Holder {
   public:
    Holder(const std::string& path, int how)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(::flock(fd_, how | LOCK_NB), 0) << path;
    }
    ~Holder() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

   private:
    int fd_;
};

// A flash whose mtd3 holds an environment, with a dump of the whole flash and
// the environment's text in the working directory.
struct Board {
    SimFixture sim;
    Board() {
        write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n', 'b', '=', '2', '\n'});
        EXPECT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
        EXPECT_EQ(sim.tool({"dump"}).status, 0);
    }
};

struct LockedCommand {
    std::vector<std::string> args;
    int refused_status;        // while the lock stays held
    std::string refused_tail;  // the end of standard output then
    bool busy_on_stderr;       // info keeps standard output for facts
};

std::vector<LockedCommand> locked_commands() {
    return {
        {{"erase", "mtd3"}, 255, kBusy, false},
        {{"write", "mtd3", "env.txt"}, 255, kBusy, false},
        {{"restore", "mtd3", "uboot_env.mem"}, 255, kBusy, false},
        {{"restore"}, 255, kBusy, false},
        {{"refresh", "mtd3"}, 255, kBusy, false},
        {{"read", "mtd3", "0", "out.txt"}, 255, kBusy, false},
        {{"verify", "mtd3", "env.txt"}, 255, kBusy, false},
        // The other partitions are still dumped and verified; mtd3 failed.
        {{"dump"}, 1, "", false},
        {{"verify"}, 1, "Verify failed\n", false},
        // info tells of a busy mtd3 as of any busy partition: refused for
        // that partition alone, a fact among the others' for all of them.
        {{"info", "mtd3"}, 255, "mtd3 unavailable busy\n", true},
        {{"info"}, 1, "", true},
    };
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Held for the whole wait, exclusively or shared (libubootenv's lock is
// taken exclusively, so a reader's shared lock makes the command wait too):
// refused with the flash as it was. The simulator skips the wait's sleeps.
TEST(EnvLockHeld, EveryCommandOnMtd3IsRefusedAfterTheWait) {
    for (const int how : {LOCK_EX, LOCK_SH}) {
        for (const LockedCommand& c : locked_commands()) {
            SCOPED_TRACE(joined(c.args) + (how == LOCK_EX ? " (exclusive)" : " (shared)"));
            Board b;
            auto& flash = b.sim.flash();
            if (c.args[0] == "dump") ::unlink(b.sim.path("MANIFEST").c_str());
            const FlashSnapshot before = snapshot(flash);
            flash.skip_sleeps(true);
            Holder held(lock_path(b.sim), how);
            auto r = b.sim.tool(c.args);
            EXPECT_EQ(r.status, c.refused_status) << r.out << r.err;
            EXPECT_TRUE(r.out.ends_with(c.refused_tail)) << r.out;
            EXPECT_EQ(occurrences(c.busy_on_stderr ? r.err : r.out, kBusy), 1u) << r.out << r.err;
            expect_unchanged_except(flash, before);
            EXPECT_FALSE(file_exists(b.sim.path("out.txt")));
            if (c.args[0] == "dump") {
                EXPECT_NE(r.out.find(std::string("Dumping uboot_env.mem .....\n") + kBusy +
                                     "Dumping boot partition failed.\nDumping kernel_0.mem"),
                          std::string::npos)
                    << r.out;
                // What was dumped is described, the environment not.
                const Bytes manifest = read_file(b.sim.path("MANIFEST"));
                const std::string text(manifest.begin(), manifest.end());
                EXPECT_EQ(text.find("uboot_env.mem"), std::string::npos) << text;
                EXPECT_NE(text.find("app_1.mem"), std::string::npos) << text;
            }
            if (c.args[0] == "info") {
                EXPECT_EQ(r.out.find("mtd3 unreadable"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("mtd3 unavailable busy\n"), std::string::npos) << r.out;
            }
        }
    }
}

// Released during the wait: the command goes on when the holder lets go,
// and not before.
TEST(EnvLockHeld, ReleasedDuringTheWaitTheCommandGoesOn) {
    for (const LockedCommand& c : locked_commands()) {
        SCOPED_TRACE(joined(c.args));
        Board b;
        auto& flash = b.sim.flash();
        const FlashSnapshot before = snapshot(flash);
        Holder held(lock_path(b.sim), LOCK_EX);
        Spawned tool(b.sim, c.args);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(running(tool.pid()));
        EXPECT_EQ(snapshot(flash), before);
        held.release();
        auto r = tool.wait();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("is busy"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("is busy"), std::string::npos) << r.err;
    }
    // What the commands did is what they do without a holder.
    Board b;
    Holder held(lock_path(b.sim), LOCK_EX);
    Spawned tool(b.sim, {"read", "mtd3", "0", "out.txt"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.release();
    EXPECT_EQ(tool.wait().status, 0);
    EXPECT_EQ(read_file(b.sim.path("out.txt")), read_file(b.sim.path("env.txt")));
}

// The wait lasts its ten seconds, not a moment less, then gives up.
TEST(EnvLockHeld, TheWaitLastsTenSeconds) {
    Board b;
    Holder held(lock_path(b.sim), LOCK_EX);
    const auto start = std::chrono::steady_clock::now();
    auto r = b.sim.tool({"read", "mtd3", "0", "out.txt"});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_GE(seconds, 10.0);
    EXPECT_LT(seconds, 20.0);
}

// A stop asked for during the wait ends the command there, as a signal ends
// it elsewhere: "interrupted", status 1, nothing touched.
TEST(EnvLockHeld, ASignalDuringTheWaitEndsTheCommand) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"write", "mtd3", "env.txt"},
          {"erase", "mtd3"},
          {"restore"},
          {"dump"}}) {
        SCOPED_TRACE(joined(args));
        Board b;
        auto& flash = b.sim.flash();
        const FlashSnapshot before = snapshot(flash);
        Holder held(lock_path(b.sim), LOCK_EX);
        Spawned tool(b.sim, args);
        // Its first line comes after its signal handlers are in place.
        EXPECT_FALSE(tool.read_line().empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(tool.pid(), SIGTERM);
        auto r = tool.wait();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("interrupted\n")) << r.out;
        EXPECT_EQ(r.out.find("is busy"), std::string::npos) << r.out;
        expect_unchanged_except(flash, before);
    }
}

// A link at the lock path: libubootenv follows it and locks its target, so
// the target is what is waited for; a target that can't be locked (none, a
// FIFO, a directory) counts as held. Never does the command go on unlocked
// while the path exists, and the target is neither created nor emptied.
TEST(EnvLockLink, TheLinksTargetIsLocked) {
    Board b;
    auto& flash = b.sim.flash();
    const std::string target = b.sim.path("target.lock");
    write_file(target, Bytes{'k', 'e', 'e', 'p'});
    ::unlink(lock_path(b.sim).c_str());
    ASSERT_EQ(::symlink(target.c_str(), lock_path(b.sim).c_str()), 0);
    flash.skip_sleeps(true);
    const FlashSnapshot before = snapshot(flash);
    {
        Holder held(target, LOCK_EX);
        auto r = b.sim.tool({"write", "mtd3", "env.txt"});
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_TRUE(r.out.ends_with(kBusy)) << r.out;
        expect_unchanged_except(flash, before);
    }
    // Free: the command goes on, holding the target while it runs.
    flash.skip_sleeps(false);
    {
        Holder held(target, LOCK_EX);
        Spawned tool(b.sim, {"write", "mtd3", "env.txt"});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(snapshot(flash), before);
        held.release();
        EXPECT_EQ(tool.wait().status, 0);
    }
    EXPECT_EQ(read_file(target), (Bytes{'k', 'e', 'e', 'p'}));
    flash.skip_sleeps(true);
    const std::string fifo = b.sim.path("fifo.lock");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& to : {b.sim.path("missing.lock"), fifo, b.sim.work()}) {
        SCOPED_TRACE(to);
        ::unlink(lock_path(b.sim).c_str());
        ASSERT_EQ(::symlink(to.c_str(), lock_path(b.sim).c_str()), 0);
        const FlashSnapshot now = snapshot(flash);
        auto r = b.sim.tool({"write", "mtd3", "env.txt"});
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_TRUE(r.out.ends_with(kBusy)) << r.out;
        expect_unchanged_except(flash, now);
    }
    EXPECT_FALSE(file_exists(b.sim.path("missing.lock")));
}

// Commands on other partitions don't wait for it.
TEST(EnvLockHeld, OtherPartitionsDontTakeIt) {
    Board b;
    b.sim.flash().skip_sleeps(true);
    Holder held(lock_path(b.sim), LOCK_EX);
    write_file(b.sim.path("k.img"), random_bytes(5000, 7));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"erase", "mtd5"},
                                                 {"write", "mtd4", "k.img"},
                                                 {"info", "mtd4"},
                                                 {"restore", "mtd1", "loader_0.mem"}}) {
        SCOPED_TRACE(joined(args));
        auto r = b.sim.tool(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// The board's configuration, line by line as libubootenv reads it: one copy
// of 0x800 bytes at offset 0 of mtd3 agrees, and so does a configuration
// that places the environment elsewhere than mtd3; anything else on mtd3 is
// refused before the flash is touched.
struct LayoutCase {
    const char* name;
    const char* text;  // null: no file; "" with `directory`: a directory there
    bool agrees;
    bool directory = false;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class EnvLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(EnvLayout, WriteMtd3FollowsTheBoardsConfiguration) {
    const LayoutCase& c = GetParam();
    Board b;
    auto& flash = b.sim.flash();
    if (c.directory) {
        ASSERT_EQ(::mkdir(config_path(b.sim).c_str(), 0700), 0);
    } else if (c.text) {
        const std::string t = c.text;
        write_file(config_path(b.sim), Bytes(t.begin(), t.end()));
    }
    write_file(b.sim.path("env2.txt"), Bytes{'c', '=', '3', '\n'});
    const FlashSnapshot before = snapshot(flash);
    auto r = b.sim.tool({"write", "mtd3", "env2.txt"});
    if (c.agrees) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("Update success\n")) << r.out;
    } else {
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(kOtherLayout)) << r.out;
        EXPECT_EQ(r.out.find("mtd_open"), std::string::npos) << r.out;
        expect_unchanged_except(flash, before);
    }
    if (c.directory) {
        EXPECT_EQ(r.err, "/etc/fw_env.config: Is a directory\n");
    } else {
        EXPECT_EQ(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configs, EnvLayout,
    ::testing::Values(
        LayoutCase{"none", nullptr, true},
        LayoutCase{"agreeing", "/dev/mtd3 0x0 0x800 0x20000 4\n", true},
        LayoutCase{"agreeing_short_name_no_sectors", "mtd3 0 800\n", true},
        LayoutCase{"agreeing_with_comments",
                   "# MTD device name  Device offset  Env. size  Flash sector size\n"
                   "\n  # indented comment\n/dev/mtd3\t0x0000\t0x800\t0x20000\r\n",
                   true},
        LayoutCase{"second_copy_commented_out",
                   "/dev/mtd3 0x0 0x800 0x20000\n#/dev/mtd3 0x20000 0x800 0x20000\n", true},
        LayoutCase{"another_size", "/dev/mtd3 0x0 0x4000 0x20000\n", false},
        // The size is hexadecimal with or without 0x, as libubootenv reads it.
        LayoutCase{"size_written_in_decimal", "/dev/mtd3 0 2048 0x20000\n", false},
        LayoutCase{"another_offset", "/dev/mtd3 0x20000 0x800 0x20000\n", false},
        LayoutCase{"redundant_pair",
                   "/dev/mtd3 0x0 0x800 0x20000 1\n/dev/mtd3 0x20000 0x800 0x20000 1\n", false},
        LayoutCase{"second_copy_on_another_device",
                   "/dev/mtd3 0x0 0x800 0x20000\n/dev/mtd4 0x0 0x800 0x20000\n", false},
        LayoutCase{"other_device_only", "/dev/mtd4 0x0 0x800 0x20000\n", true},
        LayoutCase{"other_devices_pair",
                   "/dev/mtd4 0x0 0x4000 0x20000\n/dev/mtd5 0x0 0x4000 0x20000\n", true},
        LayoutCase{"incomplete_line_is_no_copy", "/dev/mtd3 0x20000\n", true},
        LayoutCase{"mtd3_on_another_path_is_another_device", "/dev/mtd30 0x0 0x4000\n", true},
        LayoutCase{"unreadable", "", true, true}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// Every command of the refused kind says so before it touches the flash;
// erase and dump don't look at the layout.
TEST(EnvLayoutCommands, ARedundantBoardRefusesEveryEnvironmentCommand) {
    Board b;
    auto& flash = b.sim.flash();
    const std::string t = "/dev/mtd3 0x0 0x800 0x20000 1\n/dev/mtd3 0x20000 0x800 0x20000 1\n";
    write_file(config_path(b.sim), Bytes(t.begin(), t.end()));
    const FlashSnapshot before = snapshot(flash);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"write", "mtd3", "env.txt"},
          {"refresh", "mtd3"},
          {"restore", "mtd3", "uboot_env.mem"},
          {"restore"},
          {"read", "mtd3", "0", "out.txt"},
          {"verify", "mtd3", "env.txt"}}) {
        SCOPED_TRACE(joined(args));
        auto r = b.sim.tool(args);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(kOtherLayout)) << r.out;
        expect_unchanged_except(flash, before);
    }
    EXPECT_FALSE(file_exists(b.sim.path("out.txt")));
    EXPECT_EQ(b.sim.tool({"dump"}).status, 0);
    EXPECT_EQ(b.sim.tool({"erase", "mtd3"}).status, 0);
}

// refresh mtd3 judges the environment's own pages: wear or an uncorrectable
// page elsewhere in mtd3 is reported by the read and leaves the only copy
// alone; wear in the environment's pages rewrites it.
struct OwnPagesCase {
    const char* name;
    uint32_t page_size;
    const char* fault;
    uint32_t page;  // of mtd3
    bool refreshed;
    const char* reported;  // a line the read prints
};

void PrintTo(const OwnPagesCase& c, std::ostream* os) {
    *os << c.name;
}

class EnvRefreshOwnPages : public ::testing::TestWithParam<OwnPagesCase> {};

TEST_P(EnvRefreshOwnPages, DecideTheRewrite) {
    const OwnPagesCase& c = GetParam();
    SimFixture sim(c.page_size);
    auto& flash = sim.flash();
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    flash.fault(3, c.fault, c.page, 1);
    const Bytes erases = flash.erase_counts(3);
    auto r = sim.tool({"refresh", "mtd3"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.reported), std::string::npos) << r.out;
    if (c.refreshed) {
        EXPECT_NE(r.out.find("environment refreshed\n"), std::string::npos) << r.out;
        EXPECT_NE(flash.erase_counts(3), erases);
    } else {
        EXPECT_TRUE(r.out.ends_with("nothing to refresh\nRefresh success\n")) << r.out;
        EXPECT_EQ(flash.erase_counts(3), erases);
    }
    auto back = sim.tool({"read", "mtd3", "0", "back.txt"});
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(read_file(sim.path("back.txt")), read_file(sim.path("env.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EnvRefreshOwnPages,
    ::testing::Values(OwnPagesCase{"worn_environment_page", 2048, "bitflips", 0, true,
                                   "bitflips corrected at 0x"},
                      OwnPagesCase{"worn_erased_page_in_block_2", 2048, "bitflips", 2 * 64 + 5,
                                   false, "bitflips corrected at 0x40000"},
                      OwnPagesCase{"uncorrectable_page_in_block_3", 2048, "ecc-fail", 3 * 64, false,
                                   "uncorrectable ECC error at 0x60000"},
                      OwnPagesCase{"worn_page_after_the_environment_in_block_0", 2048, "bitflips",
                                   1, false, "bitflips corrected at 0x"},
                      // 512-byte pages: the environment is the first four.
                      OwnPagesCase{"small_pages_last_environment_page", 512, "bitflips", 3, true,
                                   "bitflips corrected at 0x"},
                      OwnPagesCase{"small_pages_first_page_after_it", 512, "bitflips", 4, false,
                                   "bitflips corrected at 0x0"}),
    [](const ::testing::TestParamInfo<OwnPagesCase>& i) { return std::string(i.param.name); });

}  // namespace
