#pragma once

#include <cstddef>
#include <cstdint>

// SHA-256 (FIPS 180-4), fed in pieces of any size, so a file can be hashed
// while it is written or read and never needs a second pass.
constexpr size_t SHA256_DIGEST_SIZE = 32;
// 64 hexadecimal digits and a NUL.
constexpr size_t SHA256_HEX_SIZE = 2 * SHA256_DIGEST_SIZE + 1;

// Who runs the compression function: portable code everywhere, or the CPU's
// own SHA-256 instructions where it has them (x86's SHA extensions; ARMv8's
// SHA2 instructions, in AArch64 and AArch32 state alike). Every engine gives
// the same digests; the portable one is their reference.
enum class Sha256Engine : uint8_t { portable, x86_sha, arm_sha2 };
constexpr int SHA256_ENGINES = 3;

// Hashes `count` whole 64-byte blocks into `state`.
using Sha256Compress = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

struct Sha256 {
    uint32_t state[8];
    uint64_t length;  // bytes fed so far
    uint8_t block[64];
    size_t used;  // bytes waiting in `block`
    Sha256Compress compress;
};

// Whether this CPU runs the engine: asked of the CPU (CPUID) on x86 and of
// the kernel (the auxiliary vector's hardware capabilities) on ARM, each
// time, so that one binary runs on every board and uses what each one has.
bool sha256_engine_runs(Sha256Engine engine);
// The fastest engine this CPU runs: its instructions where it has them,
// unless they hash slower here than the portable code (as under an
// emulator), timed once a process on a few blocks.
Sha256Engine sha256_best_engine();
// "portable", "x86-sha", "armv8-sha2".
const char* sha256_engine_name(Sha256Engine engine);

// Starts a hash with sha256_best_engine().
void sha256_init(Sha256& ctx);
// Starts a hash with the given engine; one the CPU doesn't run gives the
// portable one.
void sha256_init(Sha256& ctx, Sha256Engine engine);
void sha256_update(Sha256& ctx, const uint8_t* bytes, size_t count);
// Pads, ends the hash and writes the digest. The context must be initialised
// again before it is fed more.
void sha256_final(Sha256& ctx, uint8_t digest[SHA256_DIGEST_SIZE]);

// The digest in lower-case hexadecimal, as sha256sum prints it.
void sha256_hex(const uint8_t digest[SHA256_DIGEST_SIZE], char out[SHA256_HEX_SIZE]);

// The digest from the 64 hexadecimal digits (either case) at `digits`; what
// follows them is not looked at. False when one of them is not a digit.
bool sha256_from_hex(const char* digits, uint8_t digest[SHA256_DIGEST_SIZE]);
