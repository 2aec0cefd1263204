#pragma once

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
    // Closes the stream and returns fclose()'s result (0 when none was held).
    int reset() {
        int rc = 0;
        if (f_) rc = std::fclose(f_);
        f_ = nullptr;
        return rc;
    }

private:
    FILE* f_ = nullptr;
};
