#include "backup/checksums.h"

#include <cstring>

void write_checksum_line(FILE* out, const uint8_t digest[SHA256_DIGEST_SIZE], const char* file) {
    char hex[SHA256_HEX_SIZE];
    sha256_hex(digest, hex);
    std::fprintf(out, "%s  %s\n", hex, file);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

ChecksumLookup find_checksum(const char* text, const char* file, uint8_t digest[SHA256_DIGEST_SIZE]) {
    const size_t name_len = std::strlen(file);
    ChecksumLookup found = ChecksumLookup::not_listed;
    for (const char* p = text; *p != '\0';) {
        const char* end = std::strchr(p, '\n');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        const char* line = p;
        p += len + (end ? 1 : 0);
        // sha256sum reads lines ended by CR LF as well.
        if (len > 0 && line[len - 1] == '\r') --len;
        if (len == 0) continue;
        // 64 digits, a blank, a blank or '*' (text or binary mode), the name.
        constexpr size_t kDigits = 2 * SHA256_DIGEST_SIZE;
        if (len < kDigits + 3 || line[kDigits] != ' ' ||
            (line[kDigits + 1] != ' ' && line[kDigits + 1] != '*')) {
            return ChecksumLookup::malformed;
        }
        uint8_t value[SHA256_DIGEST_SIZE];
        for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
            const int hi = hex_value(line[2 * i]);
            const int lo = hex_value(line[2 * i + 1]);
            if (hi < 0 || lo < 0) return ChecksumLookup::malformed;
            value[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        const char* name = line + kDigits + 2;
        const size_t this_len = len - kDigits - 2;
        if (found == ChecksumLookup::not_listed && this_len == name_len &&
            std::memcmp(name, file, name_len) == 0) {
            std::memcpy(digest, value, sizeof value);
            found = ChecksumLookup::found;
        }
    }
    return found;
}
