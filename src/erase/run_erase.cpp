#include "common/result.h"
#include "console/console.h"
#include "engine/erase_range.h"
#include "env/env_lock.h"
#include "erase/commands.h"

CommandStatus run_erase(const char* device_path) {
    // Erasing mtd3 takes the environment from under a fw_setenv.
    UniqueFd env_lock;
    CommandStatus stopped = CommandStatus::refused;
    if (is_env_device(device_path) && hold_env_lock(env_lock, stopped) == Outcome::failed)
        return stopped;
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    console.line().begin("erase", dev.geometry().size);
    const Outcome rc = erase_range(dev, console.line(), 0, dev.geometry().size);
    console.line().end();
    // A block whose bad-block query failed was passed over without being
    // known to be bad: the job can't be called done.
    return finish_command(dev, rc == Outcome::done, nullptr, nullptr);
}
