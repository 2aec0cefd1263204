#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "common/heap_buffer.h"
#include "common/unique_fd.h"

enum class [[nodiscard]] InputStatus{
    opened,
    open_failed,  // errno tells why; not reported yet
    not_regular,  // reported: "<path> is not a regular file"
};

// An input file, open, with its size from the open file itself (so the checks
// and the write see one file).
struct [[nodiscard]] InputFile {
    UniqueFd fd;
    int64_t size = 0;
    InputStatus status = InputStatus::open_failed;
};

// Opens an input image for reading. It must be a regular file: a device, pipe
// or /proc file has no size to check before the flash is erased, and a FIFO
// would block the open.
InputFile open_image(const char* path);

// The same for an image named on the command line, where "-" (standard
// input) is refused like a pipe: "- is not a regular file".
InputFile open_input(const char* path);

// Reads until `len` bytes arrived or the file ended, so a slow or piped input
// never ends a piece early. Returns the bytes read, or -errno when a read
// failed before any byte arrived.
[[nodiscard]] ssize_t read_full(int fd, uint8_t* buf, size_t len);

enum class [[nodiscard]] ReadExact{
    ok,
    failed,      // a read failed (errno set)
    short_file,  // the file ended first
};

// Reads exactly `len` bytes.
ReadExact read_exact(int fd, uint8_t* buf, size_t len);

// Writes all `len` bytes, continuing short writes. 0, or -errno (-ENOSPC
// when the file system took nothing more).
[[nodiscard]] int write_all(int fd, const uint8_t* buf, size_t len);

// The same for `count` pieces, many per writev(); the pieces are used up on
// the way.
[[nodiscard]] int write_all_pieces(int fd, iovec* pieces, size_t count);

// True when `path` lies on one of the kernel's pseudo file systems (proc,
// sysfs, debugfs, ...), whose files look regular but are not.
bool on_pseudo_file_system_path(const char* path);
// The same for an open descriptor.
bool on_pseudo_file_system_fd(int fd);

enum class [[nodiscard]] SmallFile{
    ok,
    missing,      // no such file
    failed,       // can't be opened or read (errno set)
    not_regular,  // a FIFO, device, directory or pseudo file
    too_large,    // larger than the limit
};

// Reads a small text file whole into `out`, with a NUL after its bytes; its
// length goes to `length`. A FIFO does not block the open.
SmallFile read_small_file(const char* path, size_t limit, HeapBuffer& out,
                          size_t* length = nullptr);
