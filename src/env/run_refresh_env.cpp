#include <cstdio>

#include "common/result.h"
#include "console/console.h"
#include "engine/refresh.h"
#include "env/commands.h"
#include "env/env_block.h"
#include "env/env_config.h"
#include "env/env_flash.h"
#include "env/env_lock.h"

// The environment is its own source: read, checked by its CRC, and written
// back in the order of write mtd3 (first good block first, verified, then
// the rest erased).
CommandStatus run_refresh_env(const char* device_path) {
    std::puts("Refresh Environment block");
    if (!env_layout_agrees()) return CommandStatus::refused;
    // As for write mtd3: no fw_setenv may come in between.
    UniqueFd env_lock;
    CommandStatus stopped = CommandStatus::refused;
    if (hold_env_lock(env_lock, stopped) == Outcome::failed) return stopped;
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    if (refuse_ubi(dev)) return CommandStatus::refused;
    // The decision rests on the environment's own pages: wear elsewhere in
    // the partition is reported by the read, and rewriting the only copy
    // for it would put the environment at risk for nothing.
    BlockRead own;
    HeapBuffer buffer = read_env_region(dev, console.line(), &own);
    if (!buffer.valid()) return finish_refresh(dev, false);
    if (own.result == ReadResult::clean && !own.worn) {
        std::puts("nothing to refresh");
        return finish_refresh(dev, true);
    }
    // Only an environment whose CRC is right is written back: anything else
    // would store damaged data under a fresh ECC.
    if (check_env(buffer.data()) == EnvCrc::invalid) {
        std::puts("Error in ENV: nothing refreshed");
        return finish_refresh(dev, false);
    }
    const Outcome written = write_env_partition(dev, console.line(), buffer.data());
    if (written == Outcome::done) std::puts("environment refreshed");
    return finish_refresh(dev, written == Outcome::done);
}
