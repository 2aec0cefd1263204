#include "common/fingerprint.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Wide;
#endif

// h * point + word, reduced far enough that the next step can't overflow
// (below 2^62); h below 2^62, point below 2^61, word below 2^32.
inline uint64_t step(uint64_t h, uint64_t point, uint64_t word) {
#if defined(__SIZEOF_INT128__)
    const Wide p = static_cast<Wide>(h) * point + word;
    const uint64_t lo = static_cast<uint64_t>(p);
    const uint64_t hi = static_cast<uint64_t>(p >> 64);
#else
    // 32-bit CPUs: the product from four 32 x 32 bit products.
    const uint64_t h0 = h & 0xFFFFFFFFu, h1 = h >> 32, p0 = point & 0xFFFFFFFFu, p1 = point >> 32;
    const uint64_t low = h0 * p0, mid_a = h0 * p1, mid_b = h1 * p0;
    const uint64_t mid = (low >> 32) + (mid_a & 0xFFFFFFFFu) + (mid_b & 0xFFFFFFFFu);
    uint64_t lo = (mid << 32) | (low & 0xFFFFFFFFu);
    uint64_t hi = h1 * p1 + (mid_a >> 32) + (mid_b >> 32) + (mid >> 32);
    lo += word;
    hi += lo < word ? 1 : 0;
#endif
    const uint64_t r = (lo & kPrime) + (lo >> 61 | hi << 3);
    return (r & kPrime) + (r >> 61);
}

}  // namespace

FingerprintKey fingerprint_key() {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        random = static_cast<uint64_t>(t.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(t.tv_sec) << 32 ^
                 static_cast<uint64_t>(getpid());
    }
    uint64_t point = random & kPrime;
    // 0 and 1 would make every piece of one length look alike or nearly so.
    if (point < 2 || point == kPrime) point = 0x1F3D5B79A2C4E687ull & kPrime;
    return FingerprintKey{point};
}

uint64_t fingerprint(const FingerprintKey& key, const uint8_t* bytes, size_t count) {
    uint64_t h = 0;
    size_t i = 0;
    // Two words a turn, so that the loop's own work is paid half as often.
    for (; i + 8 <= count; i += 8) {
        uint32_t w[2];
        std::memcpy(w, bytes + i, 8);
        h = step(step(h, key.point, w[0]), key.point, w[1]);
    }
    for (; i < count; i += 4) {
        uint32_t w = 0;
        std::memcpy(&w, bytes + i, count - i < 4 ? count - i : 4);
        h = step(h, key.point, w);
    }
    h = step(h, key.point, static_cast<uint32_t>(count));
    h = step(h, key.point, static_cast<uint32_t>(static_cast<uint64_t>(count) >> 32));
    return h >= kPrime ? h - kPrime : h;
}
