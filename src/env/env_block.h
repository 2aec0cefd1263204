#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "layout/layout.h"

// The U-Boot environment as one copy at the start of the environment
// partition (ENV_BLOCK_SIZE bytes, handled inside a buffer of ENV_BUFFER_SIZE
// bytes: the layout's): a CRC-32 of the data area, then a list of
// NUL-terminated "name=value" strings closed by an empty string.
inline constexpr size_t ENV_CRC_SIZE = 4;
inline constexpr size_t ENV_DATA_SIZE = ENV_BLOCK_SIZE - ENV_CRC_SIZE;

struct EnvBlock {
    uint32_t crc;  // native byte order, over `data` whole (strings and fill)
    uint8_t data[ENV_DATA_SIZE];
};
static_assert(sizeof(EnvBlock) == ENV_BLOCK_SIZE);
static_assert(offsetof(EnvBlock, data) == ENV_CRC_SIZE);

enum class [[nodiscard]] EnvCrc{
    valid,    // the stored CRC matches the data area
    invalid,  // it doesn't: the block is no environment
};

// Holds the stored CRC of the block at the start of `buffer` against its
// data area.
EnvCrc check_env(const uint8_t* buffer);

enum class [[nodiscard]] EnvImport{
    imported,
    has_nul,     // the text holds a NUL byte
    too_large,   // strings + terminator exceed the data area
    read_error,  // the stream failed before its end (errno set)
};

struct [[nodiscard]] EnvImported {
    EnvImport status = EnvImport::imported;
    size_t used = 0;  // when imported: every string with its NUL, the terminator not counted
};

// Imports an environment text into the block at the start of `buffer`
// (ENV_BUFFER_SIZE bytes, already filled by the caller) and stores its CRC.
// The text form is mkenvimage's, so both make the same block of one text:
// one string per line, whatever its length, the newline that ends it dropped;
// a backslash right before a newline makes that newline part of the value and
// the string go on with the next line; lines that begin with '#' are comments
// and empty lines are skipped, both left out; everything else (carriage
// returns, spaces, lines without '=', a '#' further on) is stored as written,
// and a last line without a newline is kept whole. The list always gets its
// terminator. Nothing is stored outside the data area, and on a failure the
// CRC is not stored. A text that doesn't fit is read to its end all the same.
// `text_bytes`, when given, gets the number of bytes read from `text`.
EnvImported env_import(uint8_t* buffer, FILE* text, size_t* text_bytes = nullptr);

// Writes the strings of the block at the start of `buffer` to `text` in the
// form env_import reads, so that the text imports back to the same list: one
// line per string, each newline inside a value written as a backslash and a
// newline. A last string that ends with a backslash or a newline gets no
// newline of its own: one would continue it, or add an empty line. A string
// that the form can't give back (it begins with '#', a line of its value
// does, or it ends with a backslash or a newline and another string follows)
// is still written, and a warning naming it goes to standard error. Prints
// the "# Environment size" summary on standard output. It may read the two
// bytes after the block (buffer offsets 2048 and 2049).
enum class [[nodiscard]] EnvExport{
    complete,        // every string written, and the summary
    not_terminated,  // the list runs past the block: "## Error: environment
                     // not terminated" on standard error after the strings before
};
EnvExport env_export(const uint8_t* buffer, FILE* text);
