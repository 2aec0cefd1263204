#include <cstdio>

#include "env/env_block.h"

namespace {

// Why the import can't give back the string s[0, len) from the text this
// export writes, or null when it can. `last`: no string follows it.
const char* unwritable(const uint8_t* s, size_t len, bool last) {
    if (s[0] == '#') return "it begins with '#', which makes its line a comment";
    for (size_t i = 0; i + 1 < len; ++i) {
        if (s[i] == '\n' && s[i + 1] == '#')
            return "a line of its value begins with '#', which makes that line a comment";
    }
    if (last) return nullptr;
    // A newline after either one continues the string with the next line.
    if (s[len - 1] == '\\') return "it ends with a backslash, which joins the next variable to it";
    if (s[len - 1] == '\n') return "it ends with a newline, which joins the next variable to it";
    return nullptr;
}

// The name (the string up to its first '=') on one line: control bytes,
// quotes and backslashes escaped as in C.
void put_name(const uint8_t* s, size_t len, FILE* out) {
    for (size_t i = 0; i < len && s[i] != '='; ++i) {
        const uint8_t c = s[i];
        const int letter = c == '\n'               ? 'n'
                           : c == '\r'             ? 'r'
                           : c == '\t'             ? 't'
                           : c == '"' || c == '\\' ? c
                                                   : 0;
        if (letter) {
            std::fputc('\\', out);
            std::fputc(letter, out);
        } else if (c < 0x20 || c == 0x7F) {
            std::fprintf(out, "\\x%02x", c);
        } else {
            std::fputc(c, out);
        }
    }
}

void warn_unwritable(const uint8_t* s, size_t len, const char* why) {
    std::fflush(stdout);
    std::fputs("warning: variable \"", stderr);
    put_name(s, len, stderr);
    std::fprintf(stderr, "\" can't be written back as text: %s\n", why);
}

// One string as its line: each newline of the value goes out as a backslash
// and a newline.
void put_string(const uint8_t* s, size_t len, bool last, FILE* text) {
    size_t from = 0;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] != '\n') continue;
        std::fwrite(s + from, 1, i - from, text);
        std::fputs("\\\n", text);
        from = i + 1;
    }
    std::fwrite(s + from, 1, len - from, text);
    // A last string that ends with a backslash needs the text to end right
    // after it (a newline would continue it); one that ends with a newline
    // already ends the text with one.
    if (!(last && (s[len - 1] == '\\' || s[len - 1] == '\n'))) std::fputc('\n', text);
}

}  // namespace

EnvExport env_export(const uint8_t* buffer, FILE* text) {
    const uint8_t* const start = buffer + ENV_CRC_SIZE;
    const uint8_t* const end = buffer + ENV_BLOCK_SIZE;
    const uint8_t* p = start;
    // A NUL just past the block still closes a string, as U-Boot reads it, so
    // only the non-NUL bytes are held against the end; the scan can therefore
    // look at buffer offsets 2048 and 2049, never further.
    while (*p != '\0') {
        const uint8_t* q = p;
        for (; *q != '\0'; ++q) {
            if (q >= end) {
                std::fflush(stdout);
                std::fputs("## Error: environment not terminated\n", stderr);
                return EnvExport::not_terminated;
            }
        }
        const size_t len = static_cast<size_t>(q - p);
        const bool last = q[1] == '\0';  // the byte the loop tests next
        const char* why = unwritable(p, len, last);
        if (why) warn_unwritable(p, len, why);
        put_string(p, len, last, text);
        p = q + 1;
    }
    std::printf("\n# Environment size: %d/%d bytes\n", static_cast<int>(p - start),
                static_cast<int>(ENV_DATA_SIZE));
    return EnvExport::complete;
}
