#include "common/all_erased.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/batch.h"

namespace {

// The test runs word by word and then byte by byte: a byte that isn't 0xFF
// must be seen wherever it lies, in the words, in the tail, at either end,
// and in a buffer that doesn't start on a word boundary.
TEST(AllErased, SeesAnyByteThatIsNotFFWhereverItLies) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{64},
                     size_t{67}}) {
        for (size_t shift : {size_t{0}, size_t{1}, size_t{3}}) {
            std::vector<uint8_t> bytes(n + shift, 0xFF);
            const uint8_t* start = bytes.data() + shift;
            EXPECT_TRUE(all_erased(start, n)) << n << " bytes from " << shift;
            for (size_t at = 0; at < n; ++at) {
                for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFE}, uint8_t{0x7F}}) {
                    bytes[shift + at] = value;
                    EXPECT_FALSE(all_erased(start, n)) << n << " bytes from " << shift << ", 0x"
                                                       << std::hex << int{value} << " at " << at;
                }
                bytes[shift + at] = 0xFF;
            }
        }
    }
}

TEST(AllErased, LooksNoFurtherThanItsLength) {
    const uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    EXPECT_TRUE(all_erased(bytes, 9));
    EXPECT_FALSE(all_erased(bytes, 10));
}

TEST(BatchBlocks, AtLeastOneBlockAndNoMoreThanABatch) {
    EXPECT_EQ(batch_blocks(16 * 1024), 64u);
    EXPECT_EQ(batch_blocks(128 * 1024), 8u);
    EXPECT_EQ(batch_blocks(kBatchBytes), 1u);
    EXPECT_EQ(batch_blocks(2 * kBatchBytes), 1u);
    EXPECT_EQ(batch_blocks(3 * 256 * 1024), 1u);
}

}  // namespace
