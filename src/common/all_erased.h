#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// True when all `n` bytes are 0xFF, as erased flash reads. Eight bytes at a
// time: a restore scans every page it is given, most of them erased, and a
// comparison of a rootfs image every page it reads; a byte loop built for
// size is slow under emulation. Inline, so that each caller builds it as it
// builds its own loop.
inline bool all_erased(const uint8_t* bytes, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if (word != ~uint64_t{0}) return false;
    }
    for (; i < n; ++i) {
        if (bytes[i] != 0xFF) return false;
    }
    return true;
}
