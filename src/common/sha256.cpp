#include "common/sha256.h"

#include <time.h>

#include <cstdint>
#include <cstring>

#include "common/sha256_engines.h"

// extern: the engines in their own files take the constants from here.
extern const uint32_t kSha256Round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Macros rather than functions: the debug builds that the test beds run
// don't inline, and a call per rotation would make hashing a dump's files
// several times slower there.
#define SHA_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define SHA_LOAD_BE(p) \
    ((uint32_t{(p)[0]} << 24) | (uint32_t{(p)[1]} << 16) | (uint32_t{(p)[2]} << 8) | (p)[3])
// The sigma functions with their rotations nested (ROTR(x,a) ^ ROTR(x,b) is
// ROTR(ROTR(x,a-b) ^ x, b)): one copy of x instead of three, so fewer
// instructions, which is what an emulated CPU pays for.
#define SHA_BIG0(x) SHA_ROTR(SHA_ROTR(SHA_ROTR(x, 9) ^ (x), 11) ^ (x), 2)
#define SHA_BIG1(x) SHA_ROTR(SHA_ROTR(SHA_ROTR(x, 14) ^ (x), 5) ^ (x), 6)
#define SHA_SMALL0(x) (SHA_ROTR(SHA_ROTR(x, 11) ^ (x), 7) ^ ((x) >> 3))
#define SHA_SMALL1(x) (SHA_ROTR(SHA_ROTR(x, 2) ^ (x), 17) ^ ((x) >> 10))

// One round. Maj(a,b,c) is b ^ ((a ^ b) & (b ^ c)), and b ^ c is the a ^ b of
// the round before: `p` takes this round's a ^ b, `q` holds the last one.
#define SHA_ROUND(a, b, c, d, e, f, g, h, i, word, p, q)                       \
    h += SHA_BIG1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + kSha256Round[i] + (word); \
    d += h;                                                                    \
    p = (a) ^ (b);                                                             \
    h += SHA_BIG0(a) + ((b) ^ (p & q))

// Eight rounds from round i: the working variables take each other's places
// by renaming instead of seven moves a round, and p and q swap alike.
// WORD(n) gives message word n.
#define SHA_EIGHT(i, WORD)                                           \
    SHA_ROUND(a, b, c, d, e, f, g, h, (i) + 0, WORD((i) + 0), p, q); \
    SHA_ROUND(h, a, b, c, d, e, f, g, (i) + 1, WORD((i) + 1), q, p); \
    SHA_ROUND(g, h, a, b, c, d, e, f, (i) + 2, WORD((i) + 2), p, q); \
    SHA_ROUND(f, g, h, a, b, c, d, e, (i) + 3, WORD((i) + 3), q, p); \
    SHA_ROUND(e, f, g, h, a, b, c, d, (i) + 4, WORD((i) + 4), p, q); \
    SHA_ROUND(d, e, f, g, h, a, b, c, (i) + 5, WORD((i) + 5), q, p); \
    SHA_ROUND(c, d, e, f, g, h, a, b, (i) + 6, WORD((i) + 6), p, q); \
    SHA_ROUND(b, c, d, e, f, g, h, a, (i) + 7, WORD((i) + 7), q, p)

// Words 0 to 15 come from the block; each later one replaces the word 16
// before it in a ring of 16, computed in the round that uses it.
#define SHA_FROM_BLOCK(n) (w[n] = SHA_LOAD_BE(block + 4 * (n)))
#define SHA_SCHEDULED(n) \
    (w[(n)&15] += SHA_SMALL1(w[((n)-2) & 15]) + w[((n)-7) & 15] + SHA_SMALL0(w[((n)-15) & 15]))

}  // namespace

// Hashes `count` whole blocks. All 64 rounds are written out, so that every
// ring index and round constant is a constant and a block runs without a
// branch; the working variables stay in registers from block to block.
void sha256_compress_portable(uint32_t state[8], const uint8_t* block, size_t count) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (; count > 0; --count, block += 64) {
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
        uint32_t w[16];
        uint32_t p, q = b ^ c;
        SHA_EIGHT(0, SHA_FROM_BLOCK);
        SHA_EIGHT(8, SHA_FROM_BLOCK);
        SHA_EIGHT(16, SHA_SCHEDULED);
        SHA_EIGHT(24, SHA_SCHEDULED);
        SHA_EIGHT(32, SHA_SCHEDULED);
        SHA_EIGHT(40, SHA_SCHEDULED);
        SHA_EIGHT(48, SHA_SCHEDULED);
        SHA_EIGHT(56, SHA_SCHEDULED);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
        f += f0;
        g += g0;
        h += h0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
    state[5] = f;
    state[6] = g;
    state[7] = h;
}

#undef SHA_ROTR
#undef SHA_LOAD_BE
#undef SHA_BIG0
#undef SHA_BIG1
#undef SHA_SMALL0
#undef SHA_SMALL1
#undef SHA_ROUND
#undef SHA_EIGHT
#undef SHA_FROM_BLOCK
#undef SHA_SCHEDULED

bool sha256_engine_runs(Sha256Engine engine) {
    switch (engine) {
        case Sha256Engine::portable:
            return true;
#if defined(__x86_64__) || defined(__i386__)
        case Sha256Engine::x86_sha:
            return sha256_x86_runs();
#endif
#if defined(__aarch64__) || defined(__arm__)
        case Sha256Engine::arm_sha2:
            return sha256_arm_runs();
#endif
        default:
            return false;
    }
}

