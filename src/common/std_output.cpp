#include "common/std_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_io.h"

namespace {
int data_fd = STDOUT_FILENO;
}  // namespace

int standard_output_fd() { return data_fd; }

bool is_standard_output(const char* path) { return path != nullptr && std::strcmp(path, "-") == 0; }

int console_to_stderr() {
    std::fflush(stdout);
    const int kept = ::dup(STDOUT_FILENO);
    if (kept < 0) return -errno;
    // stdout keeps its buffering and its FILE; only the descriptor under it
    // changes, so the console lines keep their order with the error reports,
    // which flush stdout before they go to stderr.
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int err = errno;
        ::close(kept);
        errno = err;
        return -err;
    }
    data_fd = kept;
    return 0;
}
