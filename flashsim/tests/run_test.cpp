// Starting programs on the simulator: run(), the flashsim command, ordinary
// files passing through, and programs built with ASan and UBSan.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

// Runs small programs as separate processes and compares what they print, how they exit and what
// they leave on the flash. The probe tests hand over a list of steps that run in order on the
// descriptor opened last, so each expected list is read as one sequence. The command tests share
// nothing in memory between steps: one process writes the flash directory, and a later one, or
// Flash::open in the test, reads it back. A step therefore often depends on the commands before
// it.
class RunTest : public SimTest {};

TEST_F(RunTest, OrdinaryFilesGoToTheRealCalls) {
    const std::string file = flash_.dir() + "/plain";
    // Five bytes are written and the position goes back to 1, so a read asking for 9 gets the 4
    // that remain. The ioctl must fail with ENOTTY, as it does on a regular file.
    std::vector<std::string> out = probe({"open", file, "create", "write", "5", "0x41", "seek", "1",
                                          "set", "read", "9", "ioctl", "0x4d01", "close"});
    EXPECT_EQ(out, (std::vector<std::string>{"open 3", "write 5", "seek 1", "read 4 41414141",
                                             "ioctl -1 ENOTTY", "close 0"}));
    // Reading the file from the test's own process shows that the bytes reached the real file
    // system, not just the probe's view of it.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "AAAAA");
}

TEST_F(RunTest, OtherDevicePathsAreNotSimulated) {
    // Names that merely resemble a simulated device must fall through to the real open. The two
    // failures use up no descriptor, so /dev/null gets 3, and reading it gives 0 for end of file.
    std::vector<std::string> out = probe({"open", "/dev/mtd", "ro", "open", "/dev/mtd0ro", "ro",
                                          "open", "/dev/null", "ro", "read", "1"});
    EXPECT_EQ(out,
              (std::vector<std::string>{"open -1 ENOENT", "open -1 ENOENT", "open 3", "read 0"}));
}

TEST_F(RunTest, DescriptorsAreRealAndCloseFreesThem) {
    // Closing 4 makes it the lowest free number again, so the third open must return 4 and not 5.
    // The probe keeps the number after a close, which is why the last info acts on a closed
    // descriptor and gives EBADF.
    std::vector<std::string> out =
        probe({"open", "/dev/mtd0", "rw", "open", "/dev/mtd1", "rw", "close", "open", "/dev/mtd2",
               "rw", "info", "close", "info"});
    EXPECT_EQ(out[0], "open 3");
    EXPECT_EQ(out[1], "open 4");
    EXPECT_EQ(out[2], "close 0");
    EXPECT_EQ(out[3], "open 4");
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the line open.
    EXPECT_EQ(out[4].rfind("info 0 size 524288", 0), 0u);
    EXPECT_EQ(out[5], "close 0");
    EXPECT_EQ(out[6], "info -1 EBADF");
}

