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

int saveenv(uint8_t* buffer, FILE* text) {
    uint8_t* data = buffer + ENV_CRC_SIZE;
    size_t used = 0;  // bytes of the strings completed so far, NULs included
    size_t line = 0;  // characters of the string being read
    for (int c = std::getc(text); c != EOF; c = std::getc(text)) {
        if (c == '\0') return ENV_IMPORT_HAS_NUL;
        if (c == '\n') {
            // An empty line would store an empty string, which ends the list
            // for U-Boot and hides every line after it.
            if (line > 0) {
                data[used + line] = '\0';
                used += line + 1;
                line = 0;
            }
            continue;
        }
        // Stop at the first character that can't fit: nothing of a text that
        // is refused needs to be read further, and no store leaves the area.
        if (needed(used, line + 1) > ENV_DATA_SIZE) return ENV_IMPORT_TOO_LARGE;
        data[used + line] = static_cast<uint8_t>(c);
        ++line;
    }
    if (std::ferror(text)) return ENV_IMPORT_READ_ERROR;
    if (line > 0) {  // a last line without a newline keeps all its characters
        data[used + line] = '\0';
        used += line + 1;
    }
    data[used] = '\0';  // the terminator, also for an empty text
    const uint32_t crc = crc32(0, data, ENV_DATA_SIZE);
    std::memcpy(buffer, &crc, ENV_CRC_SIZE);
    return static_cast<int>(used);
}
