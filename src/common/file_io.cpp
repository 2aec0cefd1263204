/*
 * Repeats read() and writev() until a whole request is met, since either may move fewer bytes than
 * asked. An early end of file is a plain shorter count from read_full but short_file from
 * read_exact.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/unique_fd.h"

ssize_t read_full(int fd, uint8_t* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, buf + got, len - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // After some bytes an error is held back: the count is returned, and the error shows
            // only if a later read meets it again.
            if (got == 0) return -errno;
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

ReadExact read_exact(int fd, uint8_t* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd, buf + got, len - got);
        if (n == 0) return ReadExact::short_file;
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadExact::failed;
        }
        got += static_cast<size_t>(n);
    }
    return ReadExact::ok;
}

int write_all_pieces(int fd, iovec* piece, size_t count) {
    while (count > 0) {
        // writev() refuses more than IOV_MAX pieces in one call.
        const int batch = count > IOV_MAX ? IOV_MAX : static_cast<int>(count);
        const ssize_t n = ::writev(fd, piece, batch);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) {
            errno = ENOSPC;
            return -ENOSPC;
        }
        auto done = static_cast<size_t>(n);
        // With pieces of 2048 and 64 bytes and n = 2080, the first is passed, done drops to 32,
        // and the second resumes at byte 32 with 32 left.
        while (count > 0 && done >= piece->iov_len) {
            done -= piece->iov_len;
            ++piece;
            --count;
        }
        if (count > 0) {
            piece->iov_base = static_cast<uint8_t*>(piece->iov_base) + done;
            piece->iov_len -= done;
        }
    }
    return 0;
}

int write_all(int fd, const uint8_t* buf, size_t len) {
    // The file only reads the bytes; iovec has no const.
    iovec whole{const_cast<uint8_t*>(buf), len};
    // One empty piece would make writev() return 0, which write_all_pieces takes for a full file
    // system.
    return len == 0 ? 0 : write_all_pieces(fd, &whole, 1);
}
