#pragma once

#include <cstdint>
#include <cstdio>

#include "common/sha256.h"

// SHA256SUMS, beside a dump's files, in the form `sha256sum -c` checks.
constexpr const char* CHECKSUMS_NAME = "SHA256SUMS";

// One line of SHA256SUMS: the digest, two blanks and the name.
void write_checksum_line(FILE* out, const uint8_t digest[SHA256_DIGEST_SIZE], const char* file);

enum class [[nodiscard]] ChecksumLookup{found, not_listed, malformed};

// Looks up `file` in SHA256SUMS's text (NUL-terminated) as sha256sum reads
// it: "digest  name" or "digest *name", the digest in either case, lines
// ended by LF or CR LF. `malformed` when a line isn't one of sha256sum's.
ChecksumLookup find_checksum(const char* text, const char* file,
                             uint8_t digest[SHA256_DIGEST_SIZE]);
