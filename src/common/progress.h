#pragma once

#include <cstdint>

// A one-line progress display on standard error for long flash jobs. It shows
// only when standard error is a terminal; otherwise every call does nothing,
// so standard output and the exit status never change because of it.
void progress_begin(const char* label, uint64_t total_bytes);
void progress_update(uint64_t done_bytes);
void progress_end();
