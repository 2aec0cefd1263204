/*
 * Collects pointers in add() and writes them in flush(), which add() calls only when the queue is
 * full, so the last pieces need a final flush() from the caller.
 */
#include "common/gather_output.h"

#include "common/file_io.h"
#include "common/report.h"

Outcome GatherOutput::add(const uint8_t* data, size_t len) {
    if (failed_) return Outcome::failed;
    if (len == 0) return Outcome::done;
    if (used_ == max_ && flush() == Outcome::failed) return Outcome::failed;
    // The file only reads the bytes; iovec has no const.
    queue()[used_++] = iovec{const_cast<uint8_t*>(data), len};
    return Outcome::done;
}

Outcome GatherOutput::flush() {
    if (failed_) return Outcome::failed;
    if (used_ == 0) return Outcome::done;
    // Hashed before writing, which uses the queue up.
    if (hash_) {
        for (size_t i = 0; i < used_; ++i) {
            sha256_update(*hash_, static_cast<const uint8_t*>(queue()[i].iov_base),
                          queue()[i].iov_len);
        }
    }
    // The hash already includes these bytes, so it matches the file only while flush() succeeds.
    if (write_all_pieces(fd_, queue(), used_) < 0) {
        report(line_, "write file failed");
        // Stays set: retrying the half-used queue could repeat bytes already written.
        failed_ = true;
        return Outcome::failed;
    }
    used_ = 0;
    return Outcome::done;
}
