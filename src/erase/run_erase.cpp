#include "erase/commands.h"

#include "common/progress.h"
#include "engine/engine.h"
#include "env/env_lock.h"

CommandStatus run_erase(const char* device_path) {
    // Erasing mtd3 takes the environment from under a fw_setenv.
    UniqueFd env_lock;
    CommandStatus stopped = CommandStatus::refused;
    if (is_env_device(device_path) && hold_env_lock(env_lock, stopped) == Outcome::failed) return stopped;
    MtdDevice dev(console_events());
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    progress_begin("erase", dev.geometry().size);
    const Outcome rc = erase_range(dev, 0, dev.geometry().size);
    progress_end();
    // A block whose bad-block query failed was passed over without being
    // known to be bad: the job can't be called done.
    return finish_command(dev, rc == Outcome::done, nullptr, nullptr);
}
