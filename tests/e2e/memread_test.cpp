// A MEMREAD that hands back a shorter length than was asked for delivered
// nothing past that length: what stays in the buffer is no read. Every
// command that reads takes it as a page the kernel could not read at all.

#include "support.h"

namespace {

constexpr uint32_t kCopy = BOOT_COPY_SIZE;

struct ShortCase {
    std::vector<std::string> args;
    int mtd;
    uint32_t page;  // where the answer stops short
};

void PrintTo(const ShortCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << a << " ";
    *os << "page " << c.page;
}

class ShortMemread : public ::testing::TestWithParam<ShortCase> {};

// The same lines and status as a read that failed there (EIO), never a
// success.
TEST_P(ShortMemread, IsAReadError) {
    const ShortCase& c = GetParam();
    flashsim::RunResult got[2];
    const char* kinds[2] = {"memread-short", "read-fail"};
    for (int i = 0; i < 2; ++i) {
        SimFixture sim;
        const auto g = sim.geo();
        // Blocks that hold the same bytes: a buffer left from the block
        // before would pass for the one not read.
        const Bytes block = random_bytes(g.block, 71);
        Bytes image;
        for (int b = 0; b < 3; ++b) image.insert(image.end(), block.begin(), block.end());
        write_file(sim.path("k.img"), image);
        Bytes boot{0, 0, 0};
        for (int k = 0; k < 2; ++k)
            boot.insert(boot.end(), block.begin(), block.begin() + kCopy / 2);
        write_file(sim.path("boot.img"), boot);
        ASSERT_EQ(sim.tool({"write", "mtd4", "k.img"}).status, 0);
        ASSERT_EQ(sim.tool({"write", "mtd0", "boot.img"}).status, 0);
        sim.flash().fault(c.mtd, kinds[i], c.page);
        got[i] = sim.tool(c.args);
    }
    EXPECT_NE(got[0].status, 0) << got[0].out;
    EXPECT_EQ(got[0].status, got[1].status) << got[0].out;
    EXPECT_EQ(got[0].out, got[1].out);
    EXPECT_EQ(got[0].err, got[1].err);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ShortMemread,
    ::testing::Values(ShortCase{{"verify", "mtd4", "k.img"}, 4, 64},  // block 1's first page
                      ShortCase{{"verify", "mtd4", "k.img"}, 4, 70},
                      ShortCase{{"read", "mtd4", "0x60000", "k.bin"}, 4, 64},
                      ShortCase{{"info", "mtd4"}, 4, 64},
                      ShortCase{{"verify", "mtd0", "boot.img"}, 0, 64},  // copy 1
                      ShortCase{{"read", "mtd0", "0", "boot.bin"}, 0, 3},
                      ShortCase{{"refresh", "mtd0"}, 0, 64}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

}  // namespace
