#include <cstdint>
#include <cstring>

#include "env/crc32.h"
#include "env/env_block.h"

namespace {

// Bytes a string of `chars` characters adds to the list after `used` bytes,
// counted with its own NUL and the list's terminator behind it.
constexpr size_t needed(size_t used, size_t chars) {
    return used + chars + 2;
}

}  // namespace

// The text form is the one U-Boot's mkenvimage reads, and what each byte
// means depends only on the byte before it in the text (the start of the text
// counting as the end of a line):
//  - a newline after a newline is an empty line and is skipped;
//  - a newline after a backslash turns that backslash into a newline inside
//    the value, and the string goes on;
//  - any other newline ends the string;
//  - a '#' right after a newline starts a comment, skipped with its newline;
//  - every other byte is stored.
// So a continued value runs on over comments and empty lines until a newline
// that ends it, and a backslash is special only right before a newline.
EnvImported env_import(uint8_t* buffer, FILE* text, size_t* text_bytes) {
    uint8_t* data = buffer + ENV_CRC_SIZE;
    size_t used = 0;   // bytes of the strings completed so far, NULs included
    size_t line = 0;   // characters of the string being read
    size_t bytes = 0;  // of the text, for the caller
    bool too_large = false;
    bool comment = false;
    int prev = '\n';
    int c;
    for (; (c = std::getc(text)) != EOF; prev = c) {
        ++bytes;
        if (c == '\0') {
            if (text_bytes) *text_bytes = bytes;
            return EnvImported{EnvImport::has_nul, 0};
        }
        // A text that doesn't fit is read on, storing nothing, so that the
        // caller learns its whole size.
        if (too_large) continue;
        if (comment) {
            comment = c != '\n';
            continue;
        }
        if (c == '\n') {
            if (prev == '\\') {
                data[used + line - 1] = '\n';  // that backslash was the last byte stored
            } else if (prev != '\n') {
                data[used + line] = '\0';
                used += line + 1;
                line = 0;
            }
            continue;
        }
        if (c == '#' && prev == '\n') {
            comment = true;
            continue;
        }
        if (needed(used, line + 1) > ENV_DATA_SIZE) {
            too_large = true;
            continue;
        }
        data[used + line] = static_cast<uint8_t>(c);
        ++line;
    }
    if (text_bytes) *text_bytes = bytes;
    if (std::ferror(text)) return EnvImported{EnvImport::read_error, 0};
    if (too_large) return EnvImported{EnvImport::too_large, 0};
    if (line > 0) {  // the last string ends with the text, with or without a newline
        data[used + line] = '\0';
        used += line + 1;
    }
    data[used] = '\0';  // the terminator, also for an empty text
    const uint32_t crc = crc32(0, data, ENV_DATA_SIZE);
    std::memcpy(buffer, &crc, ENV_CRC_SIZE);
    return EnvImported{EnvImport::imported, used};
}