TEST_F(RunTest, GivesStatusOutputAndErrorAndRunsInTheDirectoryGiven) {
    RunResult r = run(flash_.dir(), {"sh", "-c", "pwd; echo oops >&2; exit 3"}, "/tmp");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "/tmp\n");
    EXPECT_EQ(r.err, "oops\n");
    // The shell kills itself here, so there is no exit code to pass on. Death by a signal is
    // reported as 128 plus its number: SIGTERM is 15, giving 143.
    r = run(flash_.dir(), {"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.status, 128 + 15);
}

TEST_F(RunTest, DuplicatedDescriptorsShareTheDeviceAndItsPosition) {
    // The position is set through 3 and read through 4: "seek 0 cur" moves nothing and returns the
    // shared 2048. The probe then closes 4 and still uses that number, hence EBADF although 3
    // stays open.
    std::vector<std::string> out = probe({"open", "/dev/mtd1", "rw", "seek", "2048", "set", "dup",
                                          "seek", "0", "cur", "read", "1", "close", "info"});
    EXPECT_EQ(out, (std::vector<std::string>{"open 3", "seek 2048", "dup 4", "seek 2048",
                                             "read 1 ff", "close 0", "info -1 EBADF"}));
}

// An ASan-built program, started directly (its runtime then goes first in the
// library list) or by a plain shell (then it comes after the simulator).
class AsanTest : public SimTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AsanTest, ProgramRunsWithTheSimulator) {
    // The bad block 0 shows up twice below: as "bad 1", and as the leading 00 of the two OOB
    // bytes. The write goes to 0x20000, the start of block 1, to keep clear of it.
    flash_.fault(3, "bad", 0);
    std::vector<std::string> steps = {
        "open", "/dev/mtd3", "rw",   "info",    "bad", "0",    "seek", "0x20000", "set", "write",
        "2048", "0",         "seek", "0x20000", "set", "read", "4",    "oob",     "0",   "2"};
    std::vector<std::string> out;
    if (GetParam()) {
        out = probe(steps, FLASHSIM_PROBE_ASAN);
    } else {
        // With exec the probe replaces the shell, so the status is the probe's own. The steps are
        // joined by plain spaces without quoting, so a step added above must hold no spaces or
        // characters special to the shell.
        std::string command = std::string("exec ") + FLASHSIM_PROBE_ASAN;
        for (const std::string& s : steps) command += " " + s;
        RunResult r = run(flash_.dir(), {"sh", "-c", command});
        EXPECT_EQ(r.status, 0) << r.err;
        out = lines_of(r.out);
    }
    EXPECT_EQ(out,
              (std::vector<std::string>{
                  "open 3", "info 0 size 524288 erasesize 131072 writesize 2048 oobsize 64 type 4",
                  "bad 1", "seek 131072", "write 2048", "seek 131072", "read 4 00000000",
                  "oob 0 length 2 00ff"}));
}

