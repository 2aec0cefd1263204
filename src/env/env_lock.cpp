#include "env/env_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/interrupt.h"
#include "layout/layout.h"

namespace {

// Never blocking on a FIFO planted in a world-writable /var/lock, never
// becoming its controlling terminal.
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Pause between two tries while another process holds the lock.
constexpr int kPauseMs = 20;

// The file a symbolic link at the lock path names, opened for reading: the
// link resolved without opening its target (O_PATH has no side effects, not
// on a device node either), the target held to be a regular file, then that
// very inode opened through /proc. Not created when missing: a link planted
// by another user must not make root create files where it points.
// Returns the descriptor, or -errno (EINVAL for a target that isn't a
// regular file).
[[nodiscard]] int open_link_target() {
    UniqueFd path(::open(ENV_LOCK_PATH, O_PATH | O_CLOEXEC));
    if (!path.valid()) return -errno;
    struct stat st {};
    if (::fstat(path.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path.get());
    const int fd = ::open(proc, O_RDONLY | kOpenFlags);
    return fd >= 0 ? fd : -errno;
}

// Through open, like every other look at the path, so that it is the same
// path the opens above meant.
bool is_symlink_at_lock_path() {
    UniqueFd link(::open(ENV_LOCK_PATH, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    return link.valid() && ::fstat(link.get(), &st) == 0 && S_ISLNK(st.st_mode);
}

void sleep_ms(int ms) {
    const timespec pause{0, static_cast<long>(ms) * 1000000L};
    ::nanosleep(&pause, nullptr);  // a signal ends it early; the caller looks
}

}  // namespace

bool is_env_device(const char* device_path) {
    return is_device_of_kind(device_path, PartitionKind::env);
}

EnvLock take_env_lock(UniqueFd& lock, FILE* console) {
    // The lock file itself is opened without following a link; a link is
    // what libubootenv would lock through, so its target is locked instead.
    lock.reset(::open(ENV_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | kOpenFlags, 0600));
    // An unprivileged reader may still lock the file it can't write.
    if (!lock.valid() && errno != ELOOP)
        lock.reset(::open(ENV_LOCK_PATH, O_RDONLY | O_NOFOLLOW | kOpenFlags));
    const bool link = !lock.valid() && is_symlink_at_lock_path();
    if (!lock.valid() && !link) return EnvLock::taken;
    for (int waited = 0;; waited += kPauseMs) {
        // A link's target may appear meanwhile: a fw_setenv creates it.
        if (link && !lock.valid()) lock.reset(open_link_target());
        int err = EWOULDBLOCK;  // a link without a lockable target counts as held
        if (lock.valid()) {
            if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return EnvLock::taken;
            err = errno;
        }
        if (interrupted()) {
            lock.reset();
            return EnvLock::interrupted;
        }
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            lock.reset();
            // A file system without flock: there is nothing to share. Behind
            // a link, though, a fw_setenv may hold what can't be locked here.
            if (!link) return EnvLock::taken;
            waited = ENV_LOCK_WAIT_MS;
        }
        if (waited >= ENV_LOCK_WAIT_MS) {
            lock.reset();
            std::fflush(stdout);
            std::fprintf(console, "%s is busy\n", ENV_LOCK_PATH);
            return EnvLock::busy;
        }
        sleep_ms(kPauseMs);
    }
}

Outcome hold_env_lock(UniqueFd& lock, CommandStatus& status) {
    switch (take_env_lock(lock)) {
        case EnvLock::taken:
            return Outcome::done;
        case EnvLock::busy:
            status = CommandStatus::refused;
            return Outcome::failed;
        case EnvLock::interrupted:
            break;
    }
    status = finish_command(false, nullptr, nullptr);
    return Outcome::failed;
}
