// Two devices open at once, each with its own geometry and bad-block answers.
#include "support.h"

namespace {

// Builds the line the probe prints for a block it read without error, so format and unsigned sum
// must match the probe's exactly. The caller keeps at + block within data.
std::string line_for(const std::string& dev, uint32_t at, const Bytes& data, uint32_t block) {
    unsigned sum = 0;
    for (uint32_t k = 0; k < block; ++k) sum += data[at + k];
    char text[128];
    std::snprintf(text, sizeof text, "%s 0x%x clean sum %x first %02x", dev.c_str(), at, sum,
                  data[at]);
    return text;
}

TEST(Devices, TwoOpenAtOnceKeepTheirOwnGeometryAndAnswers) {
    SimFixture sim;
    auto& flash = sim.flash();
    const auto g = sim.geo();
    flash.program(0, 0, random_bytes(flash.size(0), 11));
    // A different seed from mtd0's, so bytes delivered from the wrong device would change the
    // sums.
    flash.program(6, 0, random_bytes(flash.size(6), 12));
    // Only mtd6 has block 1 bad; mtd0's block at the same offset must still read clean.
    flash.fault(6, "bad", 1);
    auto r = flashsim::run(flash.dir(), {DEVICE_PROBE_PATH, "/dev/mtd0", "/dev/mtd6"}, sim.work());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The probe opens both devices before it prints any geometry, so these lines come first.
    std::string want = "mtd_open: /dev/mtd0\nmtd_open: /dev/mtd6\n";
    want += "/dev/mtd0 size " + std::to_string(flash.size(0)) + " erasesize " +
            std::to_string(g.block) + " writesize " + std::to_string(g.page) + " oobsize " +
            std::to_string(g.oob) + "\n";
    want += "/dev/mtd6 size " + std::to_string(flash.size(6)) + " erasesize " +
            std::to_string(g.block) + " writesize " + std::to_string(g.page) + " oobsize " +
            std::to_string(g.oob) + "\n";
    const Bytes zero = flash.data(0), six = flash.data(6);
    // Counting mtd6's blocks covers the whole output only while mtd0 has no more blocks than mtd6.
    for (uint32_t i = 0; i < flash.size(6) / g.block; ++i) {
        const uint32_t at = i * g.block;
        if (at < flash.size(0)) want += line_for("/dev/mtd0", at, zero, g.block) + "\n";
        want += i == 1 ? "/dev/mtd6 0x" + hex(at) + " bad\n"
                       : line_for("/dev/mtd6", at, six, g.block) + "\n";
    }
    EXPECT_EQ(r.out, want);
}

}  // namespace
