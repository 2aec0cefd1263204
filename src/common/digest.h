#pragma once

#include <cstdint>

#include "common/file_io.h"
#include "common/sha256.h"

// The digest a command line gives as 64 hexadecimal digits (either case).
// False when the text is not one.
class ProgressLine;

bool parse_sha256_text(const char* text, uint8_t digest[SHA256_DIGEST_SIZE]);

// Hashes `size` bytes of `fd` from its start. On a failure the descriptor's
// position is unknown and `why` tells what happened (errno set for a failed
// read).
ReadExact sha256_of_file(int fd, int64_t size, uint8_t digest[SHA256_DIGEST_SIZE]);

// "read <file> failed: <error text>" for a read that failed or found the
// file shorter than its size (EIO then).
void report_read_failure(const char* file, ReadExact why);
// The same while a job may show `line` (taken off the screen first).
void report_read_failure(ProgressLine& line, const char* file, ReadExact why);

// "open <file> failed: <error text>", with errno as the open left it.
void report_open_failure(const char* file);
