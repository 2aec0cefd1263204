// LD_PRELOAD entry points. When FLASHSIM_DIR names a simulated flash, every
// open of "/dev/mtdN" is answered by the simulator and the descriptor it hands
// out is served here; every other path and descriptor goes to the next
// definition of the call (libc, or a sanitizer's interceptor before it).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/faults.h"
#include "core/sys.h"
#include "preload/device.h"

namespace flashsim {
namespace {

struct Open {
    Device device;
    std::string dir;
    bool log = false;
};

std::mutex table_lock;
// Descriptors made by dup() share one entry, and so one file position, as
// duplicated descriptors share one open file in the kernel. The table is
// never freed: calls may still come in while the process exits.
std::unordered_map<int, std::shared_ptr<Open>>* table = nullptr;

// Held under table_lock; the calls on one descriptor are not interleaved.
Open* find(int fd) {
    if (table == nullptr) return nullptr;
    auto it = table->find(fd);
    return it == table->end() ? nullptr : it->second.get();
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::string result_text(long long rc) {
    if (rc >= 0) return std::to_string(rc);
    return "-1 " + core::errno_text(static_cast<uint32_t>(-rc));
}

void log_call(const std::string& dir, bool on, int mtd, const std::string& call, long long rc) {
    if (!on) return;
    std::string line = "mtd" + std::to_string(mtd) + " " + call + " -> " + result_text(rc) + "\n";
    sys::append_file(core::log_path(dir), line);
}

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

const char* whence_name(int whence) {
    switch (whence) {
        case SEEK_SET:
            return "SEEK_SET";
        case SEEK_CUR:
            return "SEEK_CUR";
        case SEEK_END:
            return "SEEK_END";
        case SEEK_DATA:
            return "SEEK_DATA";
        case SEEK_HOLE:
            return "SEEK_HOLE";
        default:
            return "?";
    }
}

std::string open_flags(int flags) {
    std::string s = (flags & O_ACCMODE) == O_RDONLY   ? "O_RDONLY"
                    : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                                                      : "O_RDWR";
    if ((flags & O_SYNC) == O_SYNC) s += "|O_SYNC";
    if (flags & O_CLOEXEC) s += "|O_CLOEXEC";
    return s;
}

long long fail(long long rc) {
    if (rc >= 0) return rc;
    errno = static_cast<int>(-rc);
    return -1;
}

// What simulated_mtd gives for a device name the kernel never makes.
constexpr int no_node = std::numeric_limits<int>::max();

// Opens simulated device `mtd`: a real descriptor keeps the numbering and
// close() as the program expects. It is open on the device's own lock file in
// the flash directory, so that flock(2) on it locks that device for every
// process, as on the kernel's device node.
int open_device(int mtd, int flags) {
    if (mtd == no_node) return static_cast<int>(fail(-ENOENT));
    const char* dir_env = std::getenv("FLASHSIM_DIR");
    std::string dir = dir_env;
    core::Config conf;
    bool log = sys::exists(core::log_switch_path(dir));
    if (core::read_config(dir, &conf) < 0) {
        std::fprintf(stderr, "flashsim: no usable simulated flash in %s\n", dir.c_str());
        log_call(dir, log, mtd, "open " + open_flags(flags), -ENODEV);
        return static_cast<int>(fail(-ENODEV));
    }
    auto entry = std::make_shared<Open>();
    entry->dir = dir;
    entry->log = log;
    entry->device.set_log(log);
    // The descriptor is taken first so it gets the number the kernel would give.
    const bool exists = static_cast<size_t>(mtd) < conf.sizes.size();
    const std::string backing = exists ? core::part_path(dir, mtd, ".lock") : "/dev/null";
    int rc = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, backing.c_str(),
                                        (flags & O_ACCMODE) | O_CREAT | (flags & O_CLOEXEC), 0644));
    if (rc < 0) {
        rc = -errno;
    } else if (int err = entry->device.open(dir, conf, mtd, flags); err < 0) {
        sys::close(rc);
        rc = err;
    }
    log_call(dir, log, mtd, "open " + open_flags(flags), rc);
    if (rc < 0) return static_cast<int>(fail(rc));
    std::lock_guard<std::mutex> hold(table_lock);
    if (table == nullptr) table = new std::unordered_map<int, std::shared_ptr<Open>>;
    (*table)[rc] = std::move(entry);
    return rc;
}

// The device number of a simulated device's path, or -1 for another path.
// A name like "/dev/mtd05" is no device of the kernel's: it is answered as
// a device beyond the layout (ENOENT), never passed on to a real node.
int simulated_mtd(const char* path) {
    if (std::getenv("FLASHSIM_DIR") == nullptr) return -1;
    const int mtd = mtd_number(path);
    return mtd == no_such_mtd ? no_node : mtd;
}

// The kernel shows a partition's ECC facts in sysfs (/sys/class/mtd/mtdN/...).
// For a simulated device the attributes below are made in the flash directory
// from its configuration and faults, and opened in place of the sysfs ones;
// libubootenv's lock file is one of the flash directory's too. Empty for
// every other path.
std::string sysfs_stand_in(const char* path) {
    const char* dir = std::getenv("FLASHSIM_DIR");
    // libubootenv's lock file belongs to the flash it guards: each simulated
    // flash has its own, so that runs on different flashes never meet.
    if (dir != nullptr && path != nullptr && std::strcmp(path, "/var/lock/fw_printenv.lock") == 0) {
        return std::string(dir) + "/fw_printenv.lock";
    }
    // So is the board's description of its environment: a test writes the
    // configuration of the board it plays.
    if (dir != nullptr && path != nullptr && std::strcmp(path, "/etc/fw_env.config") == 0) {
        return std::string(dir) + "/fw_env.config";
    }
    static const char prefix[] = "/sys/class/mtd/mtd";
    if (dir == nullptr || path == nullptr || std::strncmp(path, prefix, sizeof prefix - 1) != 0) {
        return "";
    }
    const char* p = path + sizeof prefix - 1;
    int mtd = 0;
    if (*p < '0' || *p > '9') return "";
    for (; *p >= '0' && *p <= '9' && mtd < 1000; ++p) mtd = mtd * 10 + (*p - '0');
    if (*p != '/') return "";
    const std::string attribute = p + 1;
    core::Config conf;
    if (core::read_config(dir, &conf) < 0 || static_cast<size_t>(mtd) >= conf.sizes.size())
        return "";
    const core::EccLayout layout = core::layout_of(conf);
    std::string value;
    if (attribute == "bitflip_threshold") {
        uint32_t threshold = core::default_bitflip_threshold(layout.strength);
        std::vector<core::Fault> faults;
        if (core::read_faults(dir, &faults) == 0) {
            for (const core::Fault& f : faults) {
                if (f.mtd == mtd && f.kind == core::FaultKind::bitflip_threshold)
                    threshold = f.index;
            }
        }
        value = std::to_string(threshold);
    } else if (attribute == "ecc_strength") {
        value = std::to_string(layout.strength);
    } else if (attribute == "ecc_step_size") {
        value = std::to_string(layout.step);
    } else if (attribute == "oobavail") {
        value = std::to_string(layout.free_bytes());
    } else if (attribute == "name") {
        // nandsim's name for its partitions.
        value = "NAND simulator partition " + std::to_string(mtd);
    } else {
        return "";
    }
    const std::string stand_in = core::part_path(dir, mtd, ("." + attribute).c_str());
    if (sys::write_file(stand_in, value + "\n") < 0) return "";
    return stand_in;
}

// Whether the flash's sleep switch is on (Flash::skip_sleeps).
bool sleeps_skipped() {
    const char* dir = std::getenv("FLASHSIM_DIR");
    return dir != nullptr && sys::exists(core::sleep_switch_path(dir));
}

mode_t mode_arg(int flags, va_list ap) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(ap, mode_t);
    return 0;
}

