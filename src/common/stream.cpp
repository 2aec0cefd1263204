#include "common/stream.h"

#include <fcntl.h>
#include <linux/major.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/interrupt.h"

namespace {

bool is_stream(const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return true;
    // An MTD device is a partition, never an image to be written elsewhere.
    return S_ISCHR(st.st_mode) && major(st.st_rdev) != MTD_CHAR_MAJOR;
}

// A FIFO that this very descriptor may also write to never ends: the
// descriptor itself keeps a writer on it, so after the last byte poll()
// would wait for ever.
bool writes_too(int fd, const struct stat& st) {
    const int flags = ::fcntl(fd, F_GETFL);
    return S_ISFIFO(st.st_mode) && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace

bool names_stream(const char* path) {
    if (std::strcmp(path, "-") == 0) return true;
    struct stat st {};
    return ::stat(path, &st) == 0 && is_stream(st);
}

StreamInput open_stream(const char* path) {
    StreamInput in;
    struct stat st {};
    if (std::strcmp(path, "-") == 0) {
        // Open for reading (and a FIFO for reading alone): poll() would wait
        // for ever on a descriptor that was opened for writing alone.
        const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
        if (flags < 0 || ::fstat(STDIN_FILENO, &st) != 0) return in;
        if ((flags & O_ACCMODE) == O_WRONLY || writes_too(STDIN_FILENO, st)) {
            errno = EBADF;
            return in;
        }
        in.fd = STDIN_FILENO;
        return in;
    }
    // Not blocking: a FIFO's open would otherwise wait for its writer with no
    // way to stop it. The reads wait in poll() instead, which sees nothing
    // of a FIFO until a writer has come.
    in.owned.reset(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in.owned.valid()) return in;
    // Checked again on what was opened: the name may have changed since.
    if (::fstat(in.owned.get(), &st) != 0 || !is_stream(st)) {
        in.owned.reset();
        errno = EINVAL;
        return in;
    }
    // The same FIFO by another name (/dev/stdin) would not end either.
    struct stat std_in {};
    if (::fstat(STDIN_FILENO, &std_in) == 0 && std_in.st_dev == st.st_dev &&
        std_in.st_ino == st.st_ino && writes_too(STDIN_FILENO, std_in)) {
        in.owned.reset();
        errno = EBADF;
        return in;
    }
    in.fd = in.owned.get();
    return in;
}

StreamRead read_stream(int fd, uint8_t* buf, size_t len, size_t* got) {
    *got = 0;
    while (*got < len) {
        if (interrupted()) return StreamRead::interrupted;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno != EINTR) return StreamRead::failed;
            if (interrupted()) return StreamRead::interrupted;
            continue;
        }
        const ssize_t n = ::read(fd, buf + *got, len - *got);
        if (n == 0) return StreamRead::ended;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (interrupted()) return StreamRead::interrupted;
                continue;
            }
            return StreamRead::failed;
        }
        *got += static_cast<size_t>(n);
    }
    return StreamRead::full;
}
