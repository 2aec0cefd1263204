/*
 * Turns the environment on flash into a text file. The layout check, lock, device open, region
 * read and CRC check each end the command on failure, and the output is created only after all of
 * them, so a failed read costs no existing file.
 */
#include <unistd.h>

#include <cstdio>

#include "common/file_io.h"
#include "common/report.h"
#include "common/stdio_file.h"
#include "console/console.h"
#include "env/commands.h"
#include "env/env_block.h"
#include "env/env_config.h"
#include "env/env_flash.h"
#include "env/env_lock.h"

CommandStatus run_read_env(const char* device_path, const char* file,
                           const StandardOutput& standard) {
    std::puts("Read Environment block");
    if (!env_layout_agrees()) return CommandStatus::refused;
    UniqueFd env_lock;
    CommandStatus stopped = CommandStatus::refused;
    if (hold_env_lock(env_lock, stopped) == Outcome::failed) return stopped;
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_READ)) return CommandStatus::refused;
    HeapBuffer buffer = read_env_region(dev, console.line());
    if (!buffer.valid()) return finish_command(false, nullptr, "operation failed");
    // A block that fails its CRC is not an environment: leave any old output
    // file as it was.
    if (check_env(buffer.data()) == EnvCrc::invalid)
        return finish_command(false, nullptr, "Error in ENV");
    // Through create_output, so "-" means standard output here too.
    const int fd = create_output(file, standard);
    // On success the stream owns `fd` and closes it; a failed fdopen leaves it open, hence the
    // separate close below.
    StdioFile text(fd >= 0 ? ::fdopen(fd, "w") : nullptr);
    if (fd >= 0 && !text.valid()) ::close(fd);
    if (!text.valid()) {
        report("open env file failed");
        return finish_command(false, nullptr, nullptr);
    }
    const EnvExport exported = env_export(buffer.data(), text.get());
    // Sampled before reset() closes the stream, since the error flag goes with it. The close
    // flushes what is still buffered, so a full disk may show only there; both results count.
    const bool write_failed = std::ferror(text.get()) != 0;
    if (text.reset() != 0 || write_failed) {
        report("write env file failed");
        return finish_command(false, nullptr, nullptr);
    }
    // When the list isn't terminated, the strings before the break are already in the file and
    // env_export has printed the error.
    return finish_command(dev, exported == EnvExport::complete, nullptr, nullptr);
}
