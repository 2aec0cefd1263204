// What dump writes beside the ten files: MANIFEST and SHA256SUMS; and the
// dump files, never written through a planted symbolic link.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support.h"

namespace {

// Runs dump on a simulated flash and compares the descriptions it leaves in the working directory
// with text built here. The full comparison joins kHeader and one stanza per partition, computed
// from the flash's geometry and the blocks the test marked bad, and lets sha256sum itself check
// the sums. The tests with faults look for single lines instead, since stanza knows only a read
// without ECC findings. Data and faults have to be in place before the tool runs, because dump
// records what it meets.
std::string text_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The lines MANIFEST holds for one partition.
std::string stanza(int mtd, const flashsim::Flash& flash, uint32_t records,
                   const std::vector<uint32_t>& bad_blocks) {
    const auto g = flash.geometry();
    const std::string p = "mtd" + std::to_string(mtd) + " ";
    std::string bad;
    // Offsets are bytes from the partition's start, not block numbers: with 64 pages of 2048 bytes
    // to a block, blocks 0 and 7 give 0 and 0xe0000. Each entry brings its own leading space, so
    // the list joins straight onto "bad-blocks".
    for (uint32_t b : bad_blocks) bad += " 0x" + hex(b * g.block);
    if (bad.empty()) bad = " none";
    // The newline in front is the blank line that separates a stanza from the text above it. The
    // three ECC counts are fixed at 0, so this fits only partitions without read faults.
    return "\n" + p + "device /dev/mtd" + std::to_string(mtd) + "\n" + p + "file " +
           kLayout[mtd].dump_file + "\n" + p + "size " + std::to_string(flash.size(mtd)) + "\n" +
           p + "erasesize " + std::to_string(g.block) + "\n" + p + "writesize " +
           std::to_string(g.page) + "\n" + p + "oobsize " + std::to_string(g.oob) + "\n" + p +
           "records " + std::to_string(records) + "\n" + p + "bad-blocks" + bad + "\n" + p +
           "unreadable-pages 0\n" + p + "uncorrectable-pages 0\n" + p + "corrected-bitflips 0\n";
}

// Compared byte for byte, comment lines included. It ends without a blank line because each stanza
// brings its own.
const std::string kHeader =
    "# nandtool dump manifest: what the dump saved, one line per fact.\n"
    "# Sizes and counts in decimal, offsets in hexadecimal from the start of\n"
    "# the partition. The files' checksums are in SHA256SUMS.\n"
    "format 1\n";

// The parameter is the page size in bytes.
class DumpManifest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DumpManifest, DescribesEveryPartitionAndSha256sumAgrees) {
    SimFixture sim(GetParam());
    auto& flash = sim.flash();
    const auto g = sim.geo();
    for (int mtd = 0; mtd < 10; ++mtd) {
        // Half of the partition gets random bytes under its own seed, 70 to 79; the test leaves
        // the other half unprogrammed.
        flash.program(mtd, 0, random_bytes(flash.size(mtd) / 2, 70 + static_cast<uint32_t>(mtd)));
    }
    // The bad blocks are given in the order dump should list them. They cover a partition's first
    // block, its last one, two in one partition, and partitions with none.
    std::vector<std::vector<uint32_t>> bad(10);
    bad[0] = {1};
    bad[4] = {0, 7};
    bad[9] = {flash.size(9) / g.block - 1};
    for (int mtd = 0; mtd < 10; ++mtd) {
        for (uint32_t b : bad[mtd]) flash.fault(mtd, "bad", b);
    }
    auto r = sim.tool({"dump"});
    // Bad blocks alone don't make a dump fail.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string want = kHeader;
    for (int mtd = 0; mtd < 10; ++mtd) {
        const uint32_t pages_per_block = g.block / g.page;
        // A record is one page, and the pages of bad blocks have none: 2 MiB in 2048-byte pages is
        // 1024 records, and two bad blocks of 64 pages leave 896.
        const auto records =
            static_cast<uint32_t>(flash.size(mtd) / g.page - bad[mtd].size() * pages_per_block);
        want += stanza(mtd, flash, records, bad[mtd]);
    }
    EXPECT_EQ(text_file(sim.path("MANIFEST")), want);

