#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
        const int err = errno;
        if (err == EWOULDBLOCK) {
            std::printf("%s is busy\n", path);
        } else {
            report("flock");
        }
        errno = err;  // the console line must not change what the caller sees
        return false;
    }
    return true;
}

// The sysfs attribute with the bitflip threshold of the device opened last,
// found by the device's name ("mtd4" of "/dev/mtd4"), and its value once read:
// only a read that met corrected bitflips needs it.
char threshold_attribute[64] = "";
uint32_t threshold = 0;

void locate_bitflip_threshold(const char* path) {
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const int n = std::snprintf(threshold_attribute, sizeof threshold_attribute,
                                "/sys/class/mtd/%s/bitflip_threshold", name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof threshold_attribute) threshold_attribute[0] = '\0';
    threshold = 0;
}

// 1 when the attribute is missing or unreadable.
uint32_t read_bitflip_threshold() {
    if (threshold_attribute[0] == '\0') return 1;
    UniqueFd fd(::open(threshold_attribute, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return 1;
    char text[16] = {};
    const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
    if (got <= 0) return 1;
    const unsigned long value = std::strtoul(text, nullptr, 10);
    return value == 0 || value > UINT32_MAX ? 1 : static_cast<uint32_t>(value);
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
    locate_bitflip_threshold(path);
    mtd_forget_bad_blocks();
    return fd.release();
}

uint32_t mtd_bitflip_threshold() {
    if (threshold == 0) threshold = read_bitflip_threshold();
    return threshold;
}

int mtd_close(int fd) {
    return ::close(fd);
}
