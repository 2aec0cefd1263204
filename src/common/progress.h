#pragma once

#include <cstddef>
#include <cstdint>

// A one-line progress display on standard error for long flash jobs. It shows
// only when standard error is a terminal; otherwise every call does nothing,
// so standard output and the exit status never change because of it.
// `label` must stay valid until progress_end().
void progress_begin(const char* label, uint64_t total_bytes);
void progress_update(uint64_t done_bytes);
void progress_end();

// Takes the line off the screen for a moment, so that a message printed while
// a job runs starts on a clean line; the next progress_update draws it again.
// Does nothing when no line is shown.
void progress_clear();

// Formats the text of the display line into `out` (at most `cap` - 1
// characters and a NUL, cut to fit): the label, bytes done out of the total,
// the percentage and the rate, e.g. "erase  3.5 MiB / 16.0 MiB   21%  1.2 MiB/s".
// The rate is left out until some time has passed. Returns the length of the
// text in `out`.
size_t progress_format(char* out, size_t cap, const char* label, uint64_t done, uint64_t total,
                       uint64_t elapsed_ms);
