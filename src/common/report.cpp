#include "common/report.h"

#include <cerrno>
#include <cstdio>

#include "common/progress.h"

void report(const char* label) {
    const int saved = errno;  // flushing may change it
    std::fflush(stdout);
    errno = saved;
    std::perror(label);
}

void report(ProgressLine& line, const char* label) {
    const int saved = errno;  // clearing the line may change it
    line.clear();
    errno = saved;
    report(label);
}
