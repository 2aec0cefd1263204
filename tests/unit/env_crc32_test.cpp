/*
 * Pins crc32 to known values, to its use in pieces, and to the way check_env applies it to an
 * environment block. The value suite starts each run with 0 through crc_of. The next two tests
 * hand a running value in and out, and the last builds a block by hand, where a single changed
 * byte or bit decides each later verdict.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "env/crc32.h"
#include "env/env_block.h"
#include "env_support.h"

namespace {

uint32_t crc_of(const std::string& s) {
    return crc32(0, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct CrcCase {
    const char* name;
    std::string bytes;
    uint32_t crc;
};

void PrintTo(const CrcCase& c, std::ostream* os) {
    *os << c.name;
}

class Crc32Value : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc32Value, MatchesTheCatalogue) {
    EXPECT_EQ(crc_of(GetParam().bytes), GetParam().crc);
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, Crc32Value,
    ::testing::Values(CrcCase{"check_value", "123456789", 0xCBF43926u},
                      CrcCase{"empty", "", 0x00000000u}, CrcCase{"one_a", "a", 0xE8B7BE43u},
                      CrcCase{"fox", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
                      CrcCase{"erased_data_area", std::string(ENV_DATA_SIZE, '\xFF'), 0x60169A52u}),
    env_test::CaseName());

TEST(Crc32, ZeroLengthLeavesTheRunningValue) {
    const uint8_t byte = 0x5A;
    EXPECT_EQ(crc32(0x12345678u, &byte, 0), 0x12345678u);
}

// The eight-byte passes and the tail loop must agree wherever a piece
// boundary falls, so every split of a text longer than two passes is tried.
TEST(Crc32, ChainedPiecesEqualOneCall) {
    const std::string text = "name=value with some length, 0123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const uint32_t whole = crc32(0, bytes, text.size());
    // Both ends are included: at split 0 the first piece is empty and at text.size() the second,
    // and neither may change the result.
    for (size_t split = 0; split <= text.size(); ++split) {
        uint32_t c = crc32(0, bytes, split);
        c = crc32(c, bytes + split, text.size() - split);
        EXPECT_EQ(c, whole) << "split at " << split;
    }
}

TEST(CheckEnv, AcceptsOnlyTheMatchingCrc) {
    std::vector<uint8_t> buffer(ENV_BUFFER_SIZE, 0xFF);
    // The value of the erased_data_area case above: the data area here is 0xFF throughout too, so
    // this CRC is right without calling crc32.
    uint32_t crc = 0x60169A52u;
    std::memcpy(buffer.data(), &crc, 4);
    EXPECT_EQ(check_env(buffer.data()), EnvCrc::valid);
    buffer[ENV_BLOCK_SIZE - 1] = 0xFE;  // the CRC covers the fill too
    EXPECT_EQ(check_env(buffer.data()), EnvCrc::invalid);
    buffer[ENV_BLOCK_SIZE - 1] = 0xFF;
    buffer[ENV_BLOCK_SIZE] = 0x00;  // bytes past the block are not covered
    EXPECT_EQ(check_env(buffer.data()), EnvCrc::valid);
    // One flipped bit in the stored CRC, with the covered bytes unchanged, must be enough for a
    // mismatch.
    crc ^= 0x80000000u;
    std::memcpy(buffer.data(), &crc, 4);
    EXPECT_EQ(check_env(buffer.data()), EnvCrc::invalid);
}

}  // namespace
