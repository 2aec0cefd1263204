#pragma once

#include <cstdio>

#include "common/command_status.h"
#include "common/result.h"
#include "common/unique_fd.h"

// libubootenv's tools (fw_printenv, fw_setenv) serialise their callers with an
// exclusive flock on this file; every command that reads or changes mtd3's
// content takes it too, so that a nandtool and a fw_setenv never interleave
// on the environment.
constexpr const char* ENV_LOCK_PATH = "/var/lock/fw_printenv.lock";

// Whether `device_path` is the environment partition's (the layout's
// kEnvPartition).
bool is_env_device(const char* device_path);

// How long a holder is waited for: libubootenv's callers hold the lock for
// the milliseconds of one fw_setenv, and block on it themselves.
constexpr int ENV_LOCK_WAIT_MS = 10000;

enum class [[nodiscard]] EnvLock{
    taken,        // held in `lock`, or the command goes on without one (see below)
    busy,         // still held by another process after the wait: "<path> is busy" printed
    interrupted,  // a stop was asked for during the wait; nothing printed
};

// Takes the lock exclusively into `lock`, waiting up to ENV_LOCK_WAIT_MS for
// another holder (shared or exclusive) to let go. The busy line goes to
// `console`. Where the file can't be had (no /var/lock, a read-only or
// foreign file system) the command goes on without it: `taken` with `lock`
// empty. A symbolic link there is followed, as libubootenv follows it, to
// lock the regular file it names; when that can't be done the lock counts as
// busy, so the command never goes on unlocked beside a fw_setenv that
// locked the link's target.
EnvLock take_env_lock(UniqueFd& lock, FILE* console = stdout);

// For a command: done when the lock is held (or can't be had). Failed when
// the command ends here: `status` is then `refused` after the busy line, or
// `incomplete` after "interrupted".
Outcome hold_env_lock(UniqueFd& lock, CommandStatus& status);
