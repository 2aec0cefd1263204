#include "common/fingerprint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

// A fixed key: the point, and NH's words from xorshift.
FingerprintKey fixed_key() {
    FingerprintKey k{};
    k.point = 0x123456789abcdefull & ((uint64_t{1} << 61) - 1);
    uint64_t x = 0x0123456789abcdefull;
    for (uint64_t& w : k.nh) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
    }
    return k;
}

const FingerprintKey kKey = fixed_key();

// The same value from the 64-bit products (x86-64, aarch64) and from the ones
// built of 32-bit products (armhf): a dump checked on one board is judged
// alike on another, and the two ways of multiplying can't drift apart. Short
// pieces, a whole chunk, and more than two chunks with a padded last one.
TEST(Fingerprint, KnownAnswers) {
    const uint8_t m[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(fingerprint(kKey, m, 13), 0x06f492a3e5a0c935ull);
    EXPECT_EQ(fingerprint(kKey, m, 8), 0x0993014bbf20f32dull);
    std::vector<uint8_t> big(3000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 37 + 11);
    EXPECT_EQ(fingerprint(kKey, big.data(), big.size()), 0x00c82784496c9f56ull);
    EXPECT_EQ(fingerprint(kKey, big.data(), 2048), 0x07178f922af58709ull);
}

// Every single flipped bit of a record-sized piece, a piece one byte longer
// or shorter (zeros or 0xFF appended), and a swap of two words give other
// fingerprints.
TEST(Fingerprint, EveryChangeOfAPieceShows) {
    std::vector<uint8_t> piece(2112);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint64_t base = fingerprint(kKey, piece.data(), piece.size());
    std::set<uint64_t> seen{base};
    for (size_t bit = 0; bit < piece.size() * 8; ++bit) {
        piece[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_TRUE(seen.insert(fingerprint(kKey, piece.data(), piece.size())).second)
            << "bit " << bit;
        piece[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    EXPECT_EQ(fingerprint(kKey, piece.data(), piece.size()), base);
    EXPECT_NE(fingerprint(kKey, piece.data(), piece.size() - 1), base);
    for (uint8_t pad : {uint8_t{0}, uint8_t{0xFF}}) {
        std::vector<uint8_t> longer = piece;
        longer.push_back(pad);
        EXPECT_NE(fingerprint(kKey, longer.data(), longer.size()), base);
    }
    std::vector<uint8_t> swapped = piece;
    std::swap_ranges(swapped.begin(), swapped.begin() + 4, swapped.begin() + 4);
    EXPECT_NE(fingerprint(kKey, swapped.data(), swapped.size()), base);
    // The two words of an NH pair swapped, and two chunks swapped.
    std::vector<uint8_t> pair = piece;
    std::swap_ranges(pair.begin(), pair.begin() + 8, pair.begin() + 8);
    EXPECT_NE(fingerprint(kKey, pair.data(), pair.size()), base);
    // (The pattern repeats every 256 bytes: the first chunk marked apart.)
    std::vector<uint8_t> chunks = piece;
    chunks[0] ^= 1;
    const uint64_t marked = fingerprint(kKey, chunks.data(), chunks.size());
    std::swap_ranges(chunks.begin(), chunks.begin() + FINGERPRINT_CHUNK,
                     chunks.begin() + FINGERPRINT_CHUNK);
    EXPECT_NE(fingerprint(kKey, chunks.data(), chunks.size()), marked);
}

// Each run draws its own key: a change fitted to one key doesn't carry over.
TEST(Fingerprint, KeysDiffer) {
    const FingerprintKey a = fingerprint_key(), b = fingerprint_key();
    EXPECT_NE(a.point, b.point);
    EXPECT_NE(std::memcmp(a.nh, b.nh, sizeof a.nh), 0);
    EXPECT_GT(a.point, 1u);
    EXPECT_LT(a.point, (uint64_t{1} << 61) - 1);
}

}  // namespace
