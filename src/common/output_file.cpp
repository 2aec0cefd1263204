#include "common/output_file.h"

#include <fcntl.h>
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_io.h"
#include "common/path.h"
#include "common/report.h"

namespace {

// Like the kernel's limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

bool is_mtd_node(const struct stat& st) {
    if (S_ISCHR(st.st_mode)) return major(st.st_rdev) == MTD_CHAR_MAJOR;
    if (S_ISBLK(st.st_mode)) return major(st.st_rdev) == MTD_BLOCK_MAJOR;
    return false;
}

// Writes `dir`/`name` to `out` (PATH_MAX bytes); false when it doesn't fit.
bool join(char* out, const char* dir, const char* name) {
    const size_t dir_len = std::strlen(dir);
    const size_t name_len = std::strlen(name);
    if (dir_len + 1 + name_len >= PATH_MAX) return false;
    std::memmove(out, dir, dir_len);
    out[dir_len] = '/';
    std::memcpy(out + dir_len + 1, name, name_len + 1);
    return true;
}

// Where an open() with O_CREAT of `path` would land, every symbolic link
// followed, written to `out` (PATH_MAX bytes). Unlike realpath() it also
// answers for a name that doesn't exist yet or a link that dangles: the
// directory is resolved and the last name kept. That matters where the
// /dev/mtdN nodes are not in the file system (the flash simulator answers
// their opens), and for a link that points at such a node.
bool resolve(const char* path, char* out) {
    char current[PATH_MAX];
    if (std::strlen(path) >= sizeof current) return false;
    std::strcpy(current, path);
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        if (::realpath(current, out) != nullptr) return true;
        if (errno != ENOENT) return false;
        char dir[PATH_MAX];
        path_folder(current, dir, sizeof dir);
        const char* name = path_base(current);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(current, target, sizeof target - 1);
        if (n < 0) {
            // The last name doesn't exist (yet): its directory must.
            char resolved_dir[PATH_MAX];
            return ::realpath(dir, resolved_dir) != nullptr && join(out, resolved_dir, name);
        }
        target[n] = '\0';
        if (target[0] == '/') {
            std::strcpy(current, target);
        } else if (!join(current, dir, target)) {
            return false;
        }
    }
    return false;
}

// A descriptor opened for writing on anything but a regular file or a
// character device (/dev/null) is closed. `fd` is open()'s answer; returns it,
// or -errno.
int regular_only(int fd) {
    struct stat st {};
    if (fd < 0) return -errno;
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return fd;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !on_pseudo_file_system_fd(fd)) return fd;
    ::close(fd);
    errno = EINVAL;
    return -EINVAL;
}

}  // namespace

bool is_standard_output(const char* path) {
    return path != nullptr && std::strcmp(path, "-") == 0;
}

int StandardOutput::move_console() {
    std::fflush(stdout);
    UniqueFd kept(::dup(STDOUT_FILENO));
    if (!kept.valid()) return -errno;
    // stdout keeps its buffering and its FILE; only the descriptor under it
    // changes, so the console lines keep their order with the error reports,
    // which flush stdout before they go to stderr.
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int err = errno;
        kept.reset();
        errno = err;
        return -err;
    }
    kept_ = static_cast<UniqueFd&&>(kept);
    return 0;
}

bool output_is_mtd_device(const char* path, const StandardOutput& standard) {
    struct stat st {};
    if (is_standard_output(path)) return ::fstat(standard.fd(), &st) == 0 && is_mtd_node(st);
    if (::stat(path, &st) == 0 && is_mtd_node(st)) return true;
    char resolved[PATH_MAX];
    return resolve(path, resolved) && std::strncmp(resolved, "/dev/mtd", 8) == 0;
}

OutputKind classify_output(const char* path) {
    if (is_standard_output(path)) return OutputKind::standard_output;
    struct stat st {};
    struct stat out {};
    const bool exists = ::stat(path, &st) == 0;
    if (exists && ::fstat(STDOUT_FILENO, &out) == 0 && st.st_dev == out.st_dev &&
        st.st_ino == out.st_ino) {
        return OutputKind::standard_output;
    }
    // A character device (/dev/null, /dev/full) takes what is written; a FIFO
    // would hold the tool, and a directory or block device is no output.
    if (exists && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return OutputKind::not_regular;
    // A name still to be created lands in its folder's file system.
    char folder[PATH_MAX];
    path_folder(path, folder, sizeof folder);
    if (exists && S_ISCHR(st.st_mode)) return OutputKind::file;
    return on_pseudo_file_system_path(exists ? path : folder) ? OutputKind::not_regular
                                                              : OutputKind::file;
}

bool standard_output_not_regular(const StandardOutput& standard) {
    struct stat st {};
    const int fd = standard.fd();
    if (::fstat(fd, &st) != 0) return false;  // the write reports what is wrong with it
    if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return true;
    return S_ISREG(st.st_mode) && on_pseudo_file_system_fd(fd);
}

Check prepare_output(OutputUse use, const char* named, OutputFile& out, StandardOutput& standard) {
    out.path = named;
    out.kind = use == OutputUse::file ? classify_output(named) : OutputKind::file;
    if (out.kind != OutputKind::standard_output) return Check::passed;
    out.path = "-";
    if (standard.move_console() < 0) {
        report("standard output");
        return Check::refused;
    }
    return Check::passed;
}

Check output_allowed(OutputUse use, const char* named, const OutputFile& out,
                     const StandardOutput& standard) {
    switch (use) {
        case OutputUse::none:
            return Check::passed;
        case OutputUse::report:
            // The health reports are data on standard output too: one that
            // lands in a /proc or /sys file is lost, so it is refused before
            // any partition is scanned. The refusal goes to stderr, where the
            // console lines of these commands go.
            if (standard_output_not_regular(standard)) {
                std::fprintf(stderr, "- is not a regular file\n");
                return Check::refused;
            }
            // Nor onto an MTD device, which would take the report as pages
            // programmed over that partition's data.
            if (output_is_mtd_device("-", standard)) {
                std::fprintf(stderr, "standard output is an MTD device, refusing to write to it\n");
                return Check::refused;
            }
            return Check::passed;
        case OutputUse::file:
            // A read into an MTD device would program that partition with
            // another one's contents.
            if (output_is_mtd_device(out.path, standard)) {
                std::printf("%s is an MTD device, refusing to write to it\n",
                            is_standard_output(out.path) ? "standard output" : out.path);
                return Check::refused;
            }
            // A FIFO would hold the tool, and a /proc or /sys file takes the
            // data nowhere (or somewhere it does harm). Standard output is held
            // to the same rule, before anything is read: the console lines have
            // left it already, so the refusal can't land in the file.
            if (out.kind == OutputKind::not_regular || (out.kind == OutputKind::standard_output &&
                                                        standard_output_not_regular(standard))) {
                std::printf("%s is not a regular file\n", named);
                return Check::refused;
            }
            return Check::passed;
    }
    return Check::passed;
}

int create_output(const char* path, const StandardOutput& standard) {
    if (is_standard_output(path)) {
        const int fd = ::dup(standard.fd());
        return fd >= 0 ? fd : -errno;
    }
    return regular_only(
        ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
}

int create_output_nofollow(const char* path) {
    return regular_only(::open(
        path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
}
