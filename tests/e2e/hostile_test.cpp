// Named files that are not what they seem, outputs that would mix with the
// console or go nowhere, and faults that only show on a second look.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const char* kFiles[10] = {"boot.mem",     "loader_0.mem", "loader_1.mem", "uboot_env.mem",
                          "kernel_0.mem", "kernel_1.mem", "rootfs_0.mem", "rootfs_1.mem",
                          "app_0.mem",    "app_1.mem"};

std::string as_text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

flashsim::RunResult shell(SimFixture& sim, const std::string& script) {
    return flashsim::run(sim.flash().dir(), {"sh", "-c", script, NANDTOOL_PATH}, sim.path(""));
}

// A FIFO never holds the tool: every named input and output is refused at
// once. `timeout` ends the run should the open block after all.
TEST(NamedFiles, AFifoIsRefusedAtOnce) {
    SimFixture sim;
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    for (const char* name : {"MANIFEST", "SHA256SUMS"}) {
        SCOPED_TRACE(name);
        const std::string saved = sim.path(std::string(name) + ".saved");
        fs::rename(sim.path(name), saved);
        ASSERT_EQ(::mkfifo(sim.path(name).c_str(), 0600), 0);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"restore"}, {"restore", "mtd4", "kernel_0.mem"}}) {
            auto r = flashsim::run(
                sim.flash().dir(),
                [&] {
                    std::vector<std::string> argv{"timeout", "20", NANDTOOL_PATH};
                    argv.insert(argv.end(), args.begin(), args.end());
                    return argv;
                }(),
                sim.work());
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            EXPECT_NE(r.out.find(std::string(name) + " is not a regular file\n"), std::string::npos)
                << r.out;
        }
        fs::remove(sim.path(name));
        fs::rename(saved, sim.path(name));
    }
    ASSERT_EQ(::mkfifo(sim.path("fifo").c_str(), 0600), 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"write", "mtd3", "fifo"},
                                                 {"write", "mtd4", "fifo"},
                                                 {"write", "mtd0", "fifo"},
                                                 {"read", "mtd4", "0", "fifo"},
                                                 {"read", "mtd3", "0", "fifo"},
                                                 {"restore", "mtd4", "fifo"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::vector<std::string> argv{"timeout", "20", NANDTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = flashsim::run(sim.flash().dir(), argv, sim.work());
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_NE(r.out.find("fifo is not a regular file\n"), std::string::npos) << r.out;
    }
}

// The tool's own standard output by another name is "-": only the data goes
// there, every console line to standard error.
TEST(Outputs, StandardOutputByAnyNameCarriesOnlyTheData) {
    SimFixture sim;
    auto& flash = sim.flash();
    flash.program(4, 0, random_bytes(flash.size(4), 21));
    const Bytes want = expected_records(flash, 4, flash.size(4), {});
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        auto r = shell(sim, std::string("\"$0\" read mtd4 0 ") + name + " | cat > out.bin");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(sim.path("out.bin")), want);
        EXPECT_NE(r.err.find("MTD device /dev/mtd4\n"), std::string::npos) << r.err;
        // Into a file as standard output, too.
        auto f = shell(sim, std::string("\"$0\" read mtd4 0 ") + name + " > out2.bin");
        EXPECT_EQ(f.status, 0) << f.out << f.err;
        EXPECT_EQ(read_file(sim.path("out2.bin")), want);
    }
}

// Outputs on the kernel's pseudo file systems take the data nowhere: refused
// before anything is read.
TEST(Outputs, PseudoFilesAreRefusedBeforeAnyRead) {
    SimFixture sim;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"read", "mtd4", "0", "/proc/self/comm"},
          {"read", "mtd0", "0", "/proc/self/comm"},
          {"read", "mtd3", "0", "/proc/self/comm"},
          {"read", "mtd4", "0", "/proc/self/new-file"},
          {"read", "mtd4", "0", "/sys/kernel/nothing-here"},
          {"read", "mtd4", "0", "/tmp"}}) {
        SCOPED_TRACE(args[1] + " " + args[3]);
        fresh_log(sim.flash());
        auto r = sim.tool(args);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(args[3] + " is not a regular file\n")) << r.out;
        EXPECT_EQ(sim.flash().log_lines().size(), 0u);
    }
}

