// SHA-256 with x86's SHA extensions (SHA256RNDS2, SHA256MSG1, SHA256MSG2).
#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include "common/sha256_engines.h"

bool sha256_x86_runs() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}

// The state sits in the two registers the instructions want, ABEF and CDGH;
// each SHA256RNDS2 does two rounds with the two words in the low half of its
// message operand. The message schedule runs three groups of four words
// ahead of the rounds.
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_compress_x86(uint32_t state[8],
                                                                     const uint8_t* blocks,
                                                                     size_t count) {
    // Big-endian words into the lanes.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));       // D C B A
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));  // H G F E
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                           // C D A B
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);                                         // E F G H
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);                                 // A B E F
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);                                      // C D G H

    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;
        __m128i w[4];
        for (int i = 0; i < 16; ++i) {
            __m128i& cur = w[i & 3];
            if (i < 4) {
                cur = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), swap);
            }
            __m128i msg = _mm_add_epi32(
                cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * i)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
            if (i >= 3 && i < 15) {
                // Words 4(i+1).. from the group three back (its MSG1 part
                // done already), the last two groups.
                __m128i& next = w[(i + 1) & 3];
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, w[(i - 1) & 3], 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
            if (i >= 1 && i < 13) w[(i - 1) & 3] = _mm_sha256msg1_epu32(w[(i - 1) & 3], cur);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    tmp = _mm_shuffle_epi32(abef, 0x1B);      // F E B A
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);     // D C H G
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0);  // D C B A
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);     // H G F E
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

#endif
