// restore and restore mtdx <file>: dump files written back, every refusal
// before anything is erased, failing blocks on the way.
#include <gtest/gtest-spi.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support.h"

namespace fs = std::filesystem;

namespace {

// OOB bytes of a page of one's own, as `nandwrite --oob` leaves them: the
// simulator keeps its OOB in a file of its state.
void set_oob(flashsim::Flash& flash, int mtd, uint32_t page, uint8_t seed) {
    const std::string path = flash.dir() + "/mtd" + std::to_string(mtd) + ".oob";
    Bytes oob = read_file(path);
    const uint32_t spare = flash.geometry().oob;
    // Bytes 8 to 11 are free in the Hamming layouts of all three chips, away
    // from the bad-block marker.
    for (uint32_t i = 8; i < 12; ++i) oob[page * spare + i] = static_cast<uint8_t>(seed + i);
    write_file(path, oob);
}

// Bad blocks in three partitions (one in the boot region), page data in the
// first part of each partition, erased pages after it, and pages with OOB
// bytes of their own, one of them with erased data.
std::vector<std::vector<uint32_t>> prepare(flashsim::Flash& flash) {
    const auto g = flash.geometry();
    for (int mtd = 0; mtd < 10; ++mtd) {
        const uint32_t pages = flash.size(mtd) / g.page;
        flash.program(mtd, 0,
                      random_bytes(size_t{pages / 2} * g.page, 500 + static_cast<uint32_t>(mtd)));
        set_oob(flash, mtd, 1, static_cast<uint8_t>(mtd));
        set_oob(flash, mtd, pages * 5 / 8, static_cast<uint8_t>(0x40 + mtd));
    }
    std::vector<std::vector<uint32_t>> bad(10);
    bad[0] = {1};
    bad[4] = {2, 3};
    bad[9] = {flash.size(9) / g.block - 1};
    for (int mtd = 0; mtd < 10; ++mtd) {
        for (uint32_t b : bad[mtd]) flash.fault(mtd, "bad", b);
    }
    return bad;
}

std::map<std::string, Bytes> dump_files(const SimFixture& sim) {
    std::map<std::string, Bytes> files;
    for (const LayoutPartition& part : kLayout)
        files[part.dump_file] = read_file(sim.path(part.dump_file));
    files["MANIFEST"] = read_file(sim.path("MANIFEST"));
    files["SHA256SUMS"] = read_file(sim.path("SHA256SUMS"));
    return files;
}

// The devices checked stay locked until they are written: a second writer
// that comes between the checks and the writing of the last partition is
// refused, and the restore completes.
TEST(RestoreLocks, HoldsEveryDeviceFromTheChecksToTheWriting) {
    SimFixture sim;
    auto& flash = sim.flash();
    prepare(flash);
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    const Bytes app = flash.data(9);
    LogGate gate(flash);
    Spawned restore(sim, {"restore"});
    // The first flash read of the write pass (it compares before it erases;
    // the checks read only the files): every check is done.
    while (gate.next_line().find("MEMREAD") == std::string::npos) {
    }
    ASSERT_EQ(::kill(restore.pid(), SIGSTOP), 0);
    gate.drain_in_background();
    auto second = sim.tool({"erase", "mtd9"});
    EXPECT_EQ(second.status, 255) << second.out << second.err;
    EXPECT_TRUE(second.out.ends_with("/dev/mtd9 is busy\n")) << second.out;
    ASSERT_EQ(::kill(restore.pid(), SIGCONT), 0);
    auto r = restore.wait();
    gate.finish();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Restore success\n")) << r.out;
    EXPECT_EQ(flash.data(9), app);
}

class RestoreRoundTrip : public ::testing::TestWithParam<uint32_t> {};

// dump, erase all ten, restore, dump again: the same flash, the same files.
TEST_P(RestoreRoundTrip, GivesBackTheFlashThatWasDumped) {
    SimFixture sim(GetParam());
    auto& flash = sim.flash();
    const auto g = sim.geo();
    prepare(flash);
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    const auto before = dump_files(sim);
    const FlashSnapshot flash_before = snapshot(flash);
    for (int mtd = 0; mtd < 10; ++mtd) {
        ASSERT_EQ(sim.tool({"erase", "mtd" + std::to_string(mtd)}).status, 0);
    }

    auto r = sim.tool({"restore"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::string head = "RESTORE\nRestore Nand flash from files\n";
    for (int mtd = 0; mtd < 10; ++mtd) {
        head += std::string("Checking ") + kLayout[mtd].dump_file + " .....\nmtd_open: /dev/mtd" +
                std::to_string(mtd) + "\n";
    }
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    // The devices opened for the checks stay open and locked for the writing.
    EXPECT_NE(r.out.find("Restoring boot.mem .....\n"), std::string::npos);
    EXPECT_EQ(r.out.find("mtd_open", head.size()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 16), "Restore success\n");

    const FlashSnapshot flash_after = snapshot(flash);
    for (int mtd = 0; mtd < 10; ++mtd) {
        EXPECT_EQ(flash_after.data[mtd], flash_before.data[mtd]) << "mtd" << mtd;
        EXPECT_EQ(flash_after.oob[mtd], flash_before.oob[mtd]) << "mtd" << mtd;
        // Records of all 0xFF stay erased; the erased page with OOB bytes of
        // its own is programmed.
        const Bytes counts = flash.program_counts(mtd);
        const uint32_t pages = flash.size(mtd) / g.page;
        EXPECT_EQ(counts[pages * 5 / 8], 1) << "mtd" << mtd;
        EXPECT_EQ(counts[pages * 5 / 8 + 1], 0) << "mtd" << mtd;
    }
    expect_no_double_program(flash);

    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    const auto again = dump_files(sim);
    for (const auto& [name, bytes] : before) EXPECT_EQ(again.at(name), bytes) << name;
}

INSTANTIATE_TEST_SUITE_P(Geometries, RestoreRoundTrip, ::testing::Values(512u, 2048u, 4096u));

struct Refusal {
    const char* name;
    // Damages the dump in the working directory or changes the flash after
    // the dump; `root` is a second flash's directory for the foreign cases.
    std::function<void(SimFixture&)> damage;
    const char* line;  // the refusal line
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

void remove_line_with(const std::string& path, const std::string& text) {
    Bytes in = read_file(path);
    std::string s(in.begin(), in.end()), out;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find('\n', at);
        end = end == std::string::npos ? s.size() : end + 1;
        std::string line = s.substr(at, end - at);
        if (line.find(text) == std::string::npos) out += line;
        at = end;
    }
    write_file(path, Bytes(out.begin(), out.end()));
}

void replace_text(const std::string& path, const std::string& from, const std::string& to) {
    Bytes in = read_file(path);
    std::string s(in.begin(), in.end());
    s.replace(s.find(from), from.size(), to);
    write_file(path, Bytes(s.begin(), s.end()));
}

void cut(const std::string& path, size_t bytes) {
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) - bytes)), 0);
}

