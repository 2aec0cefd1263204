#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/file_io.h"
#include "common/report.h"
#include "common/unique_fd.h"

namespace {

// Files of the kernel's pseudo file systems look regular, but their size says
// nothing of what a read gives (0 for most of /proc, 4096 for /sys).
bool on_pseudo_file_system(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool on_pseudo_file_system_fd(int fd) {
    return on_pseudo_file_system(fd);
}

bool on_pseudo_file_system_path(const char* path) {
    UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
    return fd.valid() && on_pseudo_file_system(fd.get());
}

InputFile open_image(const char* path) {
    InputFile in;
    // Not blocking: opening a FIFO would otherwise wait for a writer.
    in.fd.reset(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.fd.valid()) return in;
    struct stat st {};
    if (::fstat(in.fd.get(), &st) != 0) {
        in.fd.reset();
        return in;
    }
    if (!S_ISREG(st.st_mode) || on_pseudo_file_system(in.fd.get())) {
        std::printf("%s is not a regular file\n", path);
        in.fd.reset();
        in.status = InputStatus::not_regular;
        return in;
    }
    in.size = st.st_size;
    in.status = InputStatus::opened;
    return in;
}

InputFile open_input(const char* path) {
    if (std::strcmp(path, "-") != 0) return open_image(path);
    std::printf("%s is not a regular file\n", path);
    InputFile in;
    in.status = InputStatus::not_regular;
    return in;
}

SmallFile read_small_file(const char* path, size_t limit, HeapBuffer& out, size_t* length) {
    // Not blocking: a FIFO planted under the name must not hold the tool.
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? SmallFile::missing : SmallFile::failed;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return SmallFile::failed;
    if (!S_ISREG(st.st_mode) || on_pseudo_file_system(fd.get())) return SmallFile::not_regular;
    out = HeapBuffer(limit + 2);
    if (!out.valid()) {
        errno = ENOMEM;
        return SmallFile::failed;
    }
    // One byte more than the limit tells a file that is too large.
    const ssize_t n = read_full(fd.get(), out.data(), limit + 1);
    if (n < 0) return SmallFile::failed;
    if (static_cast<size_t>(n) > limit) return SmallFile::too_large;
    out.data()[n] = '\0';
    if (length) *length = static_cast<size_t>(n);
    return SmallFile::ok;
}
