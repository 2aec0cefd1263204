#pragma once

#include "common/unique_fd.h"

// libubootenv's tools (fw_printenv, fw_setenv) serialise their callers with an
// exclusive flock on this file; the environment commands take it too, so that
// a nandtool and a fw_setenv never interleave on the environment.
constexpr const char* ENV_LOCK_PATH = "/var/lock/fw_printenv.lock";

// Takes the lock into `lock` without waiting. False after
// "/var/lock/fw_printenv.lock is busy" when another process holds it. Where
// the file can't be had (no /var/lock, a read-only or foreign file system)
// the command goes on without it: true with `lock` empty.
bool take_env_lock(UniqueFd& lock);
