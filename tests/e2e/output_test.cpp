// Where the read commands put their output: standard output ("-"), and the
// outputs refused because writing there would program the flash.
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

// Runs read with different outputs and checks where the bytes and the console lines end up. For
// standard output the same read is done twice, once into a file and once to "-", and the file's
// run serves as the reference for both streams. For outputs that lead to an MTD device, the
// simulator's log and program counts prove that the refusal came before the flash was touched.
// Partitions are filled with random bytes first, so that equal results mean equal data.
void fill(flashsim::Flash& flash, int mtd, uint32_t seed) {
    flash.program(mtd, 0, random_bytes(flash.size(mtd), seed));
}

// Replaces the first occurrence only. Text without it comes back unchanged, so a missing console
// line shows up as a failed comparison.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct StdoutCase {
    const char* name;
    std::vector<std::string> args;  // the read, with "FILE" for the output
};

void PrintTo(const StdoutCase& c, std::ostream* os) {
    *os << c.name;
}

// Each read is combined with each page size: 4 × 3 = 12 tests.
class ReadToStdout : public ::testing::TestWithParam<std::tuple<StdoutCase, uint32_t>> {};

// Works on its own copy of the arguments, so one case can serve for both the file and "-".
std::vector<std::string> with_output(std::vector<std::string> args, const std::string& out) {
    for (auto& a : args) {
        if (a == "FILE") a = out;
    }
    return args;
}

// "-" gives the very bytes the file would hold on standard output, and every
// console line, in the same order, on standard error.
TEST_P(ReadToStdout, SameBytesAsTheFileAndTheConsoleOnStderr) {
    const auto& [c, page] = GetParam();
    SimFixture sim(page);
    // Seeds 40 to 49 give each partition its own bytes, so reading the wrong one would show.
    for (int mtd = 0; mtd < 10; ++mtd) fill(sim.flash(), mtd, 40 + static_cast<uint32_t>(mtd));
    // With 128 KiB blocks the reads of mtd4 have to get past this block: 0x30000 bytes are one and
    // a half blocks.
    sim.flash().fault(4, "bad", 1);
    // The random fill holds no settings, so two are written for the environment read to give back.
    if (c.args[1] == "mtd3") {
        write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n', 'b', '=', '2', '\n'});
        ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    }
    auto file = sim.tool(with_output(c.args, "out.bin"));
    ASSERT_EQ(file.status, 0) << file.out << file.err;
    // With nothing on standard error here, the piped run's standard error can be compared whole
    // with this run's standard output.
    ASSERT_EQ(file.err, "");
    auto piped = sim.tool(with_output(c.args, "-"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    const Bytes want = read_file(sim.path("out.bin"));
    // Two empty outputs would be equal and prove nothing.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), want);
    EXPECT_EQ(piped.err, replaced(file.out, "save to file out.bin", "save to file -"));
    // "-" must not be taken for a file name.
    EXPECT_FALSE(file_exists(sim.path("-")));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadToStdout,
    ::testing::Combine(::testing::Values(StdoutCase{"plain", {"read", "mtd4", "0", "FILE"}},
                                         StdoutCase{"plain_part",
                                                    {"read", "mtd4", "0x30000", "FILE"}},
                                         StdoutCase{"boot_region", {"read", "mtd0", "0", "FILE"}},
                                         StdoutCase{"environment", {"read", "mtd3", "0", "FILE"}}),
                       ::testing::Values(512u, 2048u, 4096u)),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).name) + "_" + std::to_string(std::get<1>(p.param));
    });

// A pipeline as in "nandtool read mtd6 0 - | gzip > rootfs.gz".
TEST(ReadToStdoutPipe, ThroughGzipEqualsTheFile) {
    SimFixture sim;
    fill(sim.flash(), 6, 9);
    ASSERT_EQ(sim.tool({"read", "mtd6", "0", "rootfs.bin"}).status, 0);
    auto r =
        checked_run(sim.flash().dir(),
                    {"/bin/sh", "-c",
                     std::string(NANDTOOL_PATH) +
                         " read mtd6 0 - | gzip -c > rootfs.gz && gzip -dc rootfs.gz > back.bin"},
                    sim.path(""));
    // A pipeline's status is that of its last command, gzip, so a failure of nandtool wouldn't
    // show here; the comparison of the files below is what catches it.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The size is printed in hexadecimal: a requested size of 0 read the whole partition, 4 MiB.
    EXPECT_NE(r.err.find("Read size 400000, save to file -\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(sim.path("back.bin")), read_file(sim.path("rootfs.bin")));
}

// The output's last write fails: a report and status 1, the console on stderr.
TEST(ReadToStdoutPipe, FullStandardOutputIsAFailure) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    SimFixture sim;
    auto r = checked_run(
        sim.flash().dir(),
        {"/bin/sh", "-c", std::string(NANDTOOL_PATH) + " read mtd1 0x800 - > /dev/full"},
        sim.path(""));
    // Here a failed write gives 1; 255 is the status of an output refused beforehand, as in
    // MtdOutput.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("mtd_open: /dev/mtd1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("write file failed: No space left on device\noperation failed\n"),
              std::string::npos)
        << r.err;
}

