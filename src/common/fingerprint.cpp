#include "common/fingerprint.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;
constexpr size_t kChunkWords = FINGERPRINT_CHUNK / sizeof(uint64_t);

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

// A 128-bit sum, as two halves.
struct Sum128 {
    uint64_t lo;
    uint64_t hi;
};

inline uint64_t load64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// NH of `pairs` pairs of 64-bit words at `words` (each taken in the CPU's
// byte order: the values are not meant to leave the process).
Sum128 nh(const uint64_t* key, const uint8_t* words, size_t pairs) {
#if defined(__SIZEOF_INT128__)
    Wide sum = 0;
    for (size_t i = 0; i < pairs; ++i, words += 16, key += 2) {
        sum += static_cast<Wide>(load64(words) + key[0]) * (load64(words + 8) + key[1]);
    }
    return Sum128{static_cast<uint64_t>(sum), static_cast<uint64_t>(sum >> 64)};
#else
    // 32-bit CPUs: each product from four 32 x 32 bit products, the same
    // values as above.
    uint64_t lo = 0, hi = 0;
    for (size_t i = 0; i < pairs; ++i, words += 16, key += 2) {
        const uint64_t a = load64(words) + key[0], b = load64(words + 8) + key[1];
        const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
        const uint64_t low = a0 * b0, mid_a = a0 * b1, mid_b = a1 * b0;
        const uint64_t mid = (low >> 32) + (mid_a & 0xFFFFFFFFu) + (mid_b & 0xFFFFFFFFu);
        const uint64_t p_lo = (mid << 32) | (low & 0xFFFFFFFFu);
        const uint64_t p_hi = a1 * b1 + (mid_a >> 32) + (mid_b >> 32) + (mid >> 32);
        lo += p_lo;
        hi += p_hi + (lo < p_lo ? 1 : 0);
    }
    return Sum128{lo, hi};
#endif
}

// The chunk's 128 bits into the polynomial, as four 32-bit coefficients.
inline uint64_t absorb(uint64_t h, uint64_t point, Sum128 v) {
    h = step(h, point, v.lo & 0xFFFFFFFFu);
    h = step(h, point, v.lo >> 32);
    h = step(h, point, v.hi & 0xFFFFFFFFu);
    return step(h, point, v.hi >> 32);
}

// splitmix64: spreads a seed over the words of a key where the kernel gives
// no random numbers.
uint64_t spread(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Fills `out` from getrandom; false when the kernel can't give it now.
bool random_bytes(void* out, size_t count) {
    auto* p = static_cast<uint8_t*>(out);
    while (count > 0) {
        // At most 256 bytes a call: those come whole, never cut by a signal.
        const ssize_t n = getrandom(p, count < 256 ? count : 256, GRND_NONBLOCK);
        if (n <= 0) return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

FingerprintKey fingerprint_key() {
    FingerprintKey key{};
    uint64_t point = 0;
    if (!random_bytes(&point, sizeof point) || !random_bytes(key.nh, sizeof key.nh)) {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        uint64_t seed = static_cast<uint64_t>(t.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                        static_cast<uint64_t>(t.tv_sec) << 32 ^ static_cast<uint64_t>(getpid());
        point = spread(seed);
        for (uint64_t& w : key.nh) w = spread(seed);
    }
    point &= kPrime;
    // 0 and 1 would make every piece of one length look alike or nearly so.
    if (point < 2 || point == kPrime) point = 0x1F3D5B79A2C4E687ull & kPrime;
    key.point = point;
    return key;
}

uint64_t fingerprint(const FingerprintKey& key, const uint8_t* bytes, size_t count) {
    uint64_t h = 0;
    size_t i = 0;
    for (; i + FINGERPRINT_CHUNK <= count; i += FINGERPRINT_CHUNK) {
        h = absorb(h, key.point, nh(key.nh, bytes + i, kChunkWords / 2));
    }
    if (i < count) {
        // The last chunk padded with zeros to whole pairs of words; the
        // length below tells it from one that ends in zeros.
        uint8_t last[FINGERPRINT_CHUNK] = {};
        const size_t left = count - i;
        std::memcpy(last, bytes + i, left);
        h = absorb(h, key.point, nh(key.nh, last, (left + 15) / 16));
    }
    h = step(h, key.point, static_cast<uint32_t>(count));
    h = step(h, key.point, static_cast<uint32_t>(static_cast<uint64_t>(count) >> 32));
    return h >= kPrime ? h - kPrime : h;
}
