// SHA-256 with ARMv8's SHA2 instructions (SHA256H, SHA256H2, SHA256SU0,
// SHA256SU1), in AArch64 and in AArch32 state: the same intrinsics, built for
// these instructions alone, so that the rest of an armhf binary still runs
// on ARMv7 cores.
#if defined(__aarch64__) || defined(__arm__)

#include <sys/auxv.h>

#include "common/sha256_engines.h"

#if defined(__aarch64__)
#define SHA_ARM_TARGET __attribute__((target("+crypto")))
#else
#define SHA_ARM_TARGET __attribute__((target("arch=armv8-a+crypto,fpu=crypto-neon-fp-armv8")))
#endif

#include <arm_neon.h>

bool sha256_arm_runs() {
#if defined(__aarch64__)
    constexpr unsigned long kHwcapSha2 = 1ul << 6;  // HWCAP_SHA2
    return (getauxval(AT_HWCAP) & kHwcapSha2) != 0;
#else
    constexpr unsigned long kHwcap2Sha2 = 1ul << 3;  // HWCAP2_SHA2
    return (getauxval(AT_HWCAP2) & kHwcap2Sha2) != 0;
#endif
}

// The state in two registers, ABCD and EFGH; each SHA256H/SHA256H2 pair does
// four rounds. The message schedule runs three groups of four words ahead.
SHA_ARM_TARGET void sha256_compress_arm(uint32_t state[8], const uint8_t* blocks, size_t count) {
    uint32x4_t abcd = vld1q_u32(state);
    uint32x4_t efgh = vld1q_u32(state + 4);
    for (; count > 0; --count, blocks += 64) {
        const uint32x4_t abcd_in = abcd;
        const uint32x4_t efgh_in = efgh;
        uint32x4_t w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * i)));
        for (int i = 0; i < 16; ++i) {
            uint32x4_t& cur = w[i & 3];
            const uint32x4_t msg = vaddq_u32(cur, vld1q_u32(kSha256Round + 4 * i));
            // The words four groups on take this group's place.
            if (i < 12)
                cur = vsha256su1q_u32(vsha256su0q_u32(cur, w[(i + 1) & 3]), w[(i + 2) & 3],
                                      w[(i + 3) & 3]);
            const uint32x4_t abcd_was = abcd;
            abcd = vsha256hq_u32(abcd, efgh, msg);
            efgh = vsha256h2q_u32(efgh, abcd_was, msg);
        }
        abcd = vaddq_u32(abcd, abcd_in);
        efgh = vaddq_u32(efgh, efgh_in);
    }
    vst1q_u32(state, abcd);
    vst1q_u32(state + 4, efgh);
}

#endif
