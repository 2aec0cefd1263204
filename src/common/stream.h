#pragma once

#include <cstddef>
#include <cstdint>

#include "common/unique_fd.h"

// An input that arrives as it is made (a pipe, a FIFO, a terminal, a socket)
// and has no size to check before it is used.

// True when `path` names such an input: a FIFO, or a character device that is
// not an MTD device. "-" (standard input) always is.
bool names_stream(const char* path);

// A stream opened for reading: standard input for "-" (borrowed, never
// closed here), else the named FIFO or device. `fd` is -1 when the open
// failed (errno set) or the name no longer is a stream (errno EINVAL).
struct [[nodiscard]] StreamInput {
    UniqueFd owned;
    int fd = -1;
};
StreamInput open_stream(const char* path);

enum class [[nodiscard]] StreamRead{
    full,         // `len` bytes arrived
    ended,        // the stream ended first; `*got` bytes arrived
    failed,       // a read failed (errno set); `*got` bytes arrived before
    interrupted,  // a stop was asked for by a signal while waiting
};

// Reads `len` bytes as they come, however few each read gives and however
// long the stream pauses between them. The wait is in poll(), which a signal
// always ends, so a stop asked for while the writer is silent is seen at
// once; a descriptor left non-blocking by whoever passed it waits there too.
StreamRead read_stream(int fd, uint8_t* buf, size_t len, size_t* got);
