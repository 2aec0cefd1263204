#pragma once

// File access for the simulator's own state files. These go straight to the
// kernel through syscall(2), never through the libc entry points, because the
// preloaded library replaces those entry points and must not call itself.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace flashsim::sys {

int open(const std::string& path, int flags, mode_t mode = 0644);  // fd or -errno
int close(int fd);
// Moves a descriptor to a high number, out of the way of the program's own
// numbering. Returns the new descriptor, or -errno.
int move_high(int fd);
// Whole transfers: the count moved, or -errno. A short count means end of file.
ssize_t pread_all(int fd, void* buf, size_t len, uint64_t offset);
ssize_t pwrite_all(int fd, const void* buf, size_t len, uint64_t offset);
ssize_t write_all(int fd, const void* buf, size_t len);

bool exists(const std::string& path);
int unlink(const std::string& path);     // 0 or -errno; a missing file is no error
int make_dirs(const std::string& path);  // mkdir -p; 0 or -errno

// Whole small files (configuration, fault list, log).
int read_file(const std::string& path, std::string* out);           // 0 or -errno
int write_file(const std::string& path, const std::string& text);   // replaces, 0 or -errno
int append_file(const std::string& path, const std::string& text);  // one write, 0 or -errno
// A file of `len` copies of `fill`.
int fill_file(const std::string& path, uint64_t len, uint8_t fill);

}  // namespace flashsim::sys
