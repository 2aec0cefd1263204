#pragma once

#include <cstddef>
#include <cstdint>

// A fast keyed fingerprint of a piece of a file, taken when the file is
// checked and held against the same piece when it is read again to be
// written: a piece changed in between is caught before it is used, at a
// small part of what a second SHA-256 would cost.
//
// The fingerprint is a polynomial in a random point over the prime field
// 2^61 - 1, the piece's 32-bit words its coefficients and its length the
// last one. Two different pieces of n words agree for at most n + 1 points
// of the 2^61 - 1, so a change that doesn't know the key (drawn afresh by
// every run) slips through with a chance below 2^-44 for a piece of 64 KiB
// words, however it was chosen.
struct FingerprintKey {
    uint64_t point;
};

// A fresh key from the kernel's random numbers (getrandom), or, where they
// can't be had, from the clock and the process.
FingerprintKey fingerprint_key();

uint64_t fingerprint(const FingerprintKey& key, const uint8_t* bytes, size_t count);
