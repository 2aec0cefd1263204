/*
 * Compares a partition with an image file, block by block, and turns the outcome into the
 * command's status.
 */
#include <cstdio>

#include "console/console.h"
#include "plain/commands.h"
#include "plain/plain.h"

// Read-only, with the lock shared: the flash is compared, never touched.
CommandStatus run_verify_plain(const char* device_path, const char* file) {
    std::puts("Verify Other block");
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_READ)) return CommandStatus::refused;
    InputFile input;
    if (check_plain_image(dev, file, input) == Check::refused) return CommandStatus::refused;
    DifferLines lines(console.line());
    // Sized by the partition, not the file: blocks past the image are judged too.
    console.line().begin("verify", dev.geometry().size);
    // The size cast below can't truncate, as check_plain_image refuses sizes above INT32_MAX.
    const Outcome rc = verify_plain_image(dev, console.line(), input.fd.get(), file,
                                          static_cast<uint32_t>(input.size), lines);
    console.line().end();
    lines.finish();
    // A finished comparison isn't enough: one differing block also fails the command.
    return finish_command(dev, rc == Outcome::done && lines.count() == 0, "Verify success",
                          "Verify failed");
}
