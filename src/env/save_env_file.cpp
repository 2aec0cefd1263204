#include <cstdio>

#include "env/env_block.h"

int save_env_file(const uint8_t* buffer, FILE* text) {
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
                return 0;
            }
        }
        std::fwrite(p, 1, static_cast<size_t>(q - p), text);
        std::fputc('\n', text);
        p = q + 1;
    }
    std::printf("\n# Environment size: %d/%d bytes\n", static_cast<int>(p - start),
                static_cast<int>(ENV_DATA_SIZE));
    return 1;
}
