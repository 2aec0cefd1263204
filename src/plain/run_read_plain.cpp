#include <cstdio>

#include "console/console.h"
#include "copy/copy_records.h"
#include "plain/commands.h"

CommandStatus run_read_plain(const char* device_path, int32_t size, const char* file,
                             const StandardOutput& standard) {
    std::puts("Read Other block");
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_READ)) return CommandStatus::refused;
    // 0 stands for the whole partition; anything past its end is cut there, so
    // the running offset can never pass the end or wrap (a negative size is
    // taken as a huge one).
    const uint32_t part = dev.geometry().size;
    uint32_t effective = static_cast<uint32_t>(size);
    if (effective == 0 || effective > part) effective = part;
    std::printf("Read size %x, save to file %s\n", effective, file);
    const Copied rc = read_with_oob(dev, console.line(), effective, file, standard);
    return finish_command(dev, rc == Copied::whole, nullptr,
                          rc == Copied::failed ? "operation failed" : nullptr);
}
