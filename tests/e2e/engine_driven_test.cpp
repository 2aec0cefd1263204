// What an update engine needs of the tool: device paths as partitions, an
// expected SHA-256 checked before anything is erased, input errors that say
// why, and the environment lock that libubootenv's tools share.
#include <signal.h>

#include "support.h"

namespace {

std::string sha256_of(SimFixture& sim, const std::string& name) {
    auto r = flashsim::run(sim.flash().dir(), {"sh", "-c", "sha256sum \"$0\" | cut -c1-64", name},
                           sim.work());
    return r.out.substr(0, 64);
}

TEST(DevicePaths, AreThePartitionsTheyName) {
    SimFixture sim;
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const Bytes image = random_bytes(2 * g.block + 5, 50);
    write_file(sim.path("img"), image);
    write_file(sim.path("boot.img"), random_bytes(3 + 0x20000, 51));
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    auto w = sim.tool({"write", "/dev/mtd5", "img"});
    EXPECT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_TRUE(w.out.starts_with("MTD device /dev/mtd5\nWrite Other block\n")) << w.out;
    EXPECT_EQ(flash.data(5), expected_flash(flash.size(5), g, image, {}));
    auto b = sim.tool({"write", "/dev/mtd0", "boot.img"});
    EXPECT_EQ(b.status, 0) << b.out;
    EXPECT_NE(b.out.find("Write Boot block\n"), std::string::npos);
    auto e = sim.tool({"write", "/dev/mtd3", "env.txt"});
    EXPECT_EQ(e.status, 0) << e.out;
    auto r = sim.tool({"read", "/dev/mtd3", "0", "out.txt"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(sim.path("out.txt")), (Bytes{'a', '=', '1', '\n'}));
    // Other words are refused as before, with the one line an engine's log
    // needs.
    for (const char* word :
         {"/dev/xyz", "/dev/mtd5x", "mtd5x", "xyz", "kernel_1", "/dev/mtdblock5"}) {
        auto x = sim.tool({"write", word, "img"});
        EXPECT_EQ(x.status, 255) << word;
        EXPECT_EQ(x.out, "") << word;
        EXPECT_EQ(x.err, std::string(word) + " is not an MTD partition (mtdN or /dev/mtdN)\n");
    }
}

struct DigestCase {
    std::vector<std::string> args;  // DIGEST stands for the digest
    std::string file;
    int mtd;
};

// The right digest writes; a wrong one is refused before anything is erased.
TEST(Digest, IsCheckedBeforeAnythingIsErased) {
    for (const DigestCase& c : {DigestCase{{"write", "mtd5", "img", "DIGEST"}, "img", 5},
                                DigestCase{{"write", "mtd0", "boot.img", "DIGEST"}, "boot.img", 0},
                                DigestCase{{"write", "mtd3", "env.txt", "DIGEST"}, "env.txt", 3},
                                DigestCase{{"restore", "mtd4", "k.mem", "DIGEST"}, "k.mem", 4}}) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        SimFixture sim;
        auto& flash = sim.flash();
        write_file(sim.path("img"), random_bytes(2 * sim.geo().block, 52));
        write_file(sim.path("boot.img"), random_bytes(3 + 0x20000 + 100, 53));
        write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
        flash.program(4, 0, random_bytes(sim.geo().block, 54));
        ASSERT_EQ(sim.tool({"read", "mtd4", "0x40000", "k.mem"}).status, 0);
        const std::string right = sha256_of(sim, c.file);
        std::string wrong = right;
        wrong[10] = wrong[10] == '0' ? '1' : '0';
        auto with = [&](const std::string& digest) {
            std::vector<std::string> args = c.args;
            args.back() = digest;
            return sim.tool(args);
        };
        // A digest that differs only in its last byte is as wrong as any.
        std::string last = right;
        last[63] = last[63] == '0' ? '1' : '0';
        flash.log(true);
        for (const std::string& bad : {wrong, last}) {
            auto refused = with(bad);
            EXPECT_EQ(refused.status, 255) << refused.out << refused.err;
            EXPECT_TRUE(refused.out.ends_with(c.file + " does not match its SHA-256\n"))
                << refused.out;
        }
        for (const std::string& line : flash.log_lines()) {
            EXPECT_EQ(line.find("MEMERASE"), std::string::npos) << line;
        }
        std::string upper = right;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        auto done = with(upper);
        EXPECT_EQ(done.status, 0) << done.out << done.err;
        EXPECT_TRUE(
            done.out.ends_with(c.args[0] == "restore" ? "Restore success\n" : "Update success\n"))
            << done.out;
    }
}

// An image whose bytes change while it is written no longer has the digest
// that was checked: the write ends as a failure.
TEST(Digest, ImageChangedDuringTheWriteIsAFailure) {
    SimFixture sim(512);
    const Bytes image = random_bytes(200 * 16 * 1024, 55);
    write_file(sim.path("img"), image);
    const std::string digest = sha256_of(sim, "img");
    flashsim::RunResult r;
    {
        LogGate gate(sim.flash());
        Spawned tool(sim, {"write", "mtd6", "img", digest});
        while (gate.next_line().find(" write ") == std::string::npos) {
        }
        ASSERT_EQ(::kill(tool.pid(), SIGSTOP), 0);
        Bytes changed = image;
        for (size_t i = changed.size() - 4096; i < changed.size(); ++i) changed[i] ^= 0x5A;
        write_file(sim.path("img"), changed);
        gate.drain_in_background();
        ASSERT_EQ(::kill(tool.pid(), SIGCONT), 0);
        r = tool.wait();
        gate.finish();
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("img changed after it was checked\noperation failed\n")) << r.out;
}

// A missing image says why before the size line.
TEST(InputErrors, MissingImageSaysWhy) {
    SimFixture sim;
    auto plain = sim.tool({"write", "mtd5", "absent.img"});
    EXPECT_EQ(plain.status, 255);
    EXPECT_EQ(plain.err, "open absent.img failed: No such file or directory\n");
    EXPECT_TRUE(plain.out.ends_with("Wrong file size: -1, part. size " +
                                    std::to_string(sim.flash().size(5)) + "\n"))
        << plain.out;
    auto boot = sim.tool_merged({"write", "mtd0", "absent.img"});
    EXPECT_EQ(boot.status, 255);
    EXPECT_TRUE(
        boot.out.ends_with("open absent.img failed: No such file or directory\nboot file size: -1\n"
                           "Wrong file size: -1\n"))
        << boot.out;
}

// The environment commands share libubootenv's lock: while another program
// holds it, they are refused before they touch the flash.
TEST(EnvLock, HeldByAnotherProgramRefusesTheEnvironmentCommands) {
    SimFixture sim;
    write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    const Bytes before = sim.flash().data(3);
    sim.flash().skip_sleeps(true);  // the wait for the holder, skipped
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"write", "mtd3", "env.txt"}, {"read", "mtd3", "0", "out.txt"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv{"flock", "-x", "/var/lock/fw_printenv.lock", NANDTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = flashsim::run(sim.flash().dir(), argv, sim.work());
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("/var/lock/fw_printenv.lock is busy\n")) << r.out;
        EXPECT_EQ(r.out.find("mtd_open"), std::string::npos) << r.out;
    }
    EXPECT_EQ(sim.flash().data(3), before);
    EXPECT_FALSE(file_exists(sim.path("out.txt")));
    // Other partitions don't take it.
    std::vector<std::string> argv{"flock",       "-x",    "/var/lock/fw_printenv.lock",
                                  NANDTOOL_PATH, "erase", "mtd5"};
    EXPECT_EQ(flashsim::run(sim.flash().dir(), argv, sim.work()).status, 0);
}

}  // namespace
