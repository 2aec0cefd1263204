#pragma once

#include <cstddef>
#include <cstdint>

// A one-line progress display on standard error for long flash jobs. It shows
// only when standard error is a terminal; otherwise every call does nothing,
// so standard output and the exit status never change because of it. The
// command that runs owns its line and hands it to the jobs that move or clear
// it; when the line goes, it is taken off the screen.
class ProgressLine {
   public:
    ProgressLine() = default;
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { end(); }

    // `label` must stay valid until end().
    void begin(const char* label, uint64_t total_bytes);
    void update(uint64_t done_bytes);
    void end();

    // Takes the line off the screen for a moment, so that a message printed
    // while a job runs starts on a clean line; the next update draws it
    // again. Does nothing when no line is shown.
    void clear();

   private:
    void draw(uint64_t now);
    void reset();

    bool active_ = false;
    bool shown_ = false;
    const char* label_ = nullptr;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    uint64_t start_ms_ = 0;
    uint64_t drawn_ms_ = 0;
};

// Formats the text of the display line into `out` (at most `cap` - 1
// characters and a NUL, cut to fit): the label, bytes done out of the total,
// the percentage and the rate, e.g. "erase  3.5 MiB / 16.0 MiB   21%  1.2 MiB/s".
// The rate is left out until some time has passed. Returns the length of the
// text in `out`.
size_t progress_format(char* out, size_t cap, const char* label, uint64_t done, uint64_t total,
                       uint64_t elapsed_ms);
