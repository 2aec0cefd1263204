#pragma once

#include <unistd.h>

#include <cerrno>

// Owns one file descriptor and closes it on every way out of a scope.
class UniqueFd {
   public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (if any): 0, or -errno when close() failed
    // (a write the kernel deferred may fail only here).
    int reset(int fd = -1) {
        int rc = 0;
        if (fd_ >= 0 && ::close(fd_) != 0) rc = -errno;
        fd_ = fd;
        return rc;
    }

   private:
    int fd_ = -1;
};