namespace {

Sha256Compress compress_of(Sha256Engine engine);

// Nanoseconds `compress` takes for 64 blocks, the best of three runs (the
// first also pays for any first use: an emulator translating the code).
uint64_t trial_ns(Sha256Compress compress) {
    uint8_t blocks[64 * 64];
    std::memset(blocks, 0x5A, sizeof blocks);
    uint32_t state[8];
    std::memcpy(state, kInitial, sizeof state);
    uint64_t best = UINT64_MAX;
    for (int i = 0; i < 3; ++i) {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        compress(state, blocks, 64);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        const uint64_t ns = static_cast<uint64_t>(t1.tv_sec - t0.tv_sec) * 1000000000u +
                            static_cast<uint64_t>(t1.tv_nsec) - static_cast<uint64_t>(t0.tv_nsec);
        if (ns < best) best = ns;
    }
    return best;
}

Sha256Engine choose_engine() {
    Sha256Engine cpu = Sha256Engine::portable;
    if (sha256_engine_runs(Sha256Engine::x86_sha)) cpu = Sha256Engine::x86_sha;
    if (sha256_engine_runs(Sha256Engine::arm_sha2)) cpu = Sha256Engine::arm_sha2;
    if (cpu == Sha256Engine::portable) return cpu;
    // On silicon the instructions hash several times faster than the
    // portable code; an emulator (QEMU's TCG) runs each through a helper
    // call, at under half the portable code's speed. So they are timed here,
    // on 4 KiB, against the portable code, and used when they are faster.
    return trial_ns(compress_of(cpu)) <= trial_ns(sha256_compress_portable)
               ? cpu
               : Sha256Engine::portable;
}

}  // namespace

namespace {

// Chosen once a process: the CPU doesn't change under it. Plain variables,
// not a static local: the process is single-threaded, and the guard of a
// static local would link in a part of the C++ runtime larger than the
// whole tool.
Sha256Engine chosen_engine = Sha256Engine::portable;
bool engine_chosen = false;

}  // namespace

Sha256Engine sha256_best_engine() {
    if (!engine_chosen) {
        chosen_engine = choose_engine();
        engine_chosen = true;
    }
    return chosen_engine;
}

const char* sha256_engine_name(Sha256Engine engine) {
    switch (engine) {
        case Sha256Engine::portable:
            break;
        case Sha256Engine::x86_sha:
            return "x86-sha";
        case Sha256Engine::arm_sha2:
            return "armv8-sha2";
    }
    return "portable";
}

namespace {

Sha256Compress compress_of(Sha256Engine engine) {
    if (!sha256_engine_runs(engine)) return sha256_compress_portable;
    switch (engine) {
        case Sha256Engine::portable:
            break;
#if defined(__x86_64__) || defined(__i386__)
        case Sha256Engine::x86_sha:
            return sha256_compress_x86;
#endif
#if defined(__aarch64__) || defined(__arm__)
        case Sha256Engine::arm_sha2:
            return sha256_compress_arm;
#endif
        default:
            break;
    }
    return sha256_compress_portable;
}

}  // namespace

void sha256_init(Sha256& ctx, Sha256Engine engine) {
    std::memcpy(ctx.state, kInitial, sizeof kInitial);
    ctx.length = 0;
    ctx.used = 0;
    ctx.compress = compress_of(engine);
}

void sha256_init(Sha256& ctx) {
    sha256_init(ctx, sha256_best_engine());
}

void sha256_update(Sha256& ctx, const uint8_t* bytes, size_t count) {
    if (count == 0) return;  // `bytes` may then be null
    ctx.length += count;
    if (ctx.used > 0) {
        size_t n = sizeof ctx.block - ctx.used;
        if (n > count) n = count;
        std::memcpy(ctx.block + ctx.used, bytes, n);
        ctx.used += n;
        bytes += n;
        count -= n;
        if (ctx.used < sizeof ctx.block) return;
        ctx.compress(ctx.state, ctx.block, 1);
        ctx.used = 0;
    }
    // Whole blocks straight from the caller's bytes, all in one call: no copy
    // for large pieces, and no call per block.
    const size_t whole = count / sizeof ctx.block;
    if (whole > 0) ctx.compress(ctx.state, bytes, whole);
    bytes += whole * sizeof ctx.block;
    count -= whole * sizeof ctx.block;
    std::memcpy(ctx.block, bytes, count);
    ctx.used = count;
}

void sha256_final(Sha256& ctx, uint8_t digest[SHA256_DIGEST_SIZE]) {
    const uint64_t bits = ctx.length * 8;
    ctx.block[ctx.used++] = 0x80;
    if (ctx.used > 56) {
        std::memset(ctx.block + ctx.used, 0, sizeof ctx.block - ctx.used);
        ctx.compress(ctx.state, ctx.block, 1);
        ctx.used = 0;
    }
    std::memset(ctx.block + ctx.used, 0, 56 - ctx.used);
    for (int i = 0; i < 8; ++i) ctx.block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    ctx.compress(ctx.state, ctx.block, 1);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<uint8_t>(ctx.state[i] >> (24 - 8 * j));
        }
    }
    ctx.used = 0;
}

void sha256_hex(const uint8_t digest[SHA256_DIGEST_SIZE], char out[SHA256_HEX_SIZE]) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    out[2 * SHA256_DIGEST_SIZE] = '\0';
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool sha256_from_hex(const char* digits, uint8_t digest[SHA256_DIGEST_SIZE]) {
    for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
        // A NUL is no digit, so a short text stops here.
        const int hi = hex_value(digits[2 * i]);
        const int lo = hi >= 0 ? hex_value(digits[2 * i + 1]) : -1;
        if (hi < 0 || lo < 0) return false;
        digest[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}
