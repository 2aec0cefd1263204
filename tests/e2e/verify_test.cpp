// verify mtdx <file> and verify: the flash compared with what a write or a
// restore would put there, reading only; and writes that leave alone the
// blocks that already hold their part of the image.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "support.h"

namespace {

constexpr uint32_t kCopy = BOOT_COPY_SIZE;

std::string at(uint32_t offset) {
    return "0x" + hex(offset);
}

std::string page_name(const ::testing::TestParamInfo<uint32_t>& p) {
    return std::to_string(p.param);
}

// What a run did to the flash: every erase, program and mark, per partition.
std::vector<uint64_t> activity(const flashsim::Flash& flash) {
    std::vector<uint64_t> out;
    for (int mtd = 0; mtd < flash.partitions(); ++mtd) {
        out.push_back(flash.operations(mtd));
        out.push_back(flash.markbad_calls(mtd));
    }
    return out;
}

// A verification changes nothing: no request that writes in the log, every
// device opened read-only, no erase, program or mark counted.
struct Unchanged {
    explicit Unchanged(flashsim::Flash& f) : flash(f), before(activity(f)) { fresh_log(f); }
    void check() {
        EXPECT_EQ(activity(flash), before);
        for (const std::string& l : flash.log_lines()) {
            EXPECT_EQ(l.find("MEMERASE"), std::string::npos) << l;
            EXPECT_EQ(l.find("MEMWRITE"), std::string::npos) << l;
            EXPECT_EQ(l.find(" write "), std::string::npos) << l;
            EXPECT_EQ(l.find("MEMSETBADBLOCK"), std::string::npos) << l;
            if (l.find(" open ") != std::string::npos) {
                EXPECT_NE(l.find("O_RDONLY"), std::string::npos) << l;
            }
        }
    }
    flashsim::Flash& flash;
    std::vector<uint64_t> before;
};

// The lines a run printed after its header lines, up to its end.
std::string tail_from(const std::string& out, const std::string& marker) {
    const size_t p = out.find(marker);
    return p == std::string::npos ? out : out.substr(p + marker.size());
}

class Verify : public ::testing::TestWithParam<uint32_t> {
   protected:
    Verify() : sim(GetParam()), g(sim.geo()) {}
    uint32_t per_block() const { return g.block / g.page; }
    SimFixture sim;
    flashsim::Geometry g;
};

// A plain image written past a bad block, then changed behind the tool's
// back in many ways: the blocks that no longer hold their part are named by
// their first differing page, an uncorrectable page as the reads name it,
// and nothing is written.
TEST_P(Verify, PlainImageNamesEveryBlockThatDiffers) {
    // Three blocks and a bit; flash block 1 is bad, so the image's blocks lie
    // in flash blocks 0, 2, 3 and 4.
    const Bytes image = random_bytes(3 * g.block + 2 * g.page + 17, 11);
    const uint32_t last_page = 4 * per_block() + 2;  // flash page of the image's last, padded, page
    struct Case {
        const char* name;
        std::function<void(flashsim::Flash&)> damage;
        std::string lines;  // after the header lines, in flash order; "*": only the last line known
        int status;
    };
    const uint32_t B = g.block, P = g.page;
    const uint32_t f_size_last_page = sim.flash().size(4) - P;
    const std::string bad = at(B) + " is a bad block.\n";
    const std::string ok = "Verify success\n", failed = "Verify failed\n";
    const std::vector<Case> cases = {
        {"untouched", [](flashsim::Flash&) {}, bad + ok, 0},
        {"page data changed",
         [&](flashsim::Flash& f) { f.program(4, 2 * B + 5 * P + 7, Bytes{0}); },
         bad + at(2 * B + 5 * P) + " differs\n" + failed, 1},
        {"two blocks changed",
         [&](flashsim::Flash& f) {
             f.program(4, 0, Bytes(P, 0));
             f.program(4, 4 * B + P, Bytes{0});
         },
         "0x0 differs\n" + bad + at(4 * B + P) + " differs\n" + failed, 1},
        {"padding of the last page programmed",
         [&](flashsim::Flash& f) { f.program(4, last_page * P + P - 1, Bytes{0}); },
         bad + at(last_page * P) + " differs\n" + failed, 1},
        // The write leaves the pages after the image erased, and the blocks after it.
        {"past the image", [&](flashsim::Flash& f) { f.program(4, (last_page + 1) * P, Bytes{0}); },
         bad + at((last_page + 1) * P) + " differs\n" + failed, 1},
        {"in the next block", [&](flashsim::Flash& f) { f.program(4, 5 * B, Bytes(P, 0)); },
         bad + at(5 * B) + " differs\n" + failed, 1},
        {"in the last block", [&](flashsim::Flash& f) { f.program(4, f.size(4) - 1, Bytes{0}); },
         bad + at(f_size_last_page) + " differs\n" + failed, 1},
        {"garbage the ECC doesn't see",
         [&](flashsim::Flash& f) { f.fault(4, "read-garbage", 3 * per_block() + 4); },
         bad + at(3 * B + 4 * P) + " differs\n" + failed, 1},
        {"uncorrectable page",
         [&](flashsim::Flash& f) { f.fault(4, "ecc-fail", 2 * per_block() + 1); },
         bad + "uncorrectable ECC error at " + at(2 * B + P) + "\n" + at(2 * B + P) + " differs\n" +
             failed,
         1},
        {"right bytes, uncorrectable read",
         [&](flashsim::Flash& f) { f.fault(4, "readback-ebadmsg", 3); },
         "uncorrectable ECC error at " + at(3 * P) + "\n0x0 differs\n" + bad + failed, 1},
        // The data is right: a worn block is told, and holds the image.
        {"corrected bitflips",
         [&](flashsim::Flash& f) { f.fault(4, "bitflips", 2 * per_block(), 1); },
         bad + "1 bitflips corrected at " + at(2 * B) + "\n" + ok, 0},
        {"unreadable page", [&](flashsim::Flash& f) { f.fault(4, "read-fail", 3 * per_block()); },
         "*", 1},
        {"failed bad-block query", [&](flashsim::Flash& f) { f.fault(4, "badblock-fail", 3); }, "*",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFixture s(GetParam());
        auto& flash = s.flash();
        write_file(s.path("img"), image);
        flash.fault(4, "bad", 1);
        ASSERT_EQ(s.tool({"write", "mtd4", "img"}).status, 0);
        ASSERT_EQ(flash.data(4), expected_flash(flash.size(4), g, image, {1}));
        c.damage(flash);
        Unchanged unchanged(flash);
        auto r = s.tool({"verify", "mtd4", "img"});
        unchanged.check();
        const std::string head = "MTD device /dev/mtd4\nVerify Other block\nmtd_open: /dev/mtd4\n";
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.lines == "*") {
            EXPECT_TRUE(r.out.ends_with("\n" + failed)) << r.out;
        } else {
            EXPECT_EQ(r.out, head + c.lines);
        }
    }
}

// More than sixteen blocks differ: sixteen are named, the rest counted.
TEST_P(Verify, ManyDifferingBlocksAreCounted) {
    SimFixture s(GetParam(), {1 << 20, 512 << 10, 512 << 10, 512 << 10, 6 << 20});
    const uint32_t blocks = 20;
    write_file(s.path("a.img"), random_bytes(blocks * g.block, 1));
    write_file(s.path("b.img"), random_bytes(blocks * g.block, 2));
    ASSERT_EQ(s.tool({"write", "mtd4", "a.img"}).status, 0);
    auto r = s.tool({"verify", "mtd4", "b.img"});
    EXPECT_EQ(r.status, 1) << r.out;
    std::string want;
    for (uint32_t b = 0; b < 16; ++b) want += at(b * g.block) + " differs\n";
    want += "... and 4 more blocks differ\nVerify failed\n";
    EXPECT_EQ(tail_from(r.out, "mtd_open: /dev/mtd4\n"), want);
}

// The partition holds an image only as the write leaves it: a longer image
// on the flash doesn't hold a shorter one, nor the other way round, and each
// names the same differences.
TEST_P(Verify, JudgesThePartitionAsTheWriteLeavesIt) {
    const Bytes longer = random_bytes(3 * g.block, 5);
    const Bytes shorter(longer.begin(), longer.begin() + g.block + 3 * g.page);
    write_file(sim.path("long.img"), longer);
    write_file(sim.path("short.img"), shorter);
    const std::string lines = "\n" + at(g.block + 3 * g.page) + " differs\n" + at(2 * g.block) +
                              " differs\nVerify failed\n";
    ASSERT_EQ(sim.tool({"write", "mtd4", "long.img"}).status, 0);
    auto r = sim.tool({"verify", "mtd4", "short.img"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(lines)) << r.out;
    ASSERT_EQ(sim.tool({"write", "mtd4", "short.img"}).status, 0);
    r = sim.tool({"verify", "mtd4", "long.img"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(lines)) << r.out;
}

// An image read in several runs of blocks whose last page is short: its
// padding is 0xFF, whatever the earlier runs left in the buffers.
TEST_P(Verify, LastPageOfALongImageIsPadded) {
    const Bytes image = random_bytes((1u << 20) + g.block + 100, 12);
    write_file(sim.path("img"), image);
    ASSERT_EQ(sim.tool({"write", "mtd4", "img"}).status, 0);
    auto r = sim.tool({"verify", "mtd4", "img"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nVerify success\n")) << r.out;
}

// The write's input rules, with its lines and status 255, before the flash
// is read.
TEST_P(Verify, RefusesWhatTheWriteRefuses) {
    auto& flash = sim.flash();
    const uint32_t size = flash.size(4);
    write_file(sim.path("big.img"), Bytes(size + 1, 1));
    write_file(sim.path("fits.img"), Bytes(size - g.block + 1, 1));
    ASSERT_EQ(::mkfifo(sim.path("fifo").c_str(), 0600), 0);
    write_file(sim.path("boot.img"), Bytes(1000, 1));
    struct Case {
        std::vector<std::string> args;
        std::string line;
        uint32_t bad = UINT32_MAX;
    };
    const std::vector<Case> cases = {
        {{"verify", "mtd4", "none.img"}, "Wrong file size: -1, part. size " + std::to_string(size)},
        {{"verify", "mtd4", "big.img"},
         "Wrong file size: " + std::to_string(size + 1) + ", part. size " + std::to_string(size)},
        {{"verify", "mtd4", "fits.img"},
         "Not enough good blocks: file size " + std::to_string(size - g.block + 1) +
             ", good blocks hold " + std::to_string(size - g.block),
         2},
        {{"verify", "mtd4", "-"}, "- is not a regular file"},
        {{"verify", "mtd4", "fifo"}, "fifo is not a regular file"},
        {{"verify", "mtd4", "/proc/self/status"}, "/proc/self/status is not a regular file"},
        {{"verify", "mtd0", "boot.img"}, "boot file size: 1000\nWrong file size: 1000"},
        {{"verify", "mtd0", "none.img"}, "boot file size: -1\nWrong file size: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.bad != UINT32_MAX) flash.fault(4, "bad", c.bad);
        fresh_log(flash);
        auto r = sim.tool(c.args);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(c.line + "\n")) << r.out;
        EXPECT_EQ(count_lines(flash.log_lines(), "MEMREAD"), 0u);
    }
}

// The four boot copies, each against the byte-swapped code.
TEST_P(Verify, BootCopiesOneByOne) {
    const Bytes image = random_bytes(3 + kCopy + 100, 21);
    struct Case {
        const char* name;
        std::function<void(flashsim::Flash&)> damage;
        std::vector<const char*>
            copies;  // "holds the image", "differs", "lies on a bad block, skipped"
        int status;
        std::string before;  // lines printed before copy 3's line
    };
    const char* H = "holds the image";
    const char* D = "differs";
    const char* S = "lies on a bad block, skipped";
    const std::vector<Case> cases = {
        {"untouched", [](flashsim::Flash&) {}, {H, H, H, H}, 0, ""},
        {"copy 2 changed",
         [&](flashsim::Flash& f) { f.program(0, 2 * kCopy + 1000, Bytes{0}); },
         {H, H, D, H},
         1,
         ""},
        {"copy 3 uncorrectable",
         [&](flashsim::Flash& f) { f.fault(0, "ecc-fail", 3 * kCopy / g.page + 1); },
         {H, H, H, D},
         1,
         "uncorrectable ECC error at " + at(3 * kCopy + g.page) + "\n"},
        {"past the copies",
         [&](flashsim::Flash& f) { f.program(0, 4 * kCopy, Bytes{0}); },
         {H, H, H, H},
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFixture s(GetParam());
        write_file(s.path("boot.img"), image);
        ASSERT_EQ(s.tool({"write", "mtd0", "boot.img"}).status, 0);
        c.damage(s.flash());
        Unchanged unchanged(s.flash());
        auto r = s.tool({"verify", "mtd0", "boot.img"});
        unchanged.check();
        std::string want =
            "MTD device /dev/mtd0\nVerify Boot block\nmtd_open: /dev/mtd0\nboot file size: " +
            std::to_string(image.size()) + "\n";
        std::string copies;
        for (int k = 0; k < 4; ++k) {
            if (k == 3) copies += c.before;
            copies += "boot copy " + std::to_string(k) + " at " + at(k * kCopy) + " " +
                      c.copies[k] + "\n";
        }
        EXPECT_EQ(r.out, want + copies + (c.status == 0 ? "Verify success\n" : "Verify failed\n"));
        EXPECT_EQ(r.status, c.status);
    }
    // A copy on a bad block is skipped; the others still decide.
    SimFixture s(GetParam());
    write_file(s.path("boot.img"), image);
    ASSERT_EQ(s.tool({"write", "mtd0", "boot.img"}).status, 0);
    s.flash().fault(0, "bad", 2 * kCopy / g.block);
    auto r = s.tool({"verify", "mtd0", "boot.img"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (int k = 0; k < 4; ++k) {
        // A 256 KiB block holds copies 2 and 3.
        const bool skipped = k == 2 || (k == 3 && g.block > kCopy);
        EXPECT_NE(r.out.find("boot copy " + std::to_string(k) + " at " + at(k * kCopy) + " " +
                             (skipped ? S : H) + "\n"),
                  std::string::npos)
            << r.out;
    }
    // Another image: every copy differs.
    write_file(s.path("other.img"), random_bytes(3 + kCopy, 22));
    r = s.tool({"verify", "mtd0", "other.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(occurrences(r.out, " differs\n"), g.block > kCopy ? 2u : 3u) << r.out;
}

// The environment, variable by variable, in the file's order, then the
// flash's.
TEST_P(Verify, EnvironmentVariableByVariable) {
    auto& flash = sim.flash();
    const std::string stored = "bootdelay=3\nbootcmd=run a\\\nrun b\nipaddr=10.0.0.1\nserial=123\n";
    write_file(sim.path("env.txt"), Bytes(stored.begin(), stored.end()));
    ASSERT_EQ(sim.tool({"write", "mtd3", "env.txt"}).status, 0);
    struct Case {
        std::string text;
        std::string lines;  // "" = success
    };
    const std::vector<Case> cases = {
        {stored, ""},
        // Order and comments don't matter, the variables do.
        {"# same\nserial=123\nipaddr=10.0.0.1\n\nbootcmd=run a\\\nrun b\nbootdelay=3\n", ""},
        {"bootdelay=5\nbootcmd=run a\\\nrun b\nipaddr=10.0.0.1\nserial=123\n",
         "variable bootdelay differs\n"},
        {"bootdelay=3\nbootcmd=run a\nipaddr=10.0.0.1\nserial=123\n", "variable bootcmd differs\n"},
        {"bootdelay=3\nbootcmd=run a\\\nrun b\nipaddr=10.0.0.1\nserial=123\nnew=1\n",
         "variable new is missing\n"},
        {"bootdelay=3\nbootcmd=run a\\\nrun b\nserial=123\n",
         "variable ipaddr is not in the file\n"},
        {"zz=1\nserial=124\nbootdelay=3\n",
         "variable zz is missing\nvariable serial differs\nvariable bootcmd is not in the file\n"
         "variable ipaddr is not in the file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(sim.path("check.txt"), Bytes(c.text.begin(), c.text.end()));
        Unchanged unchanged(flash);
        auto r = sim.tool({"verify", "mtd3", "check.txt"});
        unchanged.check();
        const std::string head =
            "MTD device /dev/mtd3\nVerify Environment block\nmtd_open: /dev/mtd3\n";
        EXPECT_EQ(r.out,
                  head + c.lines + (c.lines.empty() ? "Verify success\n" : "Verify failed\n"));
        EXPECT_EQ(r.status, c.lines.empty() ? 0 : 1);
    }
    // From standard input, as the write takes it.
    auto piped = flashsim::run(
        flash.dir(),
        {"/bin/sh", "-c", std::string("exec '") + NANDTOOL_PATH + "' verify mtd3 - < env.txt"},
        sim.work());
    EXPECT_EQ(piped.status, 0) << piped.out;
    // The refusals of the write.
    write_file(sim.path("nul.txt"), Bytes{'a', '=', 0, '\n'});
    auto r = sim.tool({"verify", "mtd3", "nul.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.out.ends_with(
        "nul.txt holds a NUL byte and is not an environment text; nothing written\n"))
        << r.out;
    const std::string big = "x=" + std::string(3000, 'y') + "\n";
    write_file(sim.path("big.txt"), Bytes(big.begin(), big.end()));
    r = sim.tool({"verify", "mtd3", "big.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.out.ends_with("Wrong file size: 3003, part. size " +
                                std::to_string(flash.size(3)) + "\n"))
        << r.out;
    // An environment whose CRC fails is the read's own error.
    flash.program(3, 10, Bytes{0});
    r = sim.tool({"verify", "mtd3", "env.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("mtd_open: /dev/mtd3\nError in ENV\nVerify failed\n")) << r.out;
}

// The dump in the working directory, checked as restore checks it, then
// compared partition by partition, record by record.
TEST_P(Verify, DumpRecordByRecord) {
    auto& flash = sim.flash();
    for (int mtd = 0; mtd < 10; ++mtd)
        flash.program(mtd, 0,
                      random_bytes(flash.size(mtd) / 2 + 5, 40 + static_cast<uint32_t>(mtd)));
    flash.fault(4, "bad", 1);
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    const char* names[10] = {"boot.mem",     "loader_0.mem", "loader_1.mem", "uboot_env.mem",
                             "kernel_0.mem", "kernel_1.mem", "rootfs_0.mem", "rootfs_1.mem",
                             "app_0.mem",    "app_1.mem"};
    auto expect_lines = [&](const flashsim::RunResult& r, int damaged, const std::string& lines) {
        std::string want;
        for (int mtd = 0; mtd < 10; ++mtd) {
            want += std::string("Verifying ") + names[mtd] + " .....\n";
            if (mtd == 4) want += "0x" + hex(g.block) + " is a bad block.\n";
            want += mtd == damaged ? lines : std::string(names[mtd]) + ": same\n";
        }
        want += damaged < 0 ? "Verify success\n" : "Verify failed\n";
        EXPECT_EQ(tail_from(r.out, "mtd_open: /dev/mtd9\n"), want);
        EXPECT_EQ(r.status, damaged < 0 ? 0 : 1);
    };
    {
        Unchanged unchanged(flash);
        auto r = sim.tool({"verify"});
        unchanged.check();
        EXPECT_TRUE(
            r.out.starts_with("VERIFY\nVerify Nand flash against files\nChecking boot.mem .....\n"))
            << r.out;
        expect_lines(r, -1, "");
    }
    // A flipped OOB byte among the user's bytes of a programmed page.
    flash.fault(6, "oob-readback", per_block() + 2);
    {
        Unchanged unchanged(flash);
        auto r = sim.tool({"verify"});
        unchanged.check();
        expect_lines(r, 6, at(g.block + 2 * g.page) + " differs\n");
    }
    // The same on an erased page: an erased page must read erased whole.
    SimFixture s2(GetParam());
    s2.flash().program(8, 0, random_bytes(g.page, 3));
    ASSERT_EQ(s2.tool({"dump"}).status, 0);
    s2.flash().fault(8, "oob-readback", 2 * per_block() + 3);
    auto r2 = s2.tool({"verify"});
    EXPECT_EQ(r2.status, 1);
    EXPECT_NE(
        r2.out.find("Verifying app_0.mem .....\n" + at(2 * g.block + 3 * g.page) + " differs\n"),
        std::string::npos)
        << r2.out;
    // A block changed behind the tool's back, past the bad block.
    SimFixture s3(GetParam());
    for (int mtd = 0; mtd < 10; ++mtd)
        s3.flash().program(
            mtd, 0, random_bytes(s3.flash().size(mtd) / 2 + 5, 40 + static_cast<uint32_t>(mtd)));
    s3.flash().fault(4, "bad", 1);
    ASSERT_EQ(s3.tool({"dump"}).status, 0);
    s3.flash().program(4, 3 * g.block + 4 * g.page + 9, Bytes{0});
    auto r3 = s3.tool({"verify"});
    EXPECT_EQ(r3.status, 1);
    EXPECT_NE(r3.out.find("Verifying kernel_0.mem .....\n0x" + hex(g.block) + " is a bad block.\n" +
                          at(3 * g.block + 4 * g.page) + " differs\nVerifying kernel_1.mem"),
              std::string::npos)
        << r3.out;
    // An uncorrectable page counts as a difference, named as the reads name it.
    s3.flash().fault(2, "ecc-fail", 1);
    r3 = s3.tool({"verify"});
    EXPECT_NE(r3.out.find("Verifying loader_1.mem .....\nuncorrectable ECC error at " + at(g.page) +
                          "\n" + at(g.page) + " differs\n"),
              std::string::npos)
        << r3.out;
}

// A damaged dump is refused before the flash is read, as restore refuses it.
TEST_P(Verify, DamagedDumpIsRefusedBeforeTheFlashIsRead) {
    auto& flash = sim.flash();
    flash.program(5, 0, random_bytes(2 * g.block, 3));
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string line;
    };
    const std::string dir = sim.work() + "/";
    const Bytes kernel = read_file(dir + "kernel_1.mem");
    const std::vector<Case> cases = {
        {"a byte changed",
         [&] {
             Bytes b = kernel;
             b[100] ^= 1;
             write_file(dir + "kernel_1.mem", b);
         },
         "kernel_1.mem: SHA-256 does not match SHA256SUMS"},
        {"a record short",
         [&] { write_file(dir + "kernel_1.mem", slice(kernel, 0, kernel.size() - 1)); },
         "kernel_1.mem: " + std::to_string(kernel.size() - 1) +
             " bytes are not a whole number of " + std::to_string(g.page + g.oob) +
             "-byte records"},
        {"missing", [&] { ::unlink((dir + "kernel_1.mem").c_str()); }, "kernel_1.mem is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        Unchanged unchanged(flash);
        auto r = sim.tool({"verify"});
        unchanged.check();
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Verifying"), std::string::npos) << r.out;
        EXPECT_EQ(count_lines(flash.log_lines(), "MEMREAD"), 0u);
        write_file(dir + "kernel_1.mem", kernel);
    }
}

// Every form of verify over flash it could not read as written: a page
// unreadable, a page whose ECC failed (also when its bytes are right, as an
// environment with its CRC intact), a block gone bad since the dump, a
// bad-block query that fails, every boot copy on a bad block. Each is a
// difference: "Verify failed", status 1 (not 255: the inputs are sound),
// and the flash unchanged.
TEST_P(Verify, WhatCantBeReadIsADifference) {
    const uint32_t P = g.page, B = g.block;
    struct Case {
        const char* name;
        const char* form;  // "env", "plain", "boot", "dump"
        std::function<void(flashsim::Flash&)> damage;
        std::string line;  // a line the run must print ("" for none in particular)
    };
    const std::string unc = "uncorrectable ECC error at ";
    const std::vector<Case> cases = {
        {"env: ECC failed, bytes and CRC intact", "env",
         [](flashsim::Flash& f) { f.fault(3, "readback-ebadmsg", 0); }, unc + "0x0"},
        {"env: uncorrectable page of block 1", "env",
         [&](flashsim::Flash& f) { f.fault(3, "ecc-fail", B / P + 1); }, unc + at(B + P)},
        {"env: unreadable page of the environment", "env",
         [](flashsim::Flash& f) { f.fault(3, "read-fail", 0); }, ""},
        {"env: unreadable page of block 1", "env",
         [&](flashsim::Flash& f) { f.fault(3, "read-fail", B / P + 2); }, ""},
        {"plain: unreadable page", "plain", [&](flashsim::Flash& f) { f.fault(5, "read-fail", 1); },
         ""},
        {"plain: ECC failed, bytes right", "plain",
         [&](flashsim::Flash& f) { f.fault(5, "readback-ebadmsg", 2); }, unc + at(2 * P)},
        {"boot: unreadable page of copy 1", "boot",
         [&](flashsim::Flash& f) { f.fault(0, "read-fail", kCopy / P + 2); },
         "boot copy 1 at 0x20000 differs"},
        {"boot: ECC failed in copy 0, bytes right", "boot",
         [&](flashsim::Flash& f) { f.fault(0, "readback-ebadmsg", 1); },
         "boot copy 0 at 0x0 differs"},
        {"boot: every copy on a bad block", "boot",
         [&](flashsim::Flash& f) {
             for (uint32_t k = 0; k < 4; ++k) f.fault(0, "bad", k * kCopy / B);
         },
         "boot copy 3 at 0x60000 lies on a bad block, skipped"},
        {"dump: unreadable page", "dump", [&](flashsim::Flash& f) { f.fault(7, "read-fail", 3); },
         ""},
        {"dump: ECC failed, bytes right", "dump",
         [&](flashsim::Flash& f) { f.fault(3, "readback-ebadmsg", 0); }, unc + "0x0"},
        {"dump: a block gone bad since", "dump", [&](flashsim::Flash& f) { f.fault(6, "bad", 2); },
         "rootfs_0.mem holds " + std::to_string(sim.flash().size(6) / P) +
             " records, more than the " + std::to_string(sim.flash().size(6) / P - B / P) +
             " good pages of the partition"},
        {"dump: a block of the boot region gone bad since", "dump",
         [&](flashsim::Flash& f) { f.fault(0, "bad", 0); }, ""},
        {"dump: failed bad-block query", "dump",
         [&](flashsim::Flash& f) { f.fault(8, "badblock-fail", 1); }, ""},
    };
    const Bytes image = random_bytes(2 * B + 3 * P, 61);
    const Bytes boot = random_bytes(3 + kCopy, 62);
    const std::string env = "bootdelay=3\nipaddr=10.0.0.2\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFixture s(GetParam());
        auto& flash = s.flash();
        write_file(s.path("img"), image);
        write_file(s.path("boot.img"), boot);
        write_file(s.path("env.txt"), Bytes(env.begin(), env.end()));
        ASSERT_EQ(s.tool({"write", "mtd5", "img"}).status, 0);
        ASSERT_EQ(s.tool({"write", "mtd0", "boot.img"}).status, 0);
        ASSERT_EQ(s.tool({"write", "mtd3", "env.txt"}).status, 0);
        const std::string form = c.form;
        std::vector<std::string> args =
            form == "env"     ? std::vector<std::string>{"verify", "mtd3", "env.txt"}
            : form == "plain" ? std::vector<std::string>{"verify", "mtd5", "img"}
            : form == "boot"  ? std::vector<std::string>{"verify", "mtd0", "boot.img"}
                              : std::vector<std::string>{"verify"};
        if (form == "dump") {
            ASSERT_EQ(s.tool({"dump"}).status, 0);
        }
        // Sound before the damage.
        ASSERT_EQ(s.tool(args).status, 0) << s.tool(args).out;
        c.damage(flash);
        Unchanged unchanged(flash);
        auto r = s.tool(args);
        unchanged.check();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("\nVerify failed\n")) << r.out;
        if (!c.line.empty()) {
            EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
        }
    }
}

// The same image twice in a row: the second write erases and programs
// nothing, says so, and still ends with "Update success". The same for a
// restore of the dump the flash already holds.
TEST_P(Verify, SecondWriteOfTheSameImageTouchesNothing) {
    auto& flash = sim.flash();
    flash.fault(4, "bad", 1);
    write_file(sim.path("img"), random_bytes(4 * g.block + 3 * g.page + 1, 7));
    write_file(sim.path("boot.img"), random_bytes(3 + kCopy, 8));
    struct Case {
        int mtd;
        std::vector<std::string> args;
        uint32_t blocks;  // that receive a part of the image
        std::string last;
    };
    const std::vector<Case> cases = {
        {4, {"write", "mtd4", "img"}, 5, "Update success"},
        {0,
         {"write", "mtd0", "boot.img"},
         std::max<uint32_t>(4 * kCopy / g.block, 2),
         "Update success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto first = sim.tool(c.args);
        ASSERT_EQ(first.status, 0) << first.out;
        EXPECT_EQ(first.out.find("already held"), std::string::npos) << first.out;
        const Bytes data = flash.data(c.mtd);
        const uint64_t before = flash.operations(c.mtd);
        auto second = sim.tool(c.args);
        EXPECT_EQ(second.status, 0) << second.out;
        EXPECT_EQ(flash.operations(c.mtd), before) << second.out;
        EXPECT_TRUE(second.out.ends_with(std::to_string(c.blocks) + " of " +
                                         std::to_string(c.blocks) +
                                         " blocks already held the image\n" + c.last + "\n"))
            << second.out;
        EXPECT_EQ(flash.data(c.mtd), data);
    }
    ASSERT_EQ(sim.tool({"dump"}).status, 0);
    uint64_t before = 0;
    for (int mtd = 0; mtd < 10; ++mtd) before += flash.operations(mtd);
    auto r = sim.tool({"restore"});
    EXPECT_EQ(r.status, 0) << r.out;
    uint64_t after = 0;
    for (int mtd = 0; mtd < 10; ++mtd) after += flash.operations(mtd);
    EXPECT_EQ(after, before) << r.out;
    uint32_t good = 0;
    for (int mtd = 0; mtd < 10; ++mtd) good += flash.size(mtd) / g.block;
    EXPECT_TRUE(r.out.ends_with(std::to_string(good - 1) + " of " + std::to_string(good - 1) +
                                " blocks already held the image\nRestore success\n"))
        << r.out;
}

// A block that holds its part but reads worn (bitflips at the threshold) is
// rewritten; below the threshold it is left alone.
TEST_P(Verify, WornBlockIsRewritten) {
    auto& flash = sim.flash();
    write_file(sim.path("img"), random_bytes(2 * g.block, 9));
    ASSERT_EQ(sim.tool({"write", "mtd4", "img"}).status, 0);
    flash.fault(4, "bitflip-threshold", 2);
    flash.fault(4, "bitflips", per_block() + 1, 1);
    fresh_log(flash);
    auto r = sim.tool({"write", "mtd4", "img"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_lines(flash.log_lines(), "MEMERASE"), 0u) << r.out;
    EXPECT_TRUE(r.out.ends_with("2 of 2 blocks already held the image\nUpdate success\n")) << r.out;
    flash.fault(4, "bitflips", per_block() + 2, 2);
    fresh_log(flash);
    r = sim.tool({"write", "mtd4", "img"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_lines(flash.log_lines(), "MEMERASE " + at(g.block)), 1u) << r.out;
    EXPECT_EQ(count_lines(flash.log_lines(), "MEMERASE"), 1u) << r.out;
    EXPECT_NE(r.out.find("bitflips corrected at " + at(g.block) + "\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("1 of 2 blocks already held the image\nUpdate success\n")) << r.out;
}

// Sets OOB byte `byte` of page `page` of mtd4 to `value`, as another tool
// writing its own OOB would leave it: the simulator keeps the OOB in a file.
void set_oob_byte(flashsim::Flash& flash, uint32_t page, uint32_t byte, uint8_t value) {
    const std::string path = flash.dir() + "/mtd4.oob";
    Bytes oob = read_file(path);
    oob[size_t{page} * flash.geometry().oob + byte] = value;
    write_file(path, oob);
}

// verify, the write's skip and refresh judge "the partition holds the image"
// alike, whatever changed: verify says success exactly when the write would
// change nothing but wearing blocks and the refresh takes the image as the
// partition's.
TEST_P(Verify, VerifyWriteAndRefreshAgree) {
    const uint32_t P = g.page, B = g.block, ppb = per_block();
    // Two blocks and three pages; block 1 is bad, so the image lies in blocks
    // 0, 2 and 3, and block 3 holds its last three pages.
    const Bytes image = random_bytes(2 * B + 3 * P, 13);
    // A free OOB byte of every layout, and an ECC byte.
    const uint32_t user = 8, ecc = g.page == 512 ? 0 : g.oob - 1;
    struct Case {
        const char* name;
        std::function<void(flashsim::Flash&)> change;
        bool holds;
        bool worn = false;
    };
    const std::vector<Case> cases = {
        {"nothing", [](flashsim::Flash&) {}, true},
        {"a user OOB byte of an image page",
         [&](flashsim::Flash& f) { set_oob_byte(f, 2 * ppb + 1, user, 0x12); }, false},
        {"a user OOB byte of an erased page after the image",
         [&](flashsim::Flash& f) { set_oob_byte(f, 3 * ppb + 4, user, 0x12); }, false},
        {"an ECC byte of an erased page after the image",
         [&](flashsim::Flash& f) { set_oob_byte(f, 3 * ppb + 4, ecc, 0x00); }, false},
        {"a page after the image in its last block",
         [&](flashsim::Flash& f) { f.program(4, 3 * B + 5 * P, Bytes{0}); }, false},
        {"a page in a block after the image",
         [&](flashsim::Flash& f) { f.program(4, 6 * B, Bytes(P, 0)); }, false},
        {"an image byte", [&](flashsim::Flash& f) { f.program(4, 2 * B + 7, Bytes{0}); }, false},
        {"a worn image block", [&](flashsim::Flash& f) { f.fault(4, "bitflips", 2 * ppb + 1, 1); },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFixture s(GetParam());
        auto& flash = s.flash();
        write_file(s.path("k.img"), image);
        flash.fault(4, "bad", 1);
        ASSERT_EQ(s.tool({"write", "mtd4", "k.img"}).status, 0);
        c.change(flash);
        auto v = s.tool({"verify", "mtd4", "k.img"});
        EXPECT_EQ(v.status, c.holds ? 0 : 1) << v.out;
        const uint64_t ops = flash.operations(4);
        auto r = s.tool({"refresh", "mtd4", "k.img"});
        EXPECT_EQ(r.status, c.holds ? 0 : 255) << r.out;
        EXPECT_EQ(r.out.find("does not hold") == std::string::npos, c.holds) << r.out;
        EXPECT_EQ(flash.operations(4) != ops, c.worn) << r.out;
        if (c.worn) {
            EXPECT_NE(r.out.find("block " + at(2 * B) + " refreshed\n"), std::string::npos)
                << r.out;
            flash.fault(4, "bitflips", 2 * ppb + 1, 1);  // wearing again for the write
        }
        const uint64_t before = flash.operations(4);
        auto w = s.tool({"write", "mtd4", "k.img"});
        EXPECT_EQ(w.status, 0) << w.out;
        EXPECT_EQ(flash.operations(4) == before, c.holds && !c.worn) << w.out;
        if (c.holds) {
            EXPECT_NE(
                w.out.find(c.worn ? "2 of 3 blocks already held" : "3 of 3 blocks already held"),
                std::string::npos)
                << w.out;
        }
        EXPECT_EQ(s.tool({"verify", "mtd4", "k.img"}).status, 0);
    }
}

// The write's skip reads a block's first page first, and no further when it
// differs: a block of another image costs one page read, one that holds its
// part is read whole.
TEST_P(Verify, WriteReadsABlockUpToItsFirstDifference) {
    auto& flash = sim.flash();
    const uint32_t P = g.page, B = g.block;
    write_file(sim.path("a.img"), random_bytes(2 * B, 14));
    Bytes b = read_file(sim.path("a.img"));
    for (uint32_t i = 0; i < B; ++i) b[i] ^= 0xFF;  // block 0 differs from its first page on
    write_file(sim.path("b.img"), b);
    ASSERT_EQ(sim.tool({"write", "mtd4", "a.img"}).status, 0);
    fresh_log(flash);
    auto r = sim.tool({"write", "mtd4", "b.img"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("1 of 2 blocks already held the image\nUpdate success\n")) << r.out;
    uint64_t read0 = 0, read1 = 0;
    for (const std::string& l : flash.log_lines()) {
        if (l.find("MEMREAD ") == std::string::npos) continue;
        std::istringstream in(l.substr(l.find("MEMREAD ") + 8));
        std::string start;
        uint64_t len = 0;
        in >> start >> len;
        const uint64_t off = std::stoull(start, nullptr, 16);
        // Reads before the erase of block 0, and of block 1 (before and after: nothing is written
        // there).
        if (off < B && read0 == 0) read0 = len;
        if (off >= B && off < 2 * B) read1 += len;
    }
    EXPECT_EQ(read0, P);
    EXPECT_EQ(read1, B);
}

INSTANTIATE_TEST_SUITE_P(Geometries, Verify, ::testing::Values(512u, 2048u, 4096u), page_name);

}  // namespace
