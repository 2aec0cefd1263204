#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "common/report.h"
#include "common/unique_fd.h"
#include "mtd/geometry.h"
#include "mtd/mtd.h"

int mtd_open(const char* path) {
    std::printf("mtd_open: %s\n", path);
    UniqueFd fd(::open(path, O_RDWR | O_SYNC));
    if (!fd.valid()) {
        report("open");
        return -1;
    }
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
    return fd.release();
}

int mtd_close(int fd) {
    return ::close(fd);
}
