#include "common/report.h"

#include <cerrno>
#include <cstdio>

#include "common/progress.h"

void report(const char* label) {
    const int saved = errno;  // flushing may change it
    progress_clear();
    std::fflush(stdout);
    errno = saved;
    std::perror(label);
}
