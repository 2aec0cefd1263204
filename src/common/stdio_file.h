#pragma once

#include <cerrno>
#include <cstdio>

// Owns a C stdio stream and closes it on every way out of a scope.
class StdioFile {
   public:
    StdioFile() = default;
    explicit StdioFile(FILE* f) : f_(f) {}
    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;
    StdioFile(StdioFile&& other) noexcept : f_(other.f_) { other.f_ = nullptr; }
    StdioFile& operator=(StdioFile&& other) noexcept {
        if (this != &other) {
            reset();
            f_ = other.f_;
            other.f_ = nullptr;
        }
        return *this;
    }
    ~StdioFile() { reset(); }

    FILE* get() const { return f_; }
    bool valid() const { return f_ != nullptr; }
    // Closes the stream: 0 (also when none was held), or -errno when
    // fclose() failed, which is where a buffered write may fail.
    int reset() {
        int rc = 0;
        if (f_ && std::fclose(f_) != 0) rc = -errno;
        f_ = nullptr;
        return rc;
    }

   private:
    FILE* f_ = nullptr;
};
