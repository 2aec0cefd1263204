#pragma once

#include <cstddef>
#include <cstdint>

// A fast keyed fingerprint of a piece of a file, taken when the file is
// checked and held against the same piece when it is read again to be
// written: a piece changed in between is caught before it is used, at a
// small part of what a second SHA-256 would cost.
//
// Two stages, both keyed afresh by every run. The piece is cut into chunks
// of 1 KiB (the last one padded with zeros); each chunk is compressed to 128
// bits by NH, the hash of UMAC and VMAC on 64-bit words: the sum, modulo
// 2^128, of the products (m[2i] + k[2i]) (m[2i+1] + k[2i+1]), each sum
// modulo 2^64. Two different chunks compress alike for at most one key in
// 2^64. The chunks' values, as 32-bit words, and the piece's length are then
// the coefficients of a polynomial in a random point over the prime field
// 2^61 - 1: two different sequences of n words agree for at most n + 1 of
// its points. So a change that doesn't know the key slips through with a
// chance below 2^-50 for a piece of a block's records (132 KiB), however it
// was chosen. NH costs one multiplication per 16 bytes, the polynomial one
// per 256: a few times faster than a polynomial over every word, which is
// what an emulated or small CPU pays for.
constexpr size_t FINGERPRINT_CHUNK = 1024;

struct FingerprintKey {
    uint64_t point;                                     // below 2^61 - 1
    uint64_t nh[FINGERPRINT_CHUNK / sizeof(uint64_t)];  // one word per word of a chunk
};

// A fresh key from the kernel's random numbers (getrandom), or, where they
// can't be had, from the clock and the process.
FingerprintKey fingerprint_key();

uint64_t fingerprint(const FingerprintKey& key, const uint8_t* bytes, size_t count);
