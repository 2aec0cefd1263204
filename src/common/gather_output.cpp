#include "common/gather_output.h"

#include "common/file_io.h"
#include "common/report.h"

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
    if (!write_all_pieces(fd_, queue(), used_)) {
        report("write file failed");
        failed_ = true;
        return -1;
    }
    used_ = 0;
    return 0;
}
