#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/progress.h"
#include "common/result.h"
#include "common/sha256.h"

// Writes pieces that stay in the caller's buffers, many with one writev(), so
// that records made of a page's data and its OOB bytes reach the file without
// being copied together first: under emulation, a copy of every byte of a dump
// costs about a sixth of reading it from the flash. A failed or short write is
// reported with the label "write file failed" (`line` taken off the screen
// first); after that every call fails.
class GatherOutput {
   public:
    GatherOutput(int fd, size_t max_pieces, ProgressLine& line)
        : fd_(fd),
          line_(line),
          pieces_(static_cast<iovec*>(std::malloc(max_pieces * sizeof(iovec)))),
          max_(max_pieces) {}
    bool valid() const { return pieces_ != nullptr && max_ > 0; }
    // Queues `len` bytes at `data`, which must stay unchanged until the next
    // flush(); a full queue is written first.
    Outcome add(const uint8_t* data, size_t len);
    // Writes the queued pieces. The caller's buffers may be reused after it.
    Outcome flush();
    // Feeds every byte to `hash` as it goes to the file, so a file's checksum
    // comes with its writing and needs no second pass.
    void hash_into(Sha256* hash) { hash_ = hash; }

   private:
    // malloc, not new: operator new would bring the C++ runtime's exception
    // support into a binary that has none.
    struct Free {
        void operator()(iovec* p) const { std::free(p); }
    };
    iovec* queue() { return pieces_.get(); }

    int fd_;
    ProgressLine& line_;
    std::unique_ptr<iovec, Free> pieces_;
    size_t max_;
    size_t used_ = 0;
    bool failed_ = false;
    Sha256* hash_ = nullptr;
};
