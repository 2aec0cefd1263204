// flock(2) on simulated devices: each /dev/mtdN locks as one device for every
// process on the flash, as the kernel's device node does, and devices don't
// share a lock.

#include <unistd.h>

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

class LockTest : public SimTest {};

// The probe's "fork" runs its remaining steps in a child process, which opens
// the devices on its own.
TEST_F(LockTest, ExclusiveLockShutsOutAnotherProcessOnTheSameDeviceOnly) {
    EXPECT_EQ(probe({"open", "/dev/mtd4", "ro", "flock", "exnb", "fork", "open", "/dev/mtd4", "ro",
                     "flock", "exnb", "flock", "shnb", "open", "/dev/mtd5", "rw", "flock", "exnb"}),
              (std::vector<std::string>{"open 3", "flock 0", "open 4", "flock -1 EAGAIN",
                                        "flock -1 EAGAIN", "open 5", "flock 0"}));
}

TEST_F(LockTest, SharedLocksGoTogetherAndKeepOutAnExclusiveOne) {
    EXPECT_EQ(probe({"open", "/dev/mtd4", "ro", "flock", "shnb", "fork", "open", "/dev/mtd4", "ro",
                     "flock", "shnb", "open", "/dev/mtd4", "rw", "flock", "exnb"}),
              (std::vector<std::string>{"open 3", "flock 0", "open 4", "flock 0", "open 5",
                                        "flock -1 EAGAIN"}));
}

TEST_F(LockTest, UnlockLetsTheOtherProcessIn) {
    EXPECT_EQ(probe({"open", "/dev/mtd2", "rw", "flock", "ex", "flock", "un", "fork", "open",
                     "/dev/mtd2", "rw", "flock", "exnb"}),
              (std::vector<std::string>{"open 3", "flock 0", "flock 0", "open 4", "flock 0"}));
}

// Unrelated processes: a shell holds the lock through util-linux flock(1),
// then the probe, started afresh, tries.
TEST_F(LockTest, HoldsBetweenUnrelatedProcesses) {
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "no flock(1)";
    const std::string probe_path = FLASHSIM_PROBE;
    RunResult r = run(flash_.dir(), {"sh", "-c",
                                     "exec 7</dev/mtd4 && flock -n 7 && echo held && " +
                                         probe_path + " open /dev/mtd4 ro flock exnb && " +
                                         probe_path + " open /dev/mtd6 ro flock exnb"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"held", "open 3", "flock -1 EAGAIN", "open 3", "flock 0"}));
}

}  // namespace
}  // namespace flashsim::testing
