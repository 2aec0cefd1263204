/*
 * Writes and looks up lines made of a digest, two separator characters and a file name. The lookup
 * walks the text in place, checks the form of the lines it passes, and copies out the digest of
 * the first one whose name matches.
 */
#include "backup/checksums.h"

#include <cstring>

void write_checksum_line(FILE* out, const uint8_t digest[SHA256_DIGEST_SIZE], const char* file) {
    char hex[SHA256_HEX_SIZE];
    sha256_hex(digest, hex);
    std::fprintf(out, "%s  %s\n", hex, file);
}

ChecksumLookup find_checksum(const char* text, const char* file,
                             uint8_t digest[SHA256_DIGEST_SIZE]) {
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
        // The length test comes first so that both separators lie inside the line: 64 + 3 = 67 is
        // the shortest, with a one-character name.
        if (len < kDigits + 3 || line[kDigits] != ' ' ||
            (line[kDigits + 1] != ' ' && line[kDigits + 1] != '*')) {
            return ChecksumLookup::malformed;
        }
        uint8_t value[SHA256_DIGEST_SIZE];
        if (!sha256_from_hex(line, value)) return ChecksumLookup::malformed;
        const char* name = line + kDigits + 2;
        const size_t this_len = len - kDigits - 2;
        // A match doesn't end the walk, so a malformed line further down still refuses the text,
        // with `digest` already filled by then.
        if (found == ChecksumLookup::not_listed && this_len == name_len &&
            std::memcmp(name, file, name_len) == 0) {
            std::memcpy(digest, value, sizeof value);
            found = ChecksumLookup::found;
        }
    }
    return found;
}
