#pragma once

// The one retry of this folder's requests, for its files only.

#include <cerrno>

// A request broken off by a signal (EINTR) or turned away by a busy driver
// (EAGAIN) says nothing about the block: it is made again, up to this many
// times in all, and one that keeps failing so is given up.
constexpr int kMtdTries = 4;

// A system call's return value, -errno for its failure.
inline int or_errno(long rc) {
    return rc < 0 ? -errno : static_cast<int>(rc);
}

// Makes `request` (a callable returning a value >= 0, or -errno) until it
// answers something other than -EINTR or -EAGAIN, or the tries run out;
// returns its last answer.
template <typename Request>
int with_retries(Request&& request) {
    int rc = request();
    for (int tries = 1; tries < kMtdTries && (rc == -EINTR || rc == -EAGAIN); ++tries)
        rc = request();
    return rc;
}