ssize_t read_at(Open* o, void* buf, size_t count, uint64_t* pos, const char* call) {
    uint64_t at = *pos;
    ssize_t rc = o->device.read(buf, count, pos);
    log_call(o->dir, o->log, o->device.mtd(),
             std::string(call) + " " + hex(at) + " " + std::to_string(count), rc);
    return static_cast<ssize_t>(fail(rc));
}

ssize_t write_at(Open* o, const void* buf, size_t count, uint64_t* pos, const char* call) {
    uint64_t at = *pos;
    ssize_t rc = o->device.write(buf, count, pos);
    log_call(o->dir, o->log, o->device.mtd(),
             std::string(call) + " " + hex(at) + " " + std::to_string(count), rc);
    return static_cast<ssize_t>(fail(rc));
}

}  // namespace
}  // namespace flashsim

using namespace flashsim;

extern "C" {

// A sleep that the flash's switch skips ends at once, as though its time had
// passed.
int nanosleep(const struct timespec* req, struct timespec* rem) {
    if (sleeps_skipped()) {
        if (rem != nullptr) *rem = {};
        return 0;
    }
    static auto real = next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    return real(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
    if (sleeps_skipped()) {
        if (rem != nullptr) *rem = {};
        return 0;
    }
    static auto real =
        next<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep");
    return real(clock, flags, req, rem);
}

#define FLASHSIM_OPEN(name)                                             \
    int name(const char* path, int flags, ...) {                        \
        va_list ap;                                                     \
        va_start(ap, flags);                                            \
        mode_t mode = mode_arg(flags, ap);                              \
        va_end(ap);                                                     \
        int mtd = simulated_mtd(path);                                  \
        if (mtd >= 0) return open_device(mtd, flags);                   \
        static auto real = next<int (*)(const char*, int, ...)>(#name); \
        const std::string alt = sysfs_stand_in(path);                   \
        if (!alt.empty()) path = alt.c_str();                           \
        return real(path, flags, mode);                                 \
    }
FLASHSIM_OPEN(open)
FLASHSIM_OPEN(open64)

#define FLASHSIM_OPENAT(name)                                                \
    int name(int dirfd, const char* path, int flags, ...) {                  \
        va_list ap;                                                          \
        va_start(ap, flags);                                                 \
        mode_t mode = mode_arg(flags, ap);                                   \
        va_end(ap);                                                          \
        int mtd = simulated_mtd(path);                                       \
        if (mtd >= 0) return open_device(mtd, flags);                        \
        static auto real = next<int (*)(int, const char*, int, ...)>(#name); \
        const std::string alt = sysfs_stand_in(path);                        \
        if (!alt.empty()) path = alt.c_str();                                \
        return real(dirfd, path, flags, mode);                               \
    }
FLASHSIM_OPENAT(openat)
FLASHSIM_OPENAT(openat64)

#define FLASHSIM_OPEN_2(name)                                      \
    int name(const char* path, int flags) {                        \
        int mtd = simulated_mtd(path);                             \
        if (mtd >= 0) return open_device(mtd, flags);              \
        static auto real = next<int (*)(const char*, int)>(#name); \
        const std::string alt = sysfs_stand_in(path);              \
        if (!alt.empty()) path = alt.c_str();                      \
        return real(path, flags);                                  \
    }
FLASHSIM_OPEN_2(__open_2)
FLASHSIM_OPEN_2(__open64_2)

#define FLASHSIM_OPENAT_2(name)                                         \
    int name(int dirfd, const char* path, int flags) {                  \
        int mtd = simulated_mtd(path);                                  \
        if (mtd >= 0) return open_device(mtd, flags);                   \
        static auto real = next<int (*)(int, const char*, int)>(#name); \
        const std::string alt = sysfs_stand_in(path);                   \
        if (!alt.empty()) path = alt.c_str();                           \
        return real(dirfd, path, flags);                                \
    }
FLASHSIM_OPENAT_2(__openat_2)
FLASHSIM_OPENAT_2(__openat64_2)

int close(int fd) {
    {
        std::lock_guard<std::mutex> hold(table_lock);
        if (Open* o = find(fd)) {
            log_call(o->dir, o->log, o->device.mtd(), "close", 0);
            table->erase(fd);  // the device closes with its last descriptor
        }
    }
    static auto real = next<int (*)(int)>("close");
    return real(fd);
}

// The new descriptor `to` (already made by the real call) now names what
// `from` names; whatever it named before was closed by that call.
int share(int from, int to) {
    if (to < 0 || to == from) return to;
    std::lock_guard<std::mutex> hold(table_lock);
    if (table == nullptr) return to;
    auto it = table->find(from);
    if (it != table->end()) {
        std::shared_ptr<Open> entry = it->second;
        (*table)[to] = std::move(entry);
    } else {
        table->erase(to);
    }
    return to;
}

int dup(int fd) {
    static auto real = next<int (*)(int)>("dup");
    return share(fd, real(fd));
}

int dup2(int fd, int to) {
    static auto real = next<int (*)(int, int)>("dup2");
    return share(fd, real(fd, to));
}

int dup3(int fd, int to, int flags) {
    static auto real = next<int (*)(int, int, int)>("dup3");
    return share(fd, real(fd, to, flags));
}

ssize_t read(int fd, void* buf, size_t count) {
    {
        std::lock_guard<std::mutex> hold(table_lock);
        if (Open* o = find(fd)) return read_at(o, buf, count, o->device.position(), "read");
    }
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return real(fd, buf, count);
}

[[noreturn]] void __chk_fail(void);

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
    if (count > buflen) __chk_fail();
    return read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    {
        std::lock_guard<std::mutex> hold(table_lock);
        if (Open* o = find(fd)) return write_at(o, buf, count, o->device.position(), "write");
    }
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, buf, count);
}

#define FLASHSIM_PREAD(name)                                                    \
    ssize_t name(int fd, void* buf, size_t count, off_t offset) {               \
        {                                                                       \
            std::lock_guard<std::mutex> hold(table_lock);                       \
            if (Open* o = find(fd)) {                                           \
                if (offset < 0) return static_cast<ssize_t>(fail(-EINVAL));     \
                uint64_t pos = static_cast<uint64_t>(offset);                   \
                return read_at(o, buf, count, &pos, "pread");                   \
            }                                                                   \
        }                                                                       \
        static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>(#name); \
        return real(fd, buf, count, offset);                                    \
    }
FLASHSIM_PREAD(pread)
FLASHSIM_PREAD(pread64)

#define FLASHSIM_PWRITE(name)                                                         \
    ssize_t name(int fd, const void* buf, size_t count, off_t offset) {               \
        {                                                                             \
            std::lock_guard<std::mutex> hold(table_lock);                             \
            if (Open* o = find(fd)) {                                                 \
                if (offset < 0) return static_cast<ssize_t>(fail(-EINVAL));           \
                uint64_t pos = static_cast<uint64_t>(offset);                         \
                return write_at(o, buf, count, &pos, "pwrite");                       \
            }                                                                         \
        }                                                                             \
        static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>(#name); \
        return real(fd, buf, count, offset);                                          \
    }
FLASHSIM_PWRITE(pwrite)
FLASHSIM_PWRITE(pwrite64)

#define FLASHSIM_LSEEK(name)                                                                 \
    off_t name(int fd, off_t offset, int whence) {                                           \
        {                                                                                    \
            std::lock_guard<std::mutex> hold(table_lock);                                    \
            if (Open* o = find(fd)) {                                                        \
                int64_t rc = o->device.lseek(offset, whence);                                \
                log_call(o->dir, o->log, o->device.mtd(),                                    \
                         "lseek " + std::to_string(offset) + " " + whence_name(whence), rc); \
                return static_cast<off_t>(fail(rc));                                         \
            }                                                                                \
        }                                                                                    \
        static auto real = next<off_t (*)(int, off_t, int)>(#name);                          \
        return real(fd, offset, whence);                                                     \
    }
FLASHSIM_LSEEK(lseek)
FLASHSIM_LSEEK(lseek64)

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    {
        std::lock_guard<std::mutex> hold(table_lock);
        if (Open* o = find(fd)) {
            std::string what;
            int rc = o->device.ioctl(request, arg, &what);
            log_call(o->dir, o->log, o->device.mtd(), "ioctl " + what, rc);
            return static_cast<int>(fail(rc));
        }
    }
    static auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, request, arg);
}

}  // extern "C"
