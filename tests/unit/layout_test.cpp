#include "layout/layout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "backup/checksums.h"
#include "backup/manifest.h"
#include "cli/command.h"

namespace {

// The command line builds a device path as "/dev/" and the word, and the
// commands match such paths against the table: every row must be named alike.
TEST(Layout, WordsAndDevicesFollowTheNumbers) {
    for (const LayoutPartition& p : kLayout) {
        const std::string word = "mtd" + std::to_string(p.number);
        EXPECT_EQ(p.word, word);
        EXPECT_EQ(p.device, "/dev/" + word);
        EXPECT_TRUE(is_partition_word(p.word)) << p.word;
        EXPECT_STREQ(partition_of(p.device), p.word);
    }
}

// Ten files side by side in one folder with MANIFEST and SHA256SUMS, each
// named in a MANIFEST slot.
TEST(Layout, DumpFilesAreDistinctPlainNames) {
    std::set<std::string> names{MANIFEST_NAME, CHECKSUMS_NAME};
    for (const LayoutPartition& p : kLayout) {
        const std::string name = p.dump_file;
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_LT(name.size(), MANIFEST_NAME_SIZE) << name;
    }
}

// Exactly the table's spellings: another name of the same number is an
// ordinary partition to the commands.
TEST(Layout, LookupsTakeExactNamesOnly) {
    for (const LayoutPartition& p : kLayout) {
        EXPECT_EQ(partition_by_word(p.word), &p);
        EXPECT_EQ(partition_by_device(p.device), &p);
        EXPECT_EQ(partition_by_word(p.device), nullptr);
        EXPECT_EQ(partition_by_device(p.word), nullptr);
    }
    for (const char* other :
         {"mtd00", "mtd03", "mtd10", "mtd31", "/dev//mtd3", "/dev/mtd3 ", "", "dev/mtd0"}) {
        EXPECT_EQ(partition_by_word(other), nullptr) << other;
        EXPECT_EQ(partition_by_device(other), nullptr) << other;
    }
    EXPECT_TRUE(is_device_of_kind(kBootPartition.device, PartitionKind::boot));
    EXPECT_TRUE(is_device_of_kind(kEnvPartition.device, PartitionKind::env));
    EXPECT_FALSE(is_device_of_kind(kEnvPartition.device, PartitionKind::boot));
    EXPECT_FALSE(is_device_of_kind("/dev/mtd03", PartitionKind::env));
}

}  // namespace
