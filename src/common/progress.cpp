#include "common/progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// A few redraws a second are enough to see the job move, and cheap on a slow
// serial console.
constexpr uint64_t kRedrawMs = 200;
// A rate over less time than this jumps about too much to be worth showing.
constexpr uint64_t kMinRateMs = 500;
constexpr size_t kLineMax = 128;

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// One decimal in binary units, computed in integers: no floating point needed.
size_t format_bytes(char* out, size_t cap, uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return static_cast<size_t>(std::snprintf(out, cap, "%u B", unsigned(bytes)));
    uint64_t base = 1024;
    size_t unit = 0;
    while (unit + 1 < sizeof units / sizeof units[0] && bytes / base >= 1024) {
        base *= 1024;
        ++unit;
    }
    unsigned long long whole = bytes / base;
    unsigned tenth = static_cast<unsigned>((bytes % base) * 10 / base);
    return static_cast<size_t>(std::snprintf(out, cap, "%llu.%u %s", whole, tenth, units[unit]));
}

// Columns of the terminal, so the line never wraps (a wrapped line can't be
// taken back with a carriage return).
size_t terminal_width() {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col;
    return 80;
}

void write_all(const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, len);
        if (n <= 0) return;  // a display is not worth failing over
        text += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

void ProgressLine::draw(uint64_t now) {
    char line[kLineMax + 8];
    size_t cap = terminal_width();
    if (cap > kLineMax) cap = kLineMax;
    line[0] = '\r';
    size_t len = 1 + progress_format(line + 1, cap, label_, done_, total_, now - start_ms_);
    std::memcpy(line + len, "\033[K", 3);  // erase what a longer line left
    // Whatever stdout holds belongs above the line.
    std::fflush(stdout);
    write_all(line, len + 3);
    shown_ = true;
    drawn_ms_ = now;
}

size_t progress_format(char* out, size_t cap, const char* label, uint64_t done, uint64_t total,
                       uint64_t elapsed_ms) {
    if (cap == 0) return 0;
    char done_text[24];
    char total_text[24];
    format_bytes(done_text, sizeof done_text, done);
    format_bytes(total_text, sizeof total_text, total);
    unsigned percent = 100;
    if (total > 0 && done < total) percent = static_cast<unsigned>(done * 100 / total);
    int n = std::snprintf(out, cap, "%s  %s / %s  %3u%%", label ? label : "", done_text, total_text,
                          percent);
    if (n >= 0 && static_cast<size_t>(n) < cap && elapsed_ms >= kMinRateMs) {
        char rate_text[24];
        format_bytes(rate_text, sizeof rate_text, done * 1000 / elapsed_ms);
        n += std::snprintf(out + n, cap - static_cast<size_t>(n), "  %s/s", rate_text);
    }
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

void ProgressLine::reset() {
    active_ = false;
    shown_ = false;
    label_ = nullptr;
    total_ = 0;
    done_ = 0;
    start_ms_ = 0;
    drawn_ms_ = 0;
}

void ProgressLine::begin(const char* label, uint64_t total_bytes) {
    reset();
    if (!::isatty(STDERR_FILENO)) return;
    active_ = true;
    label_ = label;
    total_ = total_bytes;
    start_ms_ = now_ms();
    draw(start_ms_);
}

void ProgressLine::update(uint64_t done_bytes) {
    if (!active_) return;
    done_ = done_bytes;
    uint64_t now = now_ms();
    if (!shown_ || now - drawn_ms_ >= kRedrawMs) draw(now);
}

void ProgressLine::clear() {
    if (!shown_) return;
    std::fflush(stdout);
    write_all("\r\033[K", 4);
    shown_ = false;
}

void ProgressLine::end() {
    clear();
    reset();
}
