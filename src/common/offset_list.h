#pragma once

#include <cstdint>
#include <cstring>

#include "common/heap_buffer.h"

// A list of 32-bit offsets (the bad blocks of a partition) of a capacity fixed
// when it is made, kept in a HeapBuffer: no allocation while it fills.
class OffsetList {
   public:
    // Makes room for `capacity` offsets and empties the list; false without memory.
    bool reserve(uint32_t capacity) {
        buf_ = HeapBuffer(size_t{capacity} * sizeof(uint32_t));
        count_ = 0;
        return buf_.valid();
    }
    // Appends; false when the list is full.
    bool push(uint32_t offset) {
        if ((size_t{count_} + 1) * sizeof offset > buf_.size()) return false;
        std::memcpy(buf_.data() + size_t{count_} * sizeof offset, &offset, sizeof offset);
        ++count_;
        return true;
    }
    uint32_t count() const { return count_; }
    uint32_t at(uint32_t i) const {
        uint32_t offset = 0;
        std::memcpy(&offset, buf_.data() + size_t{i} * sizeof offset, sizeof offset);
        return offset;
    }

   private:
    HeapBuffer buf_;
    uint32_t count_ = 0;
};
