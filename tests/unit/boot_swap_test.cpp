#include <gtest/gtest.h>

#include <vector>

#include "boot/boot.h"

namespace {

struct SwapCase {
    std::vector<uint8_t> bytes;
    size_t n;
    std::vector<uint8_t> expect;
};

// Keeps test names readable and stable.
void PrintTo(const SwapCase& c, std::ostream* os) {
    *os << c.bytes.size() << " bytes, swap " << c.n;
}

class SwapWords : public ::testing::TestWithParam<SwapCase> {};

// By position, whatever the processor's byte order; a last group of fewer
// than four bytes, and every byte past `n`, stays as it is.
TEST_P(SwapWords, ReversesEachGroupOfFour) {
    const SwapCase& c = GetParam();
    std::vector<uint8_t> buf = c.bytes;
    swap_words(buf.data(), c.n);
    EXPECT_EQ(buf, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapWords,
    ::testing::Values(SwapCase{{0x11, 0x22, 0x33, 0x44}, 4, {0x44, 0x33, 0x22, 0x11}},
                      SwapCase{{1, 2, 3, 4, 5, 6, 7, 8}, 8, {4, 3, 2, 1, 8, 7, 6, 5}},
                      SwapCase{{1, 2, 3, 4, 5, 6, 7, 8}, 4, {4, 3, 2, 1, 5, 6, 7, 8}},
                      SwapCase{{1, 2, 3, 4, 5, 6}, 6, {4, 3, 2, 1, 5, 6}},
                      SwapCase{{0xAA}, 0, {0xAA}}));

// The copies erased together: never more than the four there are, however
// large the erase block (the write's tables hold four).
TEST(BootGroups, CopiesPerEraseGroup) {
    const std::pair<uint32_t, int> cases[] = {{16u << 10, 1},  {128u << 10, 1}, {256u << 10, 2},
                                              {512u << 10, 4}, {1u << 20, 4},   {4u << 20, 4}};
    for (const auto& [block, copies] : cases) {
        MtdGeometry g;
        g.erasesize = block;
        g.writesize = 4096;
        g.size = 8 * block;
        EXPECT_EQ(boot_copies_per_group(g), copies) << block;
    }
}

}  // namespace
