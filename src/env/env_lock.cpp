#include "env/env_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>

bool take_env_lock(UniqueFd& lock) {
    // Not through a link planted in a world-writable /var/lock, and never
    // blocking on a FIFO planted there.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    lock.reset(::open(ENV_LOCK_PATH, O_RDWR | O_CREAT | kFlags, 0600));
    // An unprivileged reader may still lock the file it can't write.
    if (!lock.valid()) lock.reset(::open(ENV_LOCK_PATH, O_RDONLY | kFlags));
    if (!lock.valid()) return true;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            std::printf("%s is busy\n", ENV_LOCK_PATH);
            return false;
        }
        lock.reset();
        return true;
    }
    return true;
}
