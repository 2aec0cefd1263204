// The flash lives in its directory: what one process does, the next sees.

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

using Layouts = ScratchTest;

class StateTest : public SimTest {};

// Each last() is a separate run of the probe on the same directory, so the second one has to get
// the bytes from the stored flash.
TEST_F(StateTest, WhatOneProcessWritesTheNextReads) {
    EXPECT_EQ(last("/dev/mtd6", {"seek", "0x1000", "set", "write", "2048", "0x5a"}), "write 2048");
    EXPECT_EQ(last("/dev/mtd6", {"seek", "0x1000", "set", "read", "2048"}),
              "read 2048 " + hex_of(2048, 0x5a));
    Flash again = Flash::open(flash_.dir());
    std::vector<uint8_t> data = again.data(6);
    // The write covered 0x1000 to 0x17ff, the whole of page 2 (0x1000 / 2048 = 2), so 0x1800 is
    // the first byte of page 3 and still erased.
    EXPECT_EQ(data[0x1000], 0x5a);
    EXPECT_EQ(data[0x17ff], 0x5a);
    EXPECT_EQ(data[0x1800], 0xFF);
    EXPECT_EQ(again.program_counts(6)[2], 1);
}

TEST_F(StateTest, SetUpProgramIsSeenByTheDevice) {
    // 0x801 is the second byte of page 1, so a read of four bytes from 0x800 shows the two
    // programmed ones between two that stay erased.
    flash_.program(0, 0x801, {0x12, 0x34});
    EXPECT_EQ(last("/dev/mtd0", {"pread", "4", "0x800"}), "pread 4 ff1234ff");
    EXPECT_EQ(flash_.program_counts(0)[1], 1);
    // mtd0 is 1 MiB, so two bytes from its last offset would run one past the end.
    EXPECT_THROW(flash_.program(0, 1024 * 1024 - 1, {0, 0}), std::invalid_argument);
}

TEST_F(StateTest, OpenReadsBackTheLayout) {
    Flash again = Flash::open(flash_.dir());
    EXPECT_EQ(again.partitions(), 10);
    EXPECT_EQ(again.geometry().page, 2048u);
    EXPECT_EQ(again.geometry().block, 128u * 1024);
    EXPECT_EQ(again.geometry().oob, 64u);
    // With 2048-byte pages and 128 KiB blocks, the 1 MiB of mtd0 makes 512 pages, 32768 OOB bytes
    // and 8 blocks.
    for (int mtd = 0; mtd < 10; ++mtd) {
        EXPECT_EQ(again.size(mtd), default_layout()[static_cast<size_t>(mtd)]);
        EXPECT_EQ(again.data(mtd).size(), again.size(mtd));
        EXPECT_EQ(again.oob(mtd).size(), again.size(mtd) / 2048 * 64);
        EXPECT_EQ(again.program_counts(mtd).size(), again.size(mtd) / 2048);
        EXPECT_EQ(again.erase_counts(mtd).size(), again.size(mtd) / (128 * 1024));
    }
    EXPECT_THROW(again.size(10), std::invalid_argument);
}

TEST_F(StateTest, CreateStartsAfresh) {
    // A programmed byte, a fault and a running log: state that must not survive the second
    // create().
    flash_.program(1, 0, {0});
    flash_.fault(1, "read-fail", 0);
    flash_.log(true);
    Flash fresh = Flash::create(flash_.dir(), geometry_for_page(512), {16 * 1024, 32 * 1024});
    EXPECT_EQ(fresh.partitions(), 2);
    EXPECT_EQ(fresh.data(1), std::vector<uint8_t>(32 * 1024, 0xFF));
    // flash_ still names the same directory, so this probe runs on the new flash. It also touches
    // a device before the log is looked at, so an empty log shows that logging was switched off as
    // well.
    EXPECT_EQ(last("/dev/mtd1", {"read", "1"}), "read 1 ff");
    EXPECT_TRUE(fresh.log_lines().empty());
    EXPECT_EQ(last("/dev/mtd2", {}), "open -1 ENOENT") << "no partition beyond the layout";
}

