#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "common/heap_buffer.h"
#include "common/sha256.h"

// Size of the file at `path` (following links) as a signed 32-bit value, or
// -1 when it can't be had, is 2 GiB or more, or is a directory.
int32_t file_size(const char* path);

// Opens an input image for reading. It must be a regular file: a device, pipe
// or /proc file has no size to check before the flash is erased. Returns the
// descriptor and its size from the open file itself (so the checks and the
// write see one file), -1 after the error report when it can't be opened, or
// -2 after "<path> is not a regular file".
int open_image(const char* path, int64_t* size);

// Reads until `len` bytes arrived or the file ended, so a slow or piped input
// never ends a piece early. Returns the bytes read, or -1 when a read failed
// before any byte arrived (errno set).
ssize_t read_full(int fd, uint8_t* buf, size_t len);

// Reads exactly `len` bytes. 0; -1 when a read failed (errno set); -2 when
// the file ended first.
int read_exact(int fd, uint8_t* buf, size_t len);

// Writes all `len` bytes, continuing short writes. Returns 0, or -1 with errno
// set (ENOSPC when the file system took nothing more).
int write_all(int fd, const uint8_t* buf, size_t len);

// The same for `count` pieces, many per writev(); the pieces are used up on
// the way.
int write_all_pieces(int fd, iovec* pieces, size_t count);

// Creates (or truncates) an output data file, mode 0666 less the umask. "-"
// stands for standard output: a duplicate of its descriptor is returned, so
// the caller closes its own copy as it would close a file.
int create_output(const char* path);

// The same for the files whose names the tool chooses itself (the dump's):
// a symbolic link planted under such a name is not followed (ELOOP), so the
// dump never writes through it to some other file.
int create_output_nofollow(const char* path);

// "-" names standard output as a command's output file.
bool is_standard_output(const char* path);

// For an output to standard output: the console lines (everything printed to
// stdout) go to standard error from here on, and the original standard output
// is kept for the data, where create_output("-") finds it. Call it before
// anything is printed, so no line lands in the data. Returns 0, or -1 with
// errno set.
int console_to_stderr();

// True when `path` (or, for "-", standard output) is an MTD device, a
// character device of the MTD major or a node named /dev/mtd..., once every
// symbolic link is followed: writing there would program the flash.
bool output_is_mtd_device(const char* path);

// Collects output in large pieces so a dump costs few writes on the output
// file. A failed or short write is reported with the label "write file
// failed"; after that every call fails.
class OutputBuffer {
   public:
    OutputBuffer(int fd, size_t capacity) : fd_(fd), buf_(capacity) {}
    bool valid() const { return buf_.valid(); }
    int put(const uint8_t* data, size_t len);
    int flush();
    // Feeds every byte to `hash` as it goes to the file, so a file's checksum
    // comes with its writing and needs no second pass.
    void hash_into(Sha256* hash) { hash_ = hash; }

   private:
    int fd_;
    HeapBuffer buf_;
    size_t used_ = 0;
    bool failed_ = false;
    Sha256* hash_ = nullptr;
};

// Reads a small text file whole into `out`, with a NUL after its bytes.
// Returns its length, -1 when it can't be opened or read (errno set), -2 when
// it is larger than `limit`.
ssize_t read_small_file(const char* path, size_t limit, HeapBuffer& out);