// Standard output is held to the rule of a named output: a pseudo file there
// is refused before anything is read (the refusal on standard error, where
// the console lines went), by "-" and by /dev/stdout alike; what takes data
// still does.
TEST(Outputs, StandardOutputOnAPseudoFileIsRefusedBeforeAnyRead) {
    SimFixture sim;
    struct Case {
        std::string script;
        const char* line;  // the refusal, or nullptr where the data is taken
    };
    for (const Case& c :
         {Case{"exec \"$0\" read mtd4 0x20000 - > /proc/self/comm", "- is not a regular file\n"},
          Case{"exec \"$0\" read mtd4 0x20000 /dev/stdout > /proc/self/comm",
               "/dev/stdout is not a regular file\n"},
          Case{"exec \"$0\" read mtd3 0 - > /proc/self/comm", "- is not a regular file\n"},
          Case{"exec \"$0\" read mtd0 0 - > /proc/self/comm", "- is not a regular file\n"},
          Case{"exec \"$0\" read mtd4 0x20000 - > /dev/null", nullptr},
          Case{"exec \"$0\" read mtd4 0x20000 - > out.bin", nullptr},
          Case{"\"$0\" read mtd4 0x20000 /dev/stdout | cat > out.bin", nullptr}}) {
        SCOPED_TRACE(c.script);
        fresh_log(sim.flash());
        auto r = shell(sim, c.script);
        if (c.line) {
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            EXPECT_TRUE(r.err.ends_with(c.line)) << r.err;
            EXPECT_EQ(sim.flash().log_lines().size(), 0u);
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.err.find("Read size 20000, save to file"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(read_file(sim.path("out.bin")).size(), 64 * (2048 + 64u));
}

// The health reports are data on standard output as well: into a pseudo file
// they are refused before a partition is scanned; a pipe or a file takes them.
TEST(Outputs, HealthReportsIntoAPseudoFileAreRefused) {
    SimFixture sim;
    for (const char* script :
         {"exec \"$0\" metrics > /proc/self/comm", "exec \"$0\" metrics mtd4 > /proc/self/comm",
          "exec \"$0\" info > /proc/self/comm", "exec \"$0\" info mtd4 > /proc/self/comm"}) {
        SCOPED_TRACE(script);
        fresh_log(sim.flash());
        auto r = shell(sim, script);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.err.ends_with("- is not a regular file\n")) << r.err;
        EXPECT_EQ(sim.flash().log_lines().size(), 0u);
    }
    auto piped = shell(sim, "\"$0\" metrics mtd4 | cat > out.prom");
    EXPECT_EQ(piped.status, 0) << piped.err;
    const Bytes prom = read_file(sim.path("out.prom"));
    EXPECT_NE(std::string(prom.begin(), prom.end()).find("nand_scan_ok{device=\"mtd4\""),
              std::string::npos);
}

// A health report that doesn't reach standard output (a full disk, a closed
// descriptor, a reader gone) is no success: info ends with 1, metrics, whose
// exposition is then absent, with 255; each says why on standard error.
TEST(Outputs, HealthReportsThatStandardOutputDoesNotTakeAreNoSuccess) {
    SimFixture sim;
    struct Case {
        std::string script;
        int status;
        const char* line;
    };
    const char* const full = "standard output: No space left on device\n";
    const char* const closed = "standard output: Bad file descriptor\n";
    const char* const gone = "standard output: Broken pipe\n";
    for (const Case& c :
         {Case{"exec \"$0\" info > /dev/full", 1, full},
          Case{"exec \"$0\" info mtd4 > /dev/full", 1, full},
          Case{"exec \"$0\" info >&-", 1, closed},
          Case{"(\"$0\" info; echo $? > st) | true; exit $(cat st)", 1, gone},
          Case{"exec \"$0\" metrics > /dev/full", 255, full},
          Case{"exec \"$0\" metrics mtd4 > /dev/full", 255, full},
          Case{"exec \"$0\" metrics >&-", 255, closed},
          Case{"(\"$0\" metrics; echo $? > st) | true; exit $(cat st)", 255, gone}}) {
        SCOPED_TRACE(c.script);
        auto r = shell(sim, c.script);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(r.err.ends_with(c.line)) << r.err;
    }
    // The same reports into /dev/null are taken whole.
    EXPECT_EQ(shell(sim, "exec \"$0\" info > /dev/null").status, 0);
}

// A standard descriptor left closed by the caller must not become the
// device: the console lines printed while it is open would be writes to the
// flash (here they would land in the files that stand for the device).
TEST(Outputs, ClosedStandardDescriptorsNeverBecomeTheDevice) {
    for (const char* script : {"exec \"$0\" write mtd4 img >&-", "exec \"$0\" write mtd4 img 2>&-",
                               "exec \"$0\" write mtd4 img <&- >&- 2>&-"}) {
        SCOPED_TRACE(script);
        SimFixture sim;
        const auto g = sim.geo();
        sim.flash().fault(4, "program-fail", 3);
        write_file(sim.path("img"), random_bytes(8 * g.page, 1));
        shell(sim, script);
        for (const auto& entry : std::filesystem::directory_iterator(sim.flash().dir())) {
            // The chip's own images are large and hold no text; the device's
            // descriptor stands on one of the small files beside them.
            if (!entry.is_regular_file() || entry.file_size() > (1u << 20)) continue;
            const Bytes b = read_file(entry.path().string());
            const std::string text(b.begin(), b.end());
            EXPECT_EQ(text.find("mtdsize"), std::string::npos) << entry.path();
            EXPECT_EQ(text.find("Input/output error"), std::string::npos) << entry.path();
        }
    }
}

// Inputs that are not regular files, named as such before any size line.
TEST(Inputs, NotRegularFilesAreNamedBeforeTheSizeLines) {
    SimFixture sim;
    struct Case {
        std::string script;
        std::string line;
    };
    for (const Case& c :
         {Case{"echo x | \"$0\" write mtd5 /dev/stdin", "/dev/stdin is not a regular file\n"},
          Case{"echo x | \"$0\" write mtd5 -", "- is not a regular file\n"},
          Case{"\"$0\" write mtd0 /dev/zero", "/dev/zero is not a regular file\n"},
          Case{"echo x | \"$0\" write mtd0 -", "- is not a regular file\n"},
          Case{"\"$0\" write mtd3 /dev/zero", "/dev/zero is not a regular file\n"},
          Case{"echo x | \"$0\" restore mtd4 -", "- is not a regular file\n"}}) {
        SCOPED_TRACE(c.script);
        auto r = shell(sim, c.script);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(c.line)) << r.out;
        EXPECT_EQ(r.out.find("size"), std::string::npos) << r.out;
    }
    for (int mtd = 0; mtd < 10; ++mtd)
        for (uint8_t e : sim.flash().erase_counts(mtd)) ASSERT_EQ(e, 0);
}

// A boot partition smaller than the four copies: one clear line, nothing
// asked of the flash past its end.
TEST(BootRegion, PartitionSmallerThanTheRegionIsRefused) {
    auto sizes = flashsim::default_layout();
    sizes[0] = 128 * 1024;
    SimFixture sim(2048, sizes);
    write_file(sim.path("boot.img"), random_bytes(3 + 0x20000, 22));
    write_file(sim.path("boot.mem"), Bytes(64 * (2048 + 64), 0xFF));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"write", "mtd0", "boot.img"},
          {"read", "mtd0", "0", "region.bin"},
          {"restore", "mtd0", "boot.mem"}}) {
        SCOPED_TRACE(args[0]);
        fresh_log(sim.flash());
        auto r = sim.tool(args);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("mtd0 is smaller than the boot region\n")) << r.out;
        EXPECT_EQ(count_lines(sim.flash().log_lines(), "MEMGETBADBLOCK"), 0u);
    }
    EXPECT_FALSE(file_exists(sim.path("region.bin")));
}

