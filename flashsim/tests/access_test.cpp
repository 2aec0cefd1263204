// What a descriptor may do by how it was opened, and partitions the kernel
// made read-only.

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

class AccessTest : public SimTest {};

// mtdchar_ioctl wants write access for every request that changes the flash;
// the reading ones work on any descriptor.
TEST_F(AccessTest, ReadOnlyDescriptorReadsButChangesNothing) {
    // All commands share one descriptor. The refused ioctls give EPERM, from the driver's own
    // check, while write() gives EBADF, because the kernel turns it away before the driver sees
    // it. The reads that follow must still find erased cells.
    EXPECT_EQ(
        probe({"open", "/dev/mtd4", "ro",  "erase",   "0",        "0x20000", "memwrite",
               "0",    "2048",      "0",   "64",      "0",        "place",   "writeoob",
               "0",    "64",        "0",   "markbad", "0",        "write",   "2048",
               "0",    "memread",   "0",   "2048",    "64",       "place",   "oob",
               "0",    "2",         "bad", "0",       "eccstats", "info"}),
        (std::vector<std::string>{
            "open 3", "erase -1 EPERM", "memwrite -1 EPERM", "writeoob -1 EPERM length 64",
            "markbad -1 EPERM", "write -1 EBADF",
            "memread 0 len 2048 ooblen 64 ecc 0 0 0 data ff*2048 oob ff*64", "oob 0 length 2 ffff",
            "bad 0", "eccstats 0 corrected 0 failed 0 badblocks 0 bbtblocks 0",
            "info 0 size 2097152 erasesize 131072 writesize 2048 oobsize 64 type 4"}));
    EXPECT_EQ(flash_.program_counts(4)[0], 0);
    EXPECT_TRUE(flash_.marked_blocks(4).empty());
    // The memread and oob commands above did succeed, so this also pins down that reads don't add
    // to the count.
    EXPECT_EQ(flash_.operations(4), 0u);
}

TEST_F(AccessTest, WriteOnlyDescriptorWritesAndUsesTheIoctls) {
    // MEMREAD works where read() fails, as the ioctl asks for no read access. The block marked bad
    // starts at 0x20000, the second one, away from the page just written.
    const std::vector<std::string> out =
        probe({"open", "/dev/mtd4", "wo", "read", "1", "memwrite", "0", "2048", "0x12", "64",
               "0x34", "place", "memread", "0", "2048", "64", "place", "markbad", "0x20000"});
    // The caller's 0x34 survives only in the first 40 OOB bytes. The driver's ECC takes the other
    // 24, up to byte 63, and with_cells fills those in from the flash.
    EXPECT_EQ(out, with_cells({"open 3", "read -1 EBADF", "memwrite 0",
                               "memread 0 len 2048 ooblen 64 ecc 0 0 0 data 12*2048 oob 34*40 "
                               "{cells:0:40:24}",
                               "markbad 0"},
                              flash_, 4));
}

// As mtdchar_open for a partition without MTD_WRITEABLE.
TEST_F(AccessTest, ReadOnlyPartitionRefusesWriteOpens) {
    flash_.fault(4, "readonly");
    flash_.log(true);
    // Refused opens use up no descriptor, so the first success is 3. The second flags value is
    // 1024, which is MTD_WRITEABLE (0x400), showing that mtd5 is unaffected.
    EXPECT_EQ(probe({"open", "/dev/mtd4", "rw", "open", "/dev/mtd4", "wo", "open", "/dev/mtd4",
                     "ro", "flags", "read", "1", "open", "/dev/mtd5", "rw", "flags"}),
              (std::vector<std::string>{"open -1 EACCES", "open -1 EACCES", "open 3", "flags 0 0",
                                        "read 1 ff", "open 4", "flags 0 1024"}));
    EXPECT_EQ(flash_.log_lines()[0], "mtd4 open O_RDWR|O_SYNC -> -1 EACCES");
}

}  // namespace
}  // namespace flashsim::testing
