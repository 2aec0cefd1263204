#include <linux/major.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/output_check.h"
#include "common/file_io.h"
#include "common/path.h"
#include "common/std_output.h"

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

}  // namespace

bool output_is_mtd_device(const char* path) {
    struct stat st {};
    if (is_standard_output(path)) return ::fstat(standard_output_fd(), &st) == 0 && is_mtd_node(st);
    if (::stat(path, &st) == 0 && is_mtd_node(st)) return true;
    char resolved[PATH_MAX];
    return resolve(path, resolved) && std::strncmp(resolved, "/dev/mtd", 8) == 0;
}

OutputKind classify_output(const char* path) {
    if (is_standard_output(path)) return OutputKind::standard_output;
    struct stat st {};
    struct stat out {};
    const bool exists = ::stat(path, &st) == 0;
    if (exists && ::fstat(STDOUT_FILENO, &out) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino) {
        return OutputKind::standard_output;
    }
    // A character device (/dev/null, /dev/full) takes what is written; a FIFO
    // would hold the tool, and a directory or block device is no output.
    if (exists && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return OutputKind::not_regular;
    // A name still to be created lands in its folder's file system.
    char folder[PATH_MAX];
    path_folder(path, folder, sizeof folder);
    if (exists && S_ISCHR(st.st_mode)) return OutputKind::file;
    return on_pseudo_file_system_path(exists ? path : folder) ? OutputKind::not_regular : OutputKind::file;
}

bool standard_output_not_regular() {
    struct stat st {};
    const int fd = standard_output_fd();
    if (::fstat(fd, &st) != 0) return false;  // the write reports what is wrong with it
    if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return true;
    return S_ISREG(st.st_mode) && on_pseudo_file_system_fd(fd);
}