TEST_F(Layouts, AnyCountAndSizesOfWholeBlocks) {
    Flash flash =
        Flash::create(scratch_dir(), geometry_for_page(4096), {256 * 1024, 768 * 1024, 256 * 1024});
    // The partitions are mtd0 to mtd2, which makes mtd3 the first number without one. 786432 is
    // 768 KiB, three blocks of 262144.
    RunResult r = run(flash.dir(), {FLASHSIM_PROBE, "open", "/dev/mtd1", "ro", "info", "open",
                                    "/dev/mtd3", "ro"});
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"open 3",
                                        "info 0 size 786432 erasesize 262144 writesize 4096 "
                                        "oobsize 128 type 4",
                                        "open -1 ENOENT"}));
    EXPECT_THROW(Flash::create(scratch_dir(), geometry_for_page(4096), {128 * 1024}),
                 std::invalid_argument);
    EXPECT_THROW(Flash::create(scratch_dir(), geometry_for_page(4096), {}), std::invalid_argument);
    EXPECT_THROW(geometry_for_page(8192), std::invalid_argument);
}

TEST_F(Layouts, DefaultFitsEveryChip) {
    for (uint32_t page : {512u, 2048u, 4096u}) {
        Geometry g = geometry_for_page(page);
        // One layout serves three geometries, so its sizes must also be multiples of the largest
        // block: 512 KiB is two blocks of 256 KiB.
        for (uint32_t size : default_layout()) EXPECT_EQ(size % g.block, 0u) << page;
    }
    EXPECT_EQ(default_layout(),
              (std::vector<uint32_t>{1 << 20, 512 << 10, 512 << 10, 512 << 10, 2 << 20, 2 << 20,
                                     4 << 20, 4 << 20, 1 << 20, 1 << 20}));
}

class LogTest : public SimTest {};

TEST_F(LogTest, RecordsEveryCallOnADeviceWithItsResult) {
    // Block 1 starts at 0x20000 with 128 KiB blocks, the offset the steps below ask about and try
    // to erase.
    flash_.fault(2, "bad", 1);
    flash_.log(true);
    probe({"open",    "/dev/mtd2", "rw",      "info",       "seek", "0",     "end", "bad",
           "0x20000", "erase",     "0x20000", "0x20000",    "seek", "0x800", "set", "write",
           "2048",    "0",         "read",    "2048",       "oob",  "0",     "64",  "ioctl",
           "0x1234",  "close",     "open",    "/dev/mtd11", "ro"});
    // The write starts at 0x800 and moves the position by 2048, so the read after it is logged at
    // 0x1000. Failed calls are logged too, with the errno name, even the open of a device outside
    // the layout.
    EXPECT_EQ(flash_.log_lines(), (std::vector<std::string>{
                                      "mtd2 open O_RDWR|O_SYNC -> 3",
                                      "mtd2 ioctl MEMGETINFO -> 0",
                                      "mtd2 lseek 0 SEEK_END -> 524288",
                                      "mtd2 ioctl MEMGETBADBLOCK 0x20000 -> 1",
                                      "mtd2 ioctl MEMERASE 0x20000 0x20000 -> -1 EIO",
                                      "mtd2 lseek 2048 SEEK_SET -> 2048",
                                      "mtd2 write 0x800 2048 -> 2048",
                                      "mtd2 read 0x1000 2048 -> 2048",
                                      "mtd2 ioctl MEMREADOOB 0x0 64 -> 0",
                                      "mtd2 ioctl 0x1234 -> -1 ENOTTY",
                                      "mtd2 close -> 0",
                                      "mtd11 open O_RDONLY -> -1 ENOENT",
                                  }));
}

TEST_F(LogTest, KeepsQuietWhenOffAndKeepsWhatItHad) {
    probe({"open", "/dev/mtd2", "ro"});
    EXPECT_TRUE(flash_.log_lines().empty());
    flash_.log(true);
    probe({"open", "/dev/mtd2", "ro"});
    flash_.log(false);
    probe({"open", "/dev/mtd2", "ro", "info"});
    // The steps hold no close, so the one run made while the log was on leaves a single line.
    EXPECT_EQ(flash_.log_lines(), (std::vector<std::string>{"mtd2 open O_RDONLY -> 3"}));
}

TEST_F(LogTest, DoesNotRecordOrdinaryFiles) {
    flash_.log(true);
    // The file lies in the flash's own directory, which must not be enough to get its calls
    // logged.
    const std::string file = flash_.dir() + "/plain";
    probe({"open", file, "create", "write", "3", "7", "close"});
    EXPECT_TRUE(flash_.log_lines().empty());
}

}  // namespace
}  // namespace flashsim::testing
