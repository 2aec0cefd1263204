#pragma once

// One SHA-256 engine held against the published digests and against the
// portable engine, shared by the unit tests (on the build host) and by the
// kernel suite's guests (sha256-engines), where the CPU may have other
// instructions than the host.

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/sha256.h"

struct EngineCheck {
    int checks = 0;
    int failures = 0;
    char first[200] = {};  // the first disagreement
};

namespace sha256_check {

// Hashes `n` bytes with `engine`, fed in pieces that end at `cuts` (ascending).
inline void digest_of(Sha256Engine engine, const uint8_t* bytes, size_t n, const size_t* cuts,
                      int ncuts, uint8_t out[SHA256_DIGEST_SIZE]) {
    Sha256 ctx;
    sha256_init(ctx, engine);
    size_t at = 0;
    for (int i = 0; i < ncuts; ++i) {
        sha256_update(ctx, bytes + at, cuts[i] - at);
        at = cuts[i];
    }
    sha256_update(ctx, bytes + at, n - at);
    sha256_final(ctx, out);
}

inline void fail(EngineCheck& c, const char* what, size_t n) {
    if (c.failures++ == 0) std::snprintf(c.first, sizeof c.first, "%s, %zu bytes", what, n);
}

// The same bytes every time: xorshift.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed | 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

// `n` bytes hashed by `engine` and by the portable code, whole and in three
// uneven pieces.
inline void against_portable(EngineCheck& c, Sha256Engine engine, const uint8_t* bytes, size_t n,
                             const char* what) {
    uint8_t want[SHA256_DIGEST_SIZE], got[SHA256_DIGEST_SIZE];
    digest_of(Sha256Engine::portable, bytes, n, nullptr, 0, want);
    digest_of(engine, bytes, n, nullptr, 0, got);
    ++c.checks;
    if (std::memcmp(want, got, sizeof want) != 0) fail(c, what, n);
    const size_t cuts[3] = {n / 7, n / 7 + (n > 64 ? 1 : 0) * (n / 3), n - n / 5};
    digest_of(engine, bytes, n, cuts, 3, got);
    ++c.checks;
    if (std::memcmp(want, got, sizeof want) != 0) fail(c, "in three pieces", n);
}

}  // namespace sha256_check

// The FIPS 180-4 examples (one block, two, four, a million 'a'), every length
// from 0 to 16 blocks and a few large buffers, each against the portable code.
inline EngineCheck check_sha256_engine(Sha256Engine engine) {
    using namespace sha256_check;
    EngineCheck c;
    struct Published {
        const char* message;
        size_t repeat;
        const char* digest;
    };
    static const Published published[] = {
        {"", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmn"
         "opqrstnopqrstu",
         1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Published& p : published) {
        std::vector<uint8_t> bytes;
        const size_t len = std::strlen(p.message);
        for (size_t i = 0; i < p.repeat; ++i) bytes.insert(bytes.end(), p.message, p.message + len);
        uint8_t got[SHA256_DIGEST_SIZE];
        digest_of(engine, bytes.data(), bytes.size(), nullptr, 0, got);
        char hex[SHA256_HEX_SIZE];
        sha256_hex(got, hex);
        ++c.checks;
        if (std::strcmp(hex, p.digest) != 0) fail(c, "published digest", bytes.size());
    }
    const std::vector<uint8_t> small = pattern(16 * 64 + 1, 20261219);
    for (size_t n = 0; n <= 16 * 64; ++n)
        against_portable(c, engine, small.data(), n, "every length");
    for (size_t n : {size_t{1} << 20, (size_t{3} << 20) + 2112 + 13}) {
        const std::vector<uint8_t> big = pattern(n, static_cast<uint32_t>(n));
        against_portable(c, engine, big.data(), n, "large buffer");
    }
    return c;
}