class RestoreRefusal : public ::testing::TestWithParam<Refusal> {};

// Refused with its line and 255; nothing on the flash changed, not even in
// the partitions whose files were fine.
TEST_P(RestoreRefusal, LeavesTheFlashUntouched) {
    SimFixture sim;
    prepare(sim.flash());
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    GetParam().damage(sim);
    const FlashSnapshot before = snapshot(sim.flash());
    sim.flash().log(true);
    auto r = sim.tool({"restore"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(std::string(GetParam().line) + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("Restoring"), std::string::npos) << r.out;
    EXPECT_FALSE(wrote_anything(sim.flash()));
    expect_unchanged_except(sim.flash(), before);
}

const uint32_t kRecord = 2048 + 64;

INSTANTIATE_TEST_SUITE_P(
    Damage, RestoreRefusal,
    ::testing::Values(
        Refusal{"missing", [](SimFixture& s) { fs::remove(s.path("kernel_1.mem")); },
                "kernel_1.mem is missing"},
        Refusal{"directory",
                [](SimFixture& s) {
                    fs::remove(s.path("app_0.mem"));
                    fs::create_directory(s.path("app_0.mem"));
                },
                "app_0.mem is not a regular file"},
        Refusal{"one_byte_short", [](SimFixture& s) { cut(s.path("rootfs_1.mem"), 1); },
                "rootfs_1.mem: 4325375 bytes are not a whole number of 2112-byte records"},
        Refusal{"one_record_short", [](SimFixture& s) { cut(s.path("loader_1.mem"), kRecord); },
                "loader_1.mem holds 255 records, MANIFEST gives 256"},
        Refusal{"one_byte_changed",
                [](SimFixture& s) {
                    Bytes b = read_file(s.path("kernel_0.mem"));
                    b[12345] ^= 0x01;
                    write_file(s.path("kernel_0.mem"), b);
                },
                "kernel_0.mem: SHA-256 does not match SHA256SUMS"},
        Refusal{"checksum_missing",
                [](SimFixture& s) { remove_line_with(s.path("SHA256SUMS"), "app_1.mem"); },
                "app_1.mem is not in SHA256SUMS"},
        Refusal{"not_in_manifest",
                [](SimFixture& s) { remove_line_with(s.path("MANIFEST"), "mtd7 "); },
                "rootfs_1.mem is not in MANIFEST"},
        Refusal{
            "manifest_damaged",
            [](SimFixture& s) { replace_text(s.path("MANIFEST"), "mtd2 records", "mtd2 recods"); },
            "MANIFEST: line 36: unknown key"},
        Refusal{
            "another_geometry",
            [](SimFixture& s) {
                replace_text(s.path("MANIFEST"), "mtd5 oobsize 64", "mtd5 oobsize 128");
            },
            "kernel_1.mem: MANIFEST gives size 2097152, erase block 131072, page 2048, OOB 128; "
            "the partition has size 2097152, erase block 131072, page 2048, OOB 64"},
        Refusal{"block_gone_bad_since", [](SimFixture& s) { s.flash().fault(8, "bad", 5); },
                "app_0.mem holds 512 records, more than the 448 good pages of the partition"},
        Refusal{"read_only_partition", [](SimFixture& s) { s.flash().fault(0, "readonly"); },
                "fail to open /dev/mtd0: error -1"}),
    [](const auto& p) { return std::string(p.param.name); });

// Every file is checked, so all that is wrong shows at once.
TEST(RestoreRefusalAll, NamesEveryRefusedFile) {
    SimFixture sim;
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    fs::remove(sim.path("boot.mem"));
    cut(sim.path("app_1.mem"), 7);
    auto r = sim.tool({"restore"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Checking boot.mem .....\nmtd_open: /dev/mtd0\nboot.mem is missing\n"
                         "Checking loader_0.mem"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("app_1.mem: 1081337 bytes are not a whole number of 2112-byte records\n"),
              std::string::npos)
        << r.out;
}

// The boot copies must stay where they are: the bad blocks of the boot region
// must be those of the dump. The dump comes from a second flash whose bad
// blocks differ.
struct BootCase {
    const char* name;
    std::vector<uint32_t> dumped_bad;  // mtd0 blocks bad where the dump was made
    std::vector<uint32_t> now_bad;     // and where it is restored
    bool manifest;
    const char* line;      // nullptr: accepted
    bool in_place = true;  // accepted with every record where it was dumped
};

void PrintTo(const BootCase& c, std::ostream* os) {
    *os << c.name;
}

class RestoreBootRegion : public ::testing::TestWithParam<BootCase> {};

TEST_P(RestoreBootRegion, KeepsTheCopiesInPlace) {
    const BootCase& c = GetParam();
    SimFixture source, target;
    source.flash().program(0, 0, random_bytes(0x80000, 77));
    for (uint32_t b : c.dumped_bad) source.flash().fault(0, "bad", b);
    for (uint32_t b : c.now_bad) target.flash().fault(0, "bad", b);
    ASSERT_EQ(source.tool({"dump"}).status, 0);
    const std::string dir = source.path("");
    if (!c.manifest) fs::remove(source.path("MANIFEST"));
    const FlashSnapshot before = snapshot(target.flash());
    auto r = target.tool({"restore", "mtd0", dir + "boot.mem"});
    if (c.line == nullptr) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (c.in_place) {
            EXPECT_EQ(target.flash().data(0), source.flash().data(0));
        }
        return;
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(std::string(dir) + c.line + "\n"), std::string::npos) << r.out;
    expect_unchanged_except(target.flash(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreBootRegion,
    ::testing::Values(
        BootCase{"same_bad_blocks", {2}, {2}, true, nullptr},
        BootCase{"other_bad_block_past_the_region", {5}, {6}, true, nullptr},
        BootCase{"bad_block_moved_into_the_region",
                 {5},
                 {1},
                 true,
                 "boot.mem: the bad blocks of the boot region differ from MANIFEST (now 0x20000, "
                 "at dump time none)"},
        BootCase{"bad_block_moved_in_the_region",
                 {1},
                 {3},
                 true,
                 "boot.mem: the bad blocks of the boot region differ from MANIFEST (now 0x60000, "
                 "at dump time 0x20000)"},
        // Without a manifest only the count can be held: the records move.
        BootCase{"no_manifest_same_count", {1}, {6}, false, nullptr, false},
        BootCase{"no_manifest_fewer_records",
                 {1},
                 {},
                 false,
                 "boot.mem holds 448 records, but the boot partition has 512 good pages"}),
    [](const auto& p) { return std::string(p.param.name); });

// restore mtdx takes any dump-format file: another slot's dump, a plain
// read's output, a file that no manifest describes.
TEST(RestoreOne, KernelBackupIntoTheOtherSlot) {
    SimFixture sim;
    sim.flash().program(4, 0, random_bytes(700000, 4));
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    auto r = sim.tool({"restore", "mtd5", "kernel_0.mem"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "MTD device /dev/mtd5\nRestore partition from file\nmtd_open: /dev/mtd5\n"
              "Restoring kernel_0.mem .....\n"
              // The blocks of erased records find mtd5 erased already.
              "10 of 16 blocks already held the image\nRestore success\n");
    EXPECT_EQ(sim.flash().data(5), sim.flash().data(4));
    EXPECT_EQ(sim.flash().oob(5), sim.flash().oob(4));
}

TEST(RestoreOne, ShortReadOutputLeavesTheRestErased) {
    SimFixture sim;
    const auto g = sim.geo();
    sim.flash().program(6, 0, random_bytes(sim.flash().size(6), 6));
    ASSERT_EQ(sim.tool({"read", "mtd6", "0x30000", "head.bin"}).status, 0);
    auto r = sim.tool({"restore", "mtd6", "head.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Bytes data = sim.flash().data(6);
    const Bytes want = random_bytes(sim.flash().size(6), 6);
    EXPECT_EQ(slice(data, 0, 0x30000), slice(want, 0, 0x30000));
    EXPECT_EQ(slice(data, 0x30000, data.size()), Bytes(data.size() - 0x30000, 0xFF));
    (void)g;
}

TEST(RestoreOne, DescriptionInTheFilesFolderIsHeld) {
    SimFixture sim;
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    fs::create_directory(sim.path("backup"));
    for (const char* name : {"kernel_0.mem", "MANIFEST", "SHA256SUMS"}) {
        fs::copy_file(sim.path(name), sim.path(std::string("backup/") + name));
    }
    Bytes b = read_file(sim.path("backup/kernel_0.mem"));
    b[0] ^= 0x80;
    write_file(sim.path("backup/kernel_0.mem"), b);
    fs::copy_file(sim.path("backup/kernel_0.mem"), sim.path("renamed.mem"));
    sim.flash().log(true);
    auto r = sim.tool({"restore", "mtd4", "backup/kernel_0.mem"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("backup/kernel_0.mem: SHA-256 does not match SHA256SUMS\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(wrote_anything(sim.flash()));
    // Under a name no description lists, only the sizes are checked.
    EXPECT_EQ(sim.tool({"restore", "mtd4", "renamed.mem"}).status, 0);
}

TEST(RestoreOne, RefusalsOfAnyFile) {
    SimFixture sim;
    write_file(sim.path("odd.bin"), Bytes(kRecord * 3 + 5, 0));
    write_file(sim.path("big.bin"), Bytes(size_t{kRecord} * (256 + 1), 0));
    sim.flash().log(true);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"restore", "mtd4", "none.bin"}, "none.bin is missing"},
        {{"restore", "mtd4", "/dev/null"}, "/dev/null is not a regular file"},
        {{"restore", "mtd4", "odd.bin"},
         "odd.bin: 6341 bytes are not a whole number of 2112-byte records"},
        {{"restore", "mtd1", "big.bin"},
         "big.bin holds 257 records, more than the 256 good pages of the partition"},
    };
    for (const Case& c : cases) {
        auto r = sim.tool(c.args);
        EXPECT_EQ(r.status, 255) << c.line;
        EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(wrote_anything(sim.flash()));
}

// A block that fails is retired and its records go on in the next good block.
TEST(RestoreFailure, FailingBlockIsRetiredAndItsRecordsMoveOn) {
    SimFixture sim;
    const auto g = sim.geo();
    const uint32_t per_block = g.block / g.page;
    sim.flash().program(4, 0, random_bytes(0x60000, 14));
    ASSERT_EQ(sim.tool({"read", "mtd4", "0x60000", "head.bin"}).status, 0);
    // Erased, so that no block holds its records already.
    ASSERT_EQ(sim.tool({"erase", "mtd4"}).status, 0);
    sim.flash().fault(4, "program-fail", per_block + 5);
    sim.flash().fault(4, "erase-fail", 3);
    auto r = sim.tool({"restore", "mtd4", "head.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("block 0x20000 failed to program, marked bad\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("block 0x60000 failed to erase, marked bad\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(sim.flash().marked_blocks(4), (std::vector<uint32_t>{1, 3}));
    // Blocks 0, 2 and 4 hold the three blocks of records.
    const Bytes want = random_bytes(0x60000, 14);
    const Bytes data = sim.flash().data(4);
    EXPECT_EQ(slice(data, 0, 0x20000), slice(want, 0, 0x20000));
    EXPECT_EQ(slice(data, 0x40000, 0x60000), slice(want, 0x20000, 0x40000));
    EXPECT_EQ(slice(data, 0x80000, 0xa0000), slice(want, 0x40000, 0x60000));
    EXPECT_EQ(r.out.substr(r.out.size() - 16), "Restore success\n");
}

// Without room to move to (a whole dump fills its good pages), a failing block
// fails its partition; the others are restored.
TEST(RestoreFailure, NoRoomFailsThatPartitionOnly) {
    SimFixture sim;
    sim.flash().program(7, 0, random_bytes(100000, 7));
    sim.flash().program(8, 0, random_bytes(100000, 8));
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    for (int mtd = 0; mtd < 10; ++mtd)
        ASSERT_EQ(sim.tool({"erase", "mtd" + std::to_string(mtd)}).status, 0);
    sim.flash().fault(7, "program-fail", 1);
    auto r = sim.tool({"restore"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("block 0x0 failed to program, marked bad\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reached the end of this mtd partition\nRestoring rootfs_1.mem failed.\n"
                         "Restoring app_0.mem .....\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 15), "Restore failed\n");
    EXPECT_EQ(slice(sim.flash().data(8), 0, 100000), random_bytes(100000, 8));
}

// What doesn't read back as written is a failure, never "Restore success".
TEST(RestoreFailure, PageThatReadsBackWrongFails) {
    SimFixture sim;
    sim.flash().program(5, 0, random_bytes(50000, 5));
    ASSERT_EQ(sim.tool({"read", "mtd5", "0", "k.bin"}).status, 0);
    sim.flash().fault(5, "read-garbage", 3);
    auto r = sim.tool({"restore", "mtd5", "k.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("verify failed at 0x1800\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 15), "Restore failed\n");
}

// The check every run through the support makes: a success line, also one
// a progress line ran into, with a status other than 0 fails the test.
TEST(SuccessLine, WithANonzeroStatusFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        expect_success_only_with_status_0({1, "Restoring a.mem\nRestore success\n", ""}),
        "a success line with status 1");
    EXPECT_NONFATAL_FAILURE(
        expect_success_only_with_status_0({137, "", "restore 40%\rUpdate success\n"}),
        "a success line with status 137");
    EXPECT_NONFATAL_FAILURE(expect_success_only_with_status_0({255, "Verify success", ""}),
                            "a success line with status 255");
    expect_success_only_with_status_0({0, "Restore success\n", ""});
    expect_success_only_with_status_0({1, "Restore failed\nnot an Update success line\n", ""});
}

}  // namespace

namespace {

struct LayoutCase {
    const char* name;
    uint32_t page;
    flashsim::Ecc ecc;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class RestoreOobImage : public ::testing::TestWithParam<LayoutCase> {};

// An image made as build systems make OOB images for `nandwrite --oob`: the
// OOB all 0xFF but a few bytes of the free area, the ECC bytes left for the
// driver to fill in. The read-back holds the data and the user's bytes
// against the file; the ECC bytes are the driver's.
TEST_P(RestoreOobImage, DriverOwnedEccBytesAreNotCompared) {
    const LayoutCase& c = GetParam();
    SimFixture sim(c.page, flashsim::default_layout(), c.ecc);
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const uint32_t pages = 3 * (g.block / g.page);
    const uint32_t first_free = g.page == 512 ? 8 : 2;
    Bytes image;
    const Bytes data = random_bytes(size_t{pages} * g.page, 40);
    for (uint32_t p = 0; p < pages; ++p) {
        image.insert(image.end(), data.begin() + p * g.page, data.begin() + (p + 1) * g.page);
        Bytes oob(g.oob, 0xFF);
        for (uint32_t k = 0; k < 4; ++k) oob[first_free + k] = static_cast<uint8_t>(p + k);
        image.insert(image.end(), oob.begin(), oob.end());
    }
    write_file(sim.path("rootfs.oob"), image);
    auto r = sim.tool({"restore", "mtd4", "rootfs.oob"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Restore success\n")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slice(flash.data(4), 0, data.size()), data);
    const Bytes oob = flash.oob(4);
    bool ecc_filled = false;
    for (uint32_t p = 0; p < pages; ++p) {
        for (uint32_t k = 0; k < 4; ++k)
            ASSERT_EQ(oob[p * g.oob + first_free + k], static_cast<uint8_t>(p + k)) << p;
        for (uint32_t k = 0; k < g.oob; ++k) {
            const bool set_here = k >= first_free && k < first_free + 4;
            ecc_filled = ecc_filled || (!set_here && oob[p * g.oob + k] != 0xFF);
        }
    }
    // The driver did write its ECC bytes where the file had 0xFF.
    EXPECT_TRUE(ecc_filled);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RestoreOobImage,
                         ::testing::Values(LayoutCase{"hamming_512", 512, flashsim::Ecc::hamming},
                                           LayoutCase{"hamming_2048", 2048, flashsim::Ecc::hamming},
                                           LayoutCase{"bch4_2048", 2048, flashsim::Ecc::bch4},
                                           LayoutCase{"hamming_4096", 4096, flashsim::Ecc::hamming},
                                           LayoutCase{"bch8_4096", 4096, flashsim::Ecc::bch8}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A backup in which the dump met uncorrectable pages: written back, such a
// page would get fresh ECC bytes and read as good. Refused before anything is
// erased, by both forms, when MANIFEST lists the file.
TEST(RestoreDamagedBackup, UncorrectablePagesAreRefusedBeforeAnyErase) {
    SimFixture sim;
    auto& flash = sim.flash();
    flash.program(4, 0, random_bytes(300000, 41));
    flash.fault(4, "ecc-fail", 3);
    ASSERT_EQ(sim.tool({"dump"}).status, 1);
    flash.log(true);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"restore"},
                                                 {"restore", "mtd4", "kernel_0.mem"},
                                                 {"restore", "mtd5", "kernel_0.mem"}}) {
        SCOPED_TRACE(args.size());
        auto r = sim.tool(args);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_NE(r.out.find("kernel_0.mem holds uncorrectable pages, refusing\n"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_FALSE(wrote_anything(flash));
}

}  // namespace

namespace {

// One command over a dump whose rootfs_0.mem changes in place after its
// check: restore (all ten), restore mtd6 rootfs_0.mem, verify.
struct ChangedCase {
    const char* name;
    std::vector<std::string> args;
    const char* last_line;
    const char* partition_line;  // the whole-dump commands' line for the partition, or ""
    bool writes;
};

void PrintTo(const ChangedCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangedAfterCheck : public ::testing::TestWithParam<ChangedCase> {};

}  // namespace

// The file is changed once every check is done (the command stopped at its
// first read of the flash): the command ends as a failure (1), names the
// file, and nothing of the changed piece, nor of any after it, reaches the
// partition; the blocks before it hold their records.
TEST_P(ChangedAfterCheck, EndsAsAFailureBeforeTheChangedBlock) {
    const ChangedCase& c = GetParam();
    SimFixture sim;
    auto& flash = sim.flash();
    const auto g = sim.geo();
    prepare(flash);
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    const Bytes dumped = flash.data(6);
    ASSERT_EQ(sim.tool({"erase", "mtd6"}).status, 0);
    const Bytes erased = flash.data(6);
    const uint32_t per_block = g.block / g.page;
    const size_t record = g.page + g.oob;
    const uint32_t changed_block = 5;  // the data of prepare() fills the first half

    flashsim::RunResult r;
    {
        LogGate gate(flash);
        Spawned tool(sim, c.args);
        while (gate.next_line().find("MEMREAD") == std::string::npos) {
        }
        ASSERT_EQ(::kill(tool.pid(), SIGSTOP), 0);
        // One byte of one record in block 5, in place: same size, same file.
        Bytes file = read_file(sim.path("rootfs_0.mem"));
        file[(size_t{changed_block} * per_block + 3) * record + 100] ^= 0x01;
        FILE* f = std::fopen(sim.path("rootfs_0.mem").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
        ASSERT_EQ(std::fclose(f), 0);
        gate.drain_in_background();
        ASSERT_EQ(::kill(tool.pid(), SIGCONT), 0);
        r = tool.wait();
        gate.finish();
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(
        r.out.find(std::string("rootfs_0.mem changed after it was checked\n") + c.partition_line),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with(c.last_line)) << r.out;
    EXPECT_EQ(r.out.find("rootfs_0.mem: same"), std::string::npos) << r.out;
    const Bytes now = flash.data(6);
    const size_t cut = size_t{changed_block} * g.block;
    EXPECT_TRUE(slice(now, cut, now.size()) == slice(erased, cut, erased.size()))
        << "the changed block or one after it was written";
    if (c.writes) {
        EXPECT_TRUE(slice(now, 0, cut) == slice(dumped, 0, cut))
            << "the blocks before it were not restored";
    } else {
        EXPECT_TRUE(now == erased);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ChangedAfterCheck,
    ::testing::Values(
        ChangedCase{"restore_all",
                    {"restore"},
                    "Restore failed\n",
                    "Restoring rootfs_0.mem failed.\n",
                    true},
        ChangedCase{
            "restore_one", {"restore", "mtd6", "rootfs_0.mem"}, "Restore failed\n", "", true},
        ChangedCase{"verify_all", {"verify"}, "Verify failed\n", "", false}),
    [](const auto& p) { return std::string(p.param.name); });