INSTANTIATE_TEST_SUITE_P(Started, AsanTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Directly" : "ByAShell"; });

// The flashsim command, as a user runs it from the shell.
class CommandTest : public ScratchTest {
   protected:
    // The command opens no device itself, so running it under the simulator
    // (on no flash at all) is the same as running it plain.
    RunResult flashsim(std::vector<std::string> args) {
        args.insert(args.begin(), FLASHSIM_CLI);
        return run("/nonexistent", args);
    }
    const std::string dir_ = scratch_dir();
};

TEST_F(CommandTest, CreatesInspectsAndRuns) {
    // The sizes cover an upper-case suffix, a lower-case one and hex. With 16384-byte blocks they
    // come to 1, 2 and 2 whole blocks.
    EXPECT_EQ(flashsim({"create", dir_, "--page", "512", "--parts", "16K,32k,0x8000"}).status, 0);
    Flash flash = Flash::open(dir_);
    EXPECT_EQ(flash.geometry().page, 512u);
    EXPECT_EQ(flash.partitions(), 3);
    EXPECT_EQ(flash.size(1), 32u * 1024);

    // Faults are set for mtd1, mtd2 and mtd0 in that order, and the info output checked at the end
    // must list them in the same order, not sorted by device.
    EXPECT_EQ(flashsim({"fault", dir_, "mtd1", "bad", "1"}).status, 0);
    EXPECT_EQ(flashsim({"fault", dir_, "mtd2", "badblock-fail", "all"}).status, 0);
    EXPECT_EQ(flashsim({"fault", dir_, "mtd0", "getinfo-fail"}).status, 0);
    EXPECT_EQ(flashsim({"log", dir_, "on"}).status, 0);

    // Offset 0x4000 is 16384, the start of block 1, which was set bad on mtd1. On mtd2 the query
    // itself fails for whichever block is asked.
    RunResult r = flashsim({"run", dir_, "--", FLASHSIM_PROBE, "open", "/dev/mtd1", "ro", "bad",
                            "0x4000", "open", "/dev/mtd2", "ro", "bad", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"open 3", "bad 1", "open 4", "bad -1 EIO"}));

    r = flashsim({"log", dir_, "show"});
    // Two opens and two bad-block queries make four lines; index 1 is the first query, right after
    // the open of mtd1.
    EXPECT_EQ(lines_of(r.out).size(), 4u) << r.out;
    EXPECT_EQ(lines_of(r.out)[1], "mtd1 ioctl MEMGETBADBLOCK 0x4000 -> 1");

    r = flashsim({"info", dir_});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("geometry: page 512, block 16384, oob 16"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dev/mtd1: 32768 bytes, 2 blocks, 64 pages"), std::string::npos);
    EXPECT_NE(r.out.find("  mtd1 bad 1\n  mtd2 badblock-fail all\n  mtd0 getinfo-fail\n"),
              std::string::npos)
        << r.out;
}

TEST_F(CommandTest, InfoCountsPagesProgrammedMoreThanOnce) {
    ASSERT_EQ(flashsim({"create", dir_}).status, 0);
    Flash flash = Flash::open(dir_);
    // Pages are 2048 bytes, so address 4096 is page 2. Page 0 is programmed twice and page 2 once:
    // two pages programmed, one of them more than once.
    flash.program(4, 0, {0});
    flash.program(4, 0, {0});
    flash.program(4, 4096, {0});
    RunResult r = flashsim({"info", dir_});
    EXPECT_NE(r.out.find("/dev/mtd4: 2097152 bytes, 16 blocks, 1024 pages; 2 pages programmed, 1 "
                         "more than once since erase; 0 erases"),
              std::string::npos)
        << r.out;
}

TEST_F(CommandTest, TakesTheNewFaultKindsAndShowsWhatProgramsDid) {
    ASSERT_EQ(flashsim({"create", dir_}).status, 0);
    for (std::vector<std::string> f :
         std::vector<std::vector<std::string>>{{"bitflips", "3", "2"},
                                               {"ecc-fail", "4"},
                                               {"bitflip-threshold", "2"},
                                               {"memread-unknown"},
                                               {"memwrite-unknown"},
                                               {"readonly"},
                                               {"cut", "5"},
                                               {"erase-errno", "2", "EINTR"},
                                               {"program-errno", "7", "ENOMEM"},
                                               {"memwrite-errno", "8", "EAGAIN"},
                                               {"badblock-errno", "9", "EROFS"},
                                               {"readback-ebadmsg", "10"},
                                               {"markbad-fail-good", "11"},
                                               {"oob-readback", "12"}}) {
        // The loop takes a copy of the entry because the common arguments are put in front of it.
        // After that the fault's kind sits at index 3, which the failure message prints.
        f.insert(f.begin(), {"fault", dir_, "mtd4"});
        EXPECT_EQ(flashsim(f).status, 0) << f[3];
    }
    Flash flash = Flash::open(dir_);
    EXPECT_EQ(
        flash.fault_lines(),
        (std::vector<std::string>{
            "mtd4 bitflips 3 2", "mtd4 ecc-fail 4", "mtd4 bitflip-threshold 2",
            "mtd4 memread-unknown", "mtd4 memwrite-unknown", "mtd4 readonly", "mtd4 cut 5",
            "mtd4 erase-errno 2 EINTR", "mtd4 program-errno 7 ENOMEM",
            "mtd4 memwrite-errno 8 EAGAIN", "mtd4 badblock-errno 9 EROFS",
            "mtd4 readback-ebadmsg 10", "mtd4 markbad-fail-good 11", "mtd4 oob-readback 12"}));
    // Offset 0x1800 is page 3, with 2 bitflips to correct, and 0x2000 is page 4, where ECC fails.
    // The status is still 0, as the probe prints a failed call and goes on. Reads are not counted
    // as operations, so "cut 5" does not fire. On mtd5 the 4096 bytes take two page programs, and
    // markbad accounts for the other two operations.
    RunResult r = run(
        dir_, {FLASHSIM_PROBE, "open", "/dev/mtd4", "ro", "pread", "1", "0x1800", "pread", "1",
               "0x2000", "open", "/dev/mtd5", "rw", "write", "4096", "0", "markbad", "0x20000"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = flashsim({"info", dir_});
    EXPECT_NE(r.out.find("  mtd4 bitflips 3 2\n  mtd4 ecc-fail 4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("marked bad:\n  mtd5 block 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("activity:\n"
                         "  /dev/mtd4: 0 erases and page programs; 0 MEMSETBADBLOCK calls; "
                         "ECC corrected 2, failed 1; 0 torn pages\n"
                         "  /dev/mtd5: 4 erases and page programs; 1 MEMSETBADBLOCK calls; "
                         "ECC corrected 0, failed 0; 0 torn pages\n"),
              std::string::npos)
        << r.out;
}

// BCH needs a large-page OOB, as nandsim refuses to load it on small pages.
TEST_F(CommandTest, CreateTakesTheEccAndRefusesWhatTheKernelRefuses) {
    ASSERT_EQ(flashsim({"create", dir_, "--page", "4096", "--ecc", "bch8"}).status, 0);
    EXPECT_EQ(Flash::open(dir_).geometry().ecc, Ecc::bch8);
    RunResult r = flashsim({"info", dir_});
    // A 4096-byte page has 8 steps of 512 bytes, and 104 ECC bytes make 13 for each. Starting at
    // byte 24 they end at 128, the size of the OOB.
    EXPECT_NE(r.out.find("ecc: bch8, 512-byte steps, 8 bits each, 104 ECC bytes from OOB byte 24, "
                         "22 free\n"),
              std::string::npos)
        << r.out;
    // A separate path keeps these refused creations away from the valid flash in dir_. The refusal
    // must come from the library as well as from the command.
    for (const char* ecc : {"bch4", "bch8"}) {
        r = flashsim({"create", dir_ + ".small", "--page", "512", "--ecc", ecc});
        EXPECT_EQ(r.status, 1) << ecc;
        EXPECT_NE(r.err.find("small-page"), std::string::npos) << r.err;
        EXPECT_THROW(Flash::create(dir_ + ".small", geometry_for_page(512, Ecc::bch4)),
                     std::invalid_argument);
    }
    EXPECT_EQ(flashsim({"create", dir_, "--ecc", "reed-solomon"}).status, 1);
}

// Blocks larger than nandsim's: the page keeps its OOB, the block is the
// one given, and partitions must be whole blocks of it.
TEST_F(CommandTest, CreateTakesABlockSize) {
    ASSERT_EQ(
        flashsim({"create", dir_, "--page", "4096", "--block", "1M", "--parts", "1M,2M"}).status,
        0);
    const Geometry g = Flash::open(dir_).geometry();
    EXPECT_EQ(g.page, 4096u);
    EXPECT_EQ(g.block, 1u << 20);
    EXPECT_EQ(g.oob, 128u);
    RunResult r = run(dir_, {FLASHSIM_PROBE, "open", "/dev/mtd1", "rw", "info"});
    EXPECT_NE(r.out.find("erasesize 1048576"), std::string::npos) << r.out << r.err;
    // The same page and block sizes were accepted above with --parts, so what is refused here is
    // the default partitions, which are not whole 1M blocks.
    EXPECT_EQ(flashsim({"create", dir_ + ".odd", "--page", "4096", "--block", "1M"}).status, 1);
    // The default page is 2048 bytes, and 3072 would be one and a half pages.
    EXPECT_EQ(flashsim({"create", dir_ + ".odd", "--block", "3K"}).status, 1);
}

struct BadCommand {
    // Also becomes part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;  // DIR stands for a created flash
    int status;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const BadCommand& c, std::ostream* os) {
    *os << c.name;
}

class BadCommandTest : public CommandTest, public ::testing::WithParamInterface<BadCommand> {};

TEST_P(BadCommandTest, IsRefused) {
    // A valid flash comes first, so that a refusal is due to the arguments under test and not to a
    // missing directory.
    ASSERT_EQ(flashsim({"create", dir_}).status, 0);
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args)
        if (a == "DIR") a = dir_;
    RunResult r = flashsim(args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_FALSE(r.err.empty());
    // Opening the flash again also shows that the refused command left it readable.
    EXPECT_TRUE(Flash::open(dir_).log_lines().empty());
}

// Status 2 goes with a command line of the wrong shape: no command, an unknown one, no log switch,
// or no "--" before the program. Status 1 goes with a known command that cannot be carried out as
// given. Block indexes start at 0, so refusing index 4 as past the end means mtd1 has at most four
// blocks.
const BadCommand bad_commands[] = {
    {"NoCommand", {}, 2},
    {"UnknownCommand", {"melt", "DIR"}, 2},
    {"PageSizeWithoutPreset", {"create", "DIR", "--page", "1024"}, 1},
    {"PartitionNotWholeBlocks", {"create", "DIR", "--parts", "1M,100K"}, 1},
    {"PartitionSizeNotANumber", {"create", "DIR", "--parts", "1M,lots"}, 1},
    {"FaultOnNoDevice", {"fault", "DIR", "mtd10", "bad", "0"}, 1},
    {"FaultNotADeviceName", {"fault", "DIR", "mtdx", "bad", "0"}, 1},
    {"FaultOfUnknownKind", {"fault", "DIR", "mtd1", "melted", "0"}, 1},
    {"FaultPastTheEnd", {"fault", "DIR", "mtd1", "erase-fail", "4"}, 1},
    {"DeviceFaultWithIndex", {"fault", "DIR", "mtd1", "missing", "3"}, 1},
    {"AllForAPageFault", {"fault", "DIR", "mtd1", "read-fail", "all"}, 1},
    {"BitflipsWithoutACount", {"fault", "DIR", "mtd1", "bitflips", "3"}, 1},
    {"BitflipsOfNone", {"fault", "DIR", "mtd1", "bitflips", "3", "0"}, 1},
    {"CountForAKindWithoutOne", {"fault", "DIR", "mtd1", "ecc-fail", "3", "2"}, 1},
    {"CutWithoutANumber", {"fault", "DIR", "mtd1", "cut"}, 1},
    {"CutAtZero", {"fault", "DIR", "mtd1", "cut", "0"}, 1},
    {"CutOfAll", {"fault", "DIR", "mtd1", "cut", "all"}, 1},
    {"SwitchWithAnIndex", {"fault", "DIR", "mtd1", "memread-unknown", "1"}, 1},
    {"ErrnoFaultWithoutAnErrno", {"fault", "DIR", "mtd1", "erase-errno", "1"}, 1},
    {"ErrnoFaultWithANumber", {"fault", "DIR", "mtd1", "program-errno", "1", "4"}, 1},
    {"ErrnoFaultWithAnUnknownName", {"fault", "DIR", "mtd1", "memwrite-errno", "1", "EMELT"}, 1},
    {"ErrnoFaultPastTheEnd", {"fault", "DIR", "mtd1", "badblock-errno", "4", "EIO"}, 1},
    {"LogWithoutSwitch", {"log", "DIR"}, 2},
    {"RunWithoutSeparator", {"run", "DIR", FLASHSIM_PROBE}, 2},
    {"RunOfNoSuchProgram", {"run", "DIR", "--", "no-such-program-here"}, 1},
    {"InfoOfNoFlash", {"info", "/nonexistent/flash"}, 1},
};

INSTANTIATE_TEST_SUITE_P(Cli, BadCommandTest, ::testing::ValuesIn(bad_commands),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace flashsim::testing