    // Run in the working directory, since SHA256SUMS names the files without a path.
    auto check = flashsim::run(sim.flash().dir(), {"sha256sum", "-c", "SHA256SUMS"}, sim.path(""));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    std::string ok;
    for (const LayoutPartition& part : kLayout) ok += std::string(part.dump_file) + ": OK\n";
    // sha256sum reports in the order of its list, so equality also fixes the order of the entries
    // and rules out a missing or extra one.
    EXPECT_EQ(check.out, ok);
}

INSTANTIATE_TEST_SUITE_P(Geometries, DumpManifest, ::testing::Values(512u, 2048u, 4096u));

// The same flash gives the same description, byte for byte: nothing in it
// depends on when or where the dump ran.
TEST(DumpManifestRepeat, TwoDumpsAgree) {
    SimFixture sim;
    sim.flash().program(6, 0, random_bytes(300000, 3));
    sim.flash().fault(6, "bad", 2);
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    const std::string manifest = text_file(sim.path("MANIFEST"));
    const std::string sums = text_file(sim.path("SHA256SUMS"));
    // The second dump runs in the same directory, over the files of the first.
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    EXPECT_EQ(text_file(sim.path("MANIFEST")), manifest);
    EXPECT_EQ(text_file(sim.path("SHA256SUMS")), sums);
}

// The ECC's findings of each partition, as the dump met them, on both read
// paths: uncorrectable pages, pages that could not be read, corrected flips.
TEST(DumpManifestEcc, RecordsWhatTheEccFound) {
    for (bool without_memread : {false, true}) {
        SCOPED_TRACE(without_memread ? "without MEMREAD" : "with MEMREAD");
        SimFixture sim;
        sim.flash().program(4, 0, random_bytes(300000, 5));
        // Two pages in different blocks (3 in block 0, 70 in block 1), so the count has to add up
        // across blocks.
        sim.flash().fault(4, "ecc-fail", 3);
        sim.flash().fault(4, "ecc-fail", 70);
        sim.flash().fault(5, "read-fail", 1);
        // One flip on page 2 and two on page 9 make the 3 expected below: flips are summed, not
        // pages counted.
        sim.flash().fault(6, "bitflips", 2, 1);
        sim.flash().fault(6, "bitflips", 9, 2);
        if (without_memread) {
            // Only the partitions whose counts are checked for faults lose MEMREAD; the expected
            // lines are the same either way.
            for (int mtd : {4, 5, 6}) sim.flash().fault(mtd, "memread-unknown");
        }
        // The ECC losses make the status 1, yet the manifest must be there to read.
        EXPECT_EQ(sim.tool({"dump"}).status, 1);
        const std::string manifest = text_file(sim.path("MANIFEST"));
        // The closing newline keeps a count of 2 from matching 20. No fault is planted on mtd7,
        // which shows that findings don't carry over from mtd6.
        for (const char* line : {"mtd4 uncorrectable-pages 2\n", "mtd4 unreadable-pages 0\n",
                                 "mtd5 unreadable-pages 1\n", "mtd6 corrected-bitflips 3\n",
                                 "mtd6 uncorrectable-pages 0\n", "mtd7 corrected-bitflips 0\n"}) {
            EXPECT_NE(manifest.find(line), std::string::npos) << line << manifest;
        }
    }
}

// A partition whose file couldn't be written is left out of both descriptions.
TEST(DumpManifestFailure, UnwrittenFileIsNotDescribed) {
    SimFixture sim;
    // A directory under the dump file's name can't be opened for writing, which makes just this
    // one file fail.
    ASSERT_EQ(mkdir(sim.path("rootfs_1.mem").c_str(), 0755), 0);
    auto r = sim.tool({"dump"});
    EXPECT_EQ(r.status, 1);
    const std::string manifest = text_file(sim.path("MANIFEST"));
    EXPECT_EQ(manifest.find("mtd7 "), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("mtd8 file app_0.mem\n"), std::string::npos);
    const std::string sums = text_file(sim.path("SHA256SUMS"));
    EXPECT_EQ(sums.find("rootfs_1.mem"), std::string::npos);
    // The two spaces are sha256sum's own separator between sum and name.
    EXPECT_NE(sums.find("  app_1.mem\n"), std::string::npos);
}

