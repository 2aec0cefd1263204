#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/report.h"
#include "common/unique_fd.h"
#include "mtd/geometry.h"
#include "mtd/mtd.h"

namespace {

// Without waiting: a second writer is refused at once rather than queued
// behind a job that may run for minutes, and before it touches anything.
bool take_lock(int fd, MtdAccess access, const char* path) {
    const int how = (access == MTD_WRITE ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (::flock(fd, how) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            std::printf("%s is busy\n", path);
        } else {
            report("flock");
        }
        return false;
    }
    return true;
}

}  // namespace

int mtd_open(const char* path, MtdAccess access) {
    std::printf("mtd_open: %s\n", path);
    const int flags = access == MTD_WRITE ? (O_RDWR | O_SYNC) : O_RDONLY;
    UniqueFd fd(::open(path, flags | O_CLOEXEC));
    if (!fd.valid()) {
        report("open");
        return -1;
    }
    if (!take_lock(fd.get(), access, path)) return errno == EWOULDBLOCK ? MTD_BUSY : -1;
    mtd_info_user info{};
    if (::ioctl(fd.get(), MEMGETINFO, &info) != 0) {
        report("ioctl");
        return -1;
    }
    MtdGeometry g = {info.size, info.erasesize, info.writesize, info.oobsize};
    int64_t true_size = ::lseek(fd.get(), 0, SEEK_END);
    if (true_size < 0) true_size = info.size;
    if (const char* problem = geometry_problem(g, true_size)) {
        std::printf("%s: unusable geometry: %s\n", path, problem);
        return -1;
    }
    mtd_geometry = g;
    mtd_forget_bad_blocks();
    return fd.release();
}

int mtd_close(int fd) {
    return ::close(fd);
}
