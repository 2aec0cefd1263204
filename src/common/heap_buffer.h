#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// A byte buffer from the heap that is released on every way out of a scope.
// Allocation failure is reported through valid(), never by an exception.
class [[nodiscard]] HeapBuffer {
   public:
    HeapBuffer() = default;
    explicit HeapBuffer(size_t size)
        : data_(static_cast<uint8_t*>(std::malloc(size ? size : 1))), size_(data_ ? size : 0) {}
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    HeapBuffer(HeapBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    HeapBuffer& operator=(HeapBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    ~HeapBuffer() { std::free(data_); }

    bool valid() const { return data_ != nullptr; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    void fill(uint8_t value) {
        if (data_) std::memset(data_, value, size_);
    }

   private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
