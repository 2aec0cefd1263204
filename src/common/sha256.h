#pragma once

#include <cstddef>
#include <cstdint>

// SHA-256 (FIPS 180-4), fed in pieces of any size, so a file can be hashed
// while it is written or read and never needs a second pass.
constexpr size_t SHA256_DIGEST_SIZE = 32;
// 64 hexadecimal digits and a NUL.
constexpr size_t SHA256_HEX_SIZE = 2 * SHA256_DIGEST_SIZE + 1;

struct Sha256 {
    uint32_t state[8];
    uint64_t length;  // bytes fed so far
    uint8_t block[64];
    size_t used;      // bytes waiting in `block`
};

void sha256_init(Sha256& ctx);
void sha256_update(Sha256& ctx, const uint8_t* bytes, size_t count);
// Pads, ends the hash and writes the digest. The context must be initialised
// again before it is fed more.
void sha256_final(Sha256& ctx, uint8_t digest[SHA256_DIGEST_SIZE]);

// The digest in lower-case hexadecimal, as sha256sum prints it.
void sha256_hex(const uint8_t digest[SHA256_DIGEST_SIZE], char out[SHA256_HEX_SIZE]);

// The digest from the 64 hexadecimal digits (either case) at `digits`; what
// follows them is not looked at. False when one of them is not a digit.
bool sha256_from_hex(const char* digits, uint8_t digest[SHA256_DIGEST_SIZE]);