// SHA256SUMS as sha256sum reads it: CR LF line ends and upper-case digits.
TEST(Checksums, RestoreReadsSha256sumsWithCrLfAndUpperCase) {
    SimFixture sim;
    auto& flash = sim.flash();
    flash.program(4, 0, random_bytes(flash.size(4) / 2, 23));
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    // Each line's digest in upper case, the name as it was, CR LF.
    const std::string sums = as_text(read_file(sim.path("SHA256SUMS")));
    std::string crlf;
    for (size_t at = 0, end; (end = sums.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = sums.substr(at, end - at);
        for (size_t i = 0; i < 64; ++i)
            line[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
        crlf += line + "\r\n";
    }
    write_file(sim.path("SHA256SUMS"), Bytes(crlf.begin(), crlf.end()));
    ASSERT_EQ(shell(sim, "sha256sum -c --quiet SHA256SUMS").status, 0);
    const Bytes before = flash.data(4);
    flash.program(4, 0, Bytes(flash.size(4), 0x00));
    auto r = sim.tool({"restore"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Restore success\n")) << r.out;
    EXPECT_EQ(flash.data(4), before);
}

// A failed bad-block query: said once, each block asked once, and the write
// ends as a failure whose last line says so.
TEST(FailedQuery, WritesEndAsFailureWithEachBlockAskedOnce) {
    struct Case {
        std::vector<std::string> args;
        int mtd;
        uint32_t block;
        std::string last;
    };
    for (const Case& c :
         {Case{{"write", "mtd4", "img"}, 4, 3, "operation failed\n"},
          Case{{"write", "mtd3", "env.txt"}, 3, 2, "operation failed\n"},
          Case{{"write", "mtd0", "boot.img"}, 0, 2, "Update failed. Please try again\n"}}) {
        SCOPED_TRACE(c.args[1]);
        SimFixture sim;
        write_file(sim.path("img"), random_bytes(2 * sim.geo().block, 24));
        write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
        write_file(sim.path("boot.img"), random_bytes(3 + 0x20000, 25));
        sim.flash().fault(c.mtd, "badblock-fail", c.block);
        fresh_log(sim.flash());
        auto r = sim.tool(c.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(c.last)) << r.out;
        EXPECT_EQ(occurrences(r.out, "bad-block query failed at 0x" +
                                         hex(c.block * sim.geo().block) + "\n"),
                  1u)
            << r.out;
        const auto lines = sim.flash().log_lines();
        for (uint32_t b = 0; b < sim.flash().size(c.mtd) / sim.geo().block; ++b) {
            EXPECT_LE(count_lines(lines, "MEMGETBADBLOCK 0x" + hex(b * sim.geo().block) + " "), 1u)
                << b;
        }
    }
}

// A failed query during restore is reported as such, not as a size that
// doesn't fit.
TEST(FailedQuery, RestoreSaysSo) {
    SimFixture sim;
    ASSERT_EQ(sim.tool({"read", "mtd4", "0", "k.mem"}).status, 0);
    sim.flash().fault(4, "badblock-fail", 2);
    auto r = sim.tool({"restore", "mtd4", "k.mem"});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("bad-block query failed at 0x" + hex(2 * sim.geo().block) + "\n"))
        << r.out;
    EXPECT_EQ(r.out.find("good pages"), std::string::npos) << r.out;
}

// A block that failed to erase in the boot region is retired and gets no
// program request; the other copies are written.
TEST(BootRegion, RetiredBlockGetsNoProgram) {
    SimFixture sim;
    const auto g = sim.geo();
    write_file(sim.path("boot.img"), random_bytes(3 + 0x20000, 26));
    sim.flash().fault(0, "erase-fail", 2);
    fresh_log(sim.flash());
    auto r = sim.tool({"write", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 1) << r.out;
    const auto lines = sim.flash().log_lines();
    for (uint32_t p = 0; p < g.block / g.page; ++p) {
        EXPECT_EQ(count_lines(lines, " write 0x" + hex(2 * g.block + p * g.page) + " "), 0u) << p;
    }
    EXPECT_EQ(count_lines(lines, " write 0x" + hex(3 * g.block) + " "), 1u);
}

// A dump stopped by a signal part-way through a partition: MANIFEST and
// SHA256SUMS describe only the partitions saved whole.
TEST(DumpStopped, TheHalfCopiedPartitionIsNotDescribed) {
    SimFixture sim;
    auto& flash = sim.flash();
    for (int mtd = 0; mtd < 10; ++mtd)
        flash.program(mtd, 0, random_bytes(flash.size(mtd), 30 + static_cast<uint32_t>(mtd)));
    flashsim::RunResult r;
    {
        LogGate gate(flash);
        Spawned dump(sim, {"dump"});
        while (gate.next_line().find("mtd6 ioctl MEMREAD") == std::string::npos) {
        }
        ASSERT_EQ(::kill(dump.pid(), SIGTERM), 0);
        gate.drain_in_background();
        r = dump.wait();
        gate.finish();
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("interrupted\n")) << r.out;
    const std::string manifest = as_text(read_file(sim.path("MANIFEST")));
    const std::string sums = as_text(read_file(sim.path("SHA256SUMS")));
    EXPECT_EQ(manifest.find("mtd6 "), std::string::npos) << manifest;
    EXPECT_EQ(sums.find("rootfs_0.mem"), std::string::npos) << sums;
    for (int mtd = 0; mtd < 6; ++mtd) {
        EXPECT_NE(manifest.find("mtd" + std::to_string(mtd) + " records"), std::string::npos)
            << mtd;
        EXPECT_EQ(read_file(sim.path(kFiles[mtd])),
                  expected_records(flash, mtd, flash.size(mtd), {}));
    }
}

// Faults that show only on a second look, each a failure of its command.
TEST(ReadBack, FaultsOnlyTheSecondLookShows) {
    {
        SCOPED_TRACE("EBADMSG on intact bytes");
        SimFixture sim;
        write_file(sim.path("img"), random_bytes(2 * sim.geo().block, 27));
        sim.flash().fault(4, "readback-ebadmsg", 3);
        auto r = sim.tool({"write", "mtd4", "img"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("verify failed at 0x0\n"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("operation failed\n")) << r.out;
    }
    {
        SCOPED_TRACE("mark fails, block reads good");
        SimFixture sim;
        write_file(sim.path("img"), random_bytes(2 * sim.geo().block, 28));
        sim.flash().fault(4, "program-fail", sim.geo().block / sim.geo().page);
        sim.flash().fault(4, "markbad-fail-good", 1);
        auto r = sim.tool({"write", "mtd4", "img"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.find("marked bad"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("operation failed\n")) << r.out;
    }
    {
        SCOPED_TRACE("OOB reads back different");
        SimFixture sim;
        auto& flash = sim.flash();
        flash.program(4, 0, random_bytes(2 * sim.geo().block, 29));
        ASSERT_EQ(sim.tool({"read", "mtd4", "0x40000", "k.mem"}).status, 0);
        flash.fault(4, "oob-readback", 5);
        auto r = sim.tool({"restore", "mtd4", "k.mem"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("verify failed at 0x" + hex(5 * sim.geo().page) + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(r.out.ends_with("Restore failed\n")) << r.out;
    }
}

}  // namespace
