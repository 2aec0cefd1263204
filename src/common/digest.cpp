/*
 * Hashes a given number of bytes from a descriptor and words the messages for failed opens and
 * reads. sha256_of_file prints nothing itself: its ReadExact goes to report_read_failure, and
 * errno carries the cause between them, so nothing that changes errno may run in between.
 */
#include "common/digest.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/heap_buffer.h"
#include "common/report.h"

namespace {

void report_file(ProgressLine* line, const char* what, const char* file) {
    char label[4200];
    std::snprintf(label, sizeof label, "%s %s failed", what, file);
    if (line) {
        report(*line, label);
    } else {
        report(label);
    }
}

}  // namespace

bool parse_sha256_text(const char* text, uint8_t digest[SHA256_DIGEST_SIZE]) {
    // Index 64 is read only after sha256_from_hex accepted the text; a 65th character gives false.
    return sha256_from_hex(text, digest) && text[2 * SHA256_DIGEST_SIZE] == '\0';
}

ReadExact sha256_of_file(int fd, int64_t size, uint8_t digest[SHA256_DIGEST_SIZE]) {
    constexpr size_t kPiece = 256 * 1024;
    HeapBuffer piece(kPiece);
    if (!piece.valid()) {
        errno = ENOMEM;
        return ReadExact::failed;
    }
    // A descriptor that can't seek, such as a pipe, fails here.
    if (::lseek(fd, 0, SEEK_SET) != 0) return ReadExact::failed;
    Sha256 hash;
    sha256_init(hash);
    for (int64_t left = size; left > 0;) {
        // 600 KiB go as 256, 256 and 88 KiB; a size of 0 gives the digest of no bytes.
        const size_t n = left < static_cast<int64_t>(kPiece) ? static_cast<size_t>(left) : kPiece;
        const ReadExact rc = read_exact(fd, piece.data(), n);
        if (rc != ReadExact::ok) return rc;
        sha256_update(hash, piece.data(), n);
        left -= static_cast<int64_t>(n);
    }
    sha256_final(hash, digest);
    return ReadExact::ok;
}

void report_read_failure(const char* file, ReadExact why) {
    if (why == ReadExact::short_file) errno = EIO;  // the file ended before its size
    report_file(nullptr, "read", file);
}

void report_read_failure(ProgressLine& line, const char* file, ReadExact why) {
    if (why == ReadExact::short_file) errno = EIO;  // the file ended before its size
    report_file(&line, "read", file);
}

void report_open_failure(const char* file) {
    report_file(nullptr, "open", file);
}
