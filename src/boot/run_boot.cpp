#include <climits>
#include <cstdio>

#include "boot/boot.h"
#include "boot/commands.h"
#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/report.h"
#include "engine/engine.h"

namespace {

// Reads the boot code after the header into `code`, swapped as it goes to
// flash. Everything here happens before the erase, so an image that can't be
// read leaves the boot region as it was.
bool load_boot_code(int image, HeapBuffer& code) {
    code = HeapBuffer(BOOT_COPY_SIZE);
    if (!code.valid()) {
        report("malloc failed");
        return false;
    }
    uint8_t header[BOOT_HEADER_SIZE];
    if (read_exact(image, header, sizeof header) != ReadExact::ok ||
        read_swapped_words(image, code.data(), BOOT_COPY_SIZE) != BOOT_COPY_SIZE) {
        report("read boot file failed");
        return false;
    }
    return true;
}

}  // namespace

CommandStatus run_write_boot(const char* device_path, const char* file) {
    std::puts("Write Boot block");
    MtdDevice dev(console_events());
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    if (!boot_region_fits(dev)) return CommandStatus::refused;
    const MtdGeometry& g = dev.geometry();
    InputFile input = open_input(file);
    if (input.status == InputStatus::not_regular) return CommandStatus::refused;
    const int32_t size = input.status == InputStatus::opened && input.size <= INT32_MAX
                             ? static_cast<int32_t>(input.size)
                             : -1;
    std::printf("boot file size: %d\n", size);
    if (size == -1 || static_cast<uint32_t>(size) > g.size || size - BOOT_HEADER_SIZE < BOOT_COPY_SIZE) {
        std::printf("Wrong file size: %d\n", size);
        return CommandStatus::refused;
    }
    if (BOOT_COPY_SIZE % g.writesize != 0) {
        std::printf("%s: page size 0x%x does not divide a boot copy\n", device_path, g.writesize);
        return CommandStatus::refused;
    }
    HeapBuffer code;
    if (!load_boot_code(input.fd.get(), code)) return CommandStatus::refused;

    const BootWrite rc = write_boot_copies(dev, code.data());
    if (rc == BootWrite::none_written && !interrupted()) std::puts("operation failed");
    return finish_command(rc == BootWrite::all_verified && dev.query_failures() == 0, "Update success",
                          "Update failed. Please try again");
}

CommandStatus run_read_boot(const char* device_path, const char* file) {
    std::puts("Read boot block");
    MtdDevice dev(console_events());
    if (!open_device(dev, device_path, MTD_READ)) return CommandStatus::refused;
    if (!boot_region_fits(dev)) return CommandStatus::refused;
    const Copied rc = read_boot_region(dev, file, BOOT_REGION_SIZE);
    return finish_command(rc == Copied::whole && dev.query_failures() == 0, nullptr,
                          rc == Copied::failed ? "operation failed" : nullptr);
}