struct MtdOutputCase {
    const char* name;
    std::vector<std::string> args;
    const char* shown;  // the name in the refusal line
};

void PrintTo(const MtdOutputCase& c, std::ostream* os) {
    *os << c.name;
}

class MtdOutput : public ::testing::TestWithParam<MtdOutputCase> {};

// Refused before the partition is opened; nothing on either device changes.
TEST_P(MtdOutput, IsRefusedBeforeAnyRead) {
    const MtdOutputCase& c = GetParam();
    SimFixture sim;
    fill(sim.flash(), 4, 5);
    const Bytes before = sim.flash().data(4);
    ASSERT_EQ(symlink("/dev/mtd4", sim.path("link-to-mtd4").c_str()), 0);
    // A link to a link, so that looking one step ahead isn't enough to find the device.
    ASSERT_EQ(symlink("link-to-mtd4", sim.path("link-to-link").c_str()), 0);
    // Switched on after the fill, so that the log can hold only what the tool does.
    sim.flash().log(true);
    auto r = sim.tool(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "MTD device /dev/" + c.args[1] + "\n" + c.shown +
                         " is an MTD device, refusing to write to it\n");
    EXPECT_EQ(r.err, "");
    // An empty log means that no call of the tool reached the simulated flash.
    EXPECT_TRUE(sim.flash().log_lines().empty());
    EXPECT_EQ(sim.flash().data(4), before);
    // The fill programmed each page once. A second programming with the same bytes would leave the
    // data equal but raise the count to 2.
    for (uint8_t n : sim.flash().program_counts(4)) ASSERT_EQ(n, 1);
}

// The node itself, its read-only twin, a path with detours, and links: in each the refusal shows
// the name as it was given, not where it leads.
INSTANTIATE_TEST_SUITE_P(
    Outputs, MtdOutput,
    ::testing::Values(
        MtdOutputCase{"plain", {"read", "mtd1", "0", "/dev/mtd4"}, "/dev/mtd4"},
        MtdOutputCase{"boot_region", {"read", "mtd0", "0", "/dev/mtd4"}, "/dev/mtd4"},
        MtdOutputCase{"environment", {"read", "mtd3", "0", "/dev/mtd4"}, "/dev/mtd4"},
        MtdOutputCase{"itself", {"read", "mtd4", "0", "/dev/mtd4"}, "/dev/mtd4"},
        MtdOutputCase{"read_only_node", {"read", "mtd1", "0", "/dev/mtd4ro"}, "/dev/mtd4ro"},
        MtdOutputCase{
            "round_about_path", {"read", "mtd1", "0", "/dev/../dev/./mtd4"}, "/dev/../dev/./mtd4"},
        MtdOutputCase{"symbolic_link", {"read", "mtd1", "0", "link-to-mtd4"}, "link-to-mtd4"},
        MtdOutputCase{"link_to_a_link", {"read", "mtd1", "0", "link-to-link"}, "link-to-link"}),
    [](const auto& p) { return std::string(p.param.name); });

// Only where the path leads counts, not how the name looks.
TEST(MtdOutputName, AFileNamedLikeADeviceIsAFile) {
    SimFixture sim;
    auto r = sim.tool({"read", "mtd1", "0x800", "mtd4"});
    EXPECT_EQ(r.status, 0) << r.out;
    // 0x800 bytes are one 2048-byte page, and the file holds its OOB bytes as well: 2048 + 64 =
    // 2112.
    EXPECT_EQ(read_file(sim.path("mtd4")).size(), sim.geo().page + sim.geo().oob);
}

}  // namespace
