/*
 * Turns raw system calls into functions that hand back a result or a negative errno, so callers
 * never look at errno themselves. The transfer loops resume after partial transfers and after
 * EINTR. The whole-file helpers further down build on them: each opens a descriptor, moves the
 * data and closes the descriptor again before returning. No state is kept between calls.
 */
#include "core/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace flashsim::sys {
namespace {
// syscall() returns -1 and leaves the cause in errno, so a missing file (ENOENT, 2) comes out as
// -2. It must wrap the call directly, before anything else can change errno.
long checked(long rc) {
    return rc < 0 ? -errno : rc;
}
}  // namespace

int open(const std::string& path, int flags, mode_t mode) {
    return static_cast<int>(
        checked(::syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, mode)));
}

int close(int fd) {
    return static_cast<int>(checked(::syscall(SYS_close, fd)));
}

int move_high(int fd) {
    // Takes the lowest free number from 1000 up.
    long moved = ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 1000);
    // Saved before close(), which may overwrite errno. The old descriptor is closed even when the
    // move fails, so the caller must not use it again.
    int err = moved < 0 ? -errno : 0;
    close(fd);
    return moved < 0 ? err : static_cast<int>(moved);
}

// If 60 of 100 bytes arrive, the next call asks for 40 at offset + 60; end of file there gives 60.
// An error after a partial read drops the count.
ssize_t pread_all(int fd, void* buf, size_t len, uint64_t offset) {
    size_t done = 0;
    while (done < len) {
        long rc = ::syscall(SYS_pread64, fd, static_cast<char*>(buf) + done, len - done,
                            static_cast<off_t>(offset + done));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -errno;
        if (rc == 0) break;
        done += static_cast<size_t>(rc);
    }
    return static_cast<ssize_t>(done);
}

ssize_t pwrite_all(int fd, const void* buf, size_t len, uint64_t offset) {
    size_t done = 0;
    while (done < len) {
        long rc = ::syscall(SYS_pwrite64, fd, static_cast<const char*>(buf) + done, len - done,
                            static_cast<off_t>(offset + done));
        if (rc < 0 && errno == EINTR) continue;
        // A write that moves nothing becomes EIO, as retrying it could loop for ever.
        if (rc <= 0) return rc < 0 ? -errno : -EIO;
        done += static_cast<size_t>(rc);
    }
    return static_cast<ssize_t>(done);
}

ssize_t write_all(int fd, const void* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        long rc = ::syscall(SYS_write, fd, static_cast<const char*>(buf) + done, len - done);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return rc < 0 ? -errno : -EIO;
        done += static_cast<size_t>(rc);
    }
    return static_cast<ssize_t>(done);
}

bool exists(const std::string& path) {
    return ::syscall(SYS_faccessat, AT_FDCWD, path.c_str(), F_OK) == 0;
}

int unlink(const std::string& path) {
    if (::syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return -errno;
}

int make_dirs(const std::string& path) {
    // Creates each prefix ending before a slash, then the full path: "/a/b" makes "/a" (i = 2) and
    // "/a/b" (i = 4). Starting at 1 skips the root.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (::syscall(SYS_mkdirat, AT_FDCWD, part.c_str(), 0755) != 0 && errno != EEXIST)
            return -errno;
    }
    return 0;
}

int read_file(const std::string& path, std::string* out) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return fd;
    // Cleared only once the open succeeded; a later read error leaves partial content.
    out->clear();
    char buf[4096];
    for (;;) {
        long rc = ::syscall(SYS_read, fd, buf, sizeof buf);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            int err = -errno;
            close(fd);
            return err;
        }
        if (rc == 0) break;
        out->append(buf, static_cast<size_t>(rc));
    }
    close(fd);
    return 0;
}

int write_file(const std::string& path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return fd;
    ssize_t rc = write_all(fd, text.data(), text.size());
    close(fd);
    return rc < 0 ? static_cast<int>(rc) : 0;
}

int append_file(const std::string& path, const std::string& text) {
    // O_APPEND puts each write at the file's current end, even with several writers.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) return fd;
    ssize_t rc = write_all(fd, text.data(), text.size());
    close(fd);
    return rc < 0 ? static_cast<int>(rc) : 0;
}

int fill_file(const std::string& path, uint64_t len, uint8_t fill) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return fd;
    std::vector<uint8_t> chunk(64 * 1024, fill);
    uint64_t done = 0;
    ssize_t rc = 0;
    // For 100000 bytes this writes 65536, then 34464. A failed write ends the loop through rc.
    while (done < len && rc >= 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), len - done));
        rc = write_all(fd, chunk.data(), n);
        done += n;
    }
    close(fd);
    return rc < 0 ? static_cast<int>(rc) : 0;
}

}  // namespace flashsim::sys
