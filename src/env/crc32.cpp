#include "env/crc32.h"

#include <array>

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
        table[i] = c;
    }
    return table;
}

// Built by the compiler, so it is read-only data of the program and no start-up
// work or first-call check is needed.
constexpr std::array<uint32_t, 256> kTable = make_table();

inline uint32_t step(uint32_t c, uint8_t b) {
    return kTable[(c ^ b) & 0xFFu] ^ (c >> 8);
}

}  // namespace

uint32_t crc32(uint32_t crc, const uint8_t* bytes, size_t count) {
    uint32_t c = ~crc;
    // Eight bytes per pass keep the loop overhead off the table lookups.
    while (count >= 8) {
        c = step(c, bytes[0]);
        c = step(c, bytes[1]);
        c = step(c, bytes[2]);
        c = step(c, bytes[3]);
        c = step(c, bytes[4]);
        c = step(c, bytes[5]);
        c = step(c, bytes[6]);
        c = step(c, bytes[7]);
        bytes += 8;
        count -= 8;
    }
    while (count > 0) {
        c = step(c, *bytes++);
        --count;
    }
    return ~c;
}
