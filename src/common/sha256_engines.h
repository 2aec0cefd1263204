#pragma once

#include <cstddef>
#include <cstdint>

// The compression functions behind sha256.h, each hashing `count` whole
// 64-byte blocks into `state`. Each is built for its instructions alone (a
// per-function target), so the binary as a whole still runs on CPUs without
// them; only sha256.cpp calls one, and only after the CPU said it has them.

// The 64 round constants, shared by every engine.
extern const uint32_t kSha256Round[64];

void sha256_compress_portable(uint32_t state[8], const uint8_t* blocks, size_t count);

// Present on x86 (x86-64 and i386) builds.
void sha256_compress_x86(uint32_t state[8], const uint8_t* blocks, size_t count);
// Whether CPUID reports the SHA extensions and the SSSE3 and SSE4.1 that the
// code around them uses.
bool sha256_x86_runs();

// Present on ARM builds (aarch64 and 32-bit ARM).
void sha256_compress_arm(uint32_t state[8], const uint8_t* blocks, size_t count);
// Whether the kernel reports the SHA2 instructions (HWCAP_SHA2 in AArch64,
// HWCAP2_SHA2 in AArch32).
bool sha256_arm_runs();
