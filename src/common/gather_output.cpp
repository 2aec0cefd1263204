#include "common/gather_output.h"

#include <climits>
#include <cerrno>

#include "common/report.h"

namespace {

// Writes `count` pieces whole, going on after short writes; the pieces are
// used up on the way. 0, or -1 with errno set (ENOSPC when the file system
// took nothing more).
int write_pieces(int fd, iovec* piece, size_t count) {
    while (count > 0) {
        const int batch = count > IOV_MAX ? IOV_MAX : static_cast<int>(count);
        ssize_t n = ::writev(fd, piece, batch);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        auto done = static_cast<size_t>(n);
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

}  // namespace

int GatherOutput::add(const uint8_t* data, size_t len) {
    if (failed_) return -1;
    if (len == 0) return 0;
    if (used_ == max_ && flush() < 0) return -1;
    // The file only reads the bytes; iovec has no const.
    queue()[used_++] = iovec{const_cast<uint8_t*>(data), len};
    return 0;
}

int GatherOutput::flush() {
    if (failed_) return -1;
    if (used_ == 0) return 0;
    // Hashed before writing, which uses the queue up.
    if (hash_) {
        for (size_t i = 0; i < used_; ++i) {
            sha256_update(*hash_, static_cast<const uint8_t*>(queue()[i].iov_base),
                          queue()[i].iov_len);
        }
    }
    if (write_pieces(fd_, queue(), used_) < 0) {
        report("write file failed");
        failed_ = true;
        return -1;
    }
    used_ = 0;
    return 0;
}