TEST(DumpManifestFailure, MissingDeviceStillDescribesTheFilesBefore) {
    // Five sizes give mtd0 to mtd4 only, so opening /dev/mtd5 fails.
    SimFixture sim(2048, {1 << 20, 512 << 10, 512 << 10, 512 << 10, 2 << 20});
    auto r = sim.tool({"dump"});
    EXPECT_EQ(r.status, 1);
    // The two descriptions follow the error directly: dump doesn't go on to mtd6, but still
    // describes what it has saved.
    EXPECT_NE(r.out.find("fail to open /dev/mtd5: error -1\nWriting MANIFEST .....\n"
                         "Writing SHA256SUMS .....\n"),
              std::string::npos)
        << r.out;
    auto check = flashsim::run(sim.flash().dir(), {"sha256sum", "-c", "SHA256SUMS"}, sim.path(""));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("kernel_0.mem: OK\n"), std::string::npos);
    EXPECT_EQ(text_file(sim.path("MANIFEST")).find("mtd5"), std::string::npos);
}

struct PlantedLink {
    const char* name;   // planted under this name in the working directory
    const char* lines;  // what the console shows about it
};

void PrintTo(const PlantedLink& c, std::ostream* os) {
    *os << c.name;
}

class DumpPlantedLink : public ::testing::TestWithParam<PlantedLink> {};

// A link planted under a name the dump writes is not followed: that file
// fails with its report, its target stays as it was, the rest is dumped.
TEST_P(DumpPlantedLink, IsNotFollowed) {
    SimFixture sim;
    const Bytes victim{'k', 'e', 'e', 'p'};
    write_file(sim.path("victim"), victim);
    // The target is relative, so it resolves beside the link, to the victim file.
    ASSERT_EQ(symlink("victim", sim.path(GetParam().name).c_str()), 0);
    auto r = sim.tool({"dump"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(GetParam().lines), std::string::npos) << r.out;
    // This is the system's text for ELOOP, which open gives when O_NOFOLLOW meets a symbolic link.
    EXPECT_NE(r.err.find("open file failed: Too many levels of symbolic links\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(sim.path("victim")), victim);
    struct stat st {};
    // lstat looks at the link itself where stat would follow it. The link must still be one, not
    // replaced by a regular file.
    ASSERT_EQ(lstat(sim.path(GetParam().name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    for (const LayoutPartition& part : kLayout) {
        const char* name = part.dump_file;
        // Compared as strings, not pointers. For MANIFEST and SHA256SUMS nothing is skipped, so
        // all the dump files must exist.
        if (std::string(name) != GetParam().name) {
            EXPECT_TRUE(file_exists(sim.path(name))) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, DumpPlantedLink,
    ::testing::Values(
        PlantedLink{
            "kernel_1.mem",
            "Dumping kernel_1.mem .....\nmtd_open: /dev/mtd5\nDumping boot partition failed.\n"
            "Dumping rootfs_0.mem ....."},
        PlantedLink{"MANIFEST",
                    "Writing MANIFEST .....\nWriting MANIFEST failed.\n"
                    "Writing SHA256SUMS .....\n"},
        PlantedLink{"SHA256SUMS", "Writing SHA256SUMS .....\nWriting SHA256SUMS failed.\n"}),
    [](const auto& p) {
        // gtest allows only letters, digits and underscores in a test name, so the name with a dot
        // is replaced.
        return std::string(p.param.name == std::string("kernel_1.mem") ? "dump_file"
                                                                       : p.param.name);
    });

}  // namespace
