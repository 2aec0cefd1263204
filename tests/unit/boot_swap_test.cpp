#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "boot/boot.h"

namespace {

struct SwapCase {
    std::vector<uint8_t> file;
    int ask;
    int expect_count;
    std::vector<uint8_t> expect_buf;  // the first bytes of the buffer afterwards
};

// Keeps test names readable and stable.
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.file.size() << " bytes, ask " << c.ask; }

class ReadSwappedWords : public ::testing::TestWithParam<SwapCase> {};

TEST_P(ReadSwappedWords, SwapsEachGroupAndPadsTheLastOne) {
    const SwapCase& c = GetParam();
    FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    int fd = fileno(tmp);
    ASSERT_EQ(write(fd, c.file.data(), c.file.size()), static_cast<ssize_t>(c.file.size()));
    lseek(fd, 0, SEEK_SET);
    std::vector<uint8_t> buf(static_cast<size_t>(c.ask) + 4, 0xEE);
    EXPECT_EQ(read_swapped_words(fd, buf.data(), c.ask), c.expect_count);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(c.expect_buf.size())),
              c.expect_buf);
    // Nothing is stored past the n bytes asked for.
    EXPECT_EQ(buf[static_cast<size_t>(c.ask)], 0xEE);
    // At the end of the file a further call reads nothing.
    EXPECT_EQ(read_swapped_words(fd, buf.data(), c.ask), 0);
    std::fclose(tmp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSwappedWords,
    ::testing::Values(
        SwapCase{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 8, 6,
                 {0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x66, 0x55}},
        SwapCase{{0x11, 0x22, 0x33, 0x44}, 8, 4, {0x44, 0x33, 0x22, 0x11, 0xEE}},
        SwapCase{{0xAA}, 4, 1, {0x00, 0x00, 0x00, 0xAA}},
        SwapCase{{}, 4, 0, {0xEE}},
        SwapCase{{1, 2, 3, 4, 5, 6, 7, 8}, 8, 8, {4, 3, 2, 1, 8, 7, 6, 5, 0xEE}}));

}  // namespace
