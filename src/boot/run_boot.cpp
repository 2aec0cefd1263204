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

// The input rules of the boot write, which its verification shares; false
// after the line that says why the image is refused.
bool load_boot_input(MtdDevice& dev, const char* device_path, const char* file, HeapBuffer& code) {
    if (!boot_region_fits(dev)) return false;
    const MtdGeometry& g = dev.geometry();
    InputFile input = open_input(file);
    if (input.status == InputStatus::not_regular) return false;
    const int32_t size = input.status == InputStatus::opened && input.size <= INT32_MAX
                             ? static_cast<int32_t>(input.size)
                             : -1;
    std::printf("boot file size: %d\n", size);
    if (size == -1 || static_cast<uint32_t>(size) > g.size || size - BOOT_HEADER_SIZE < BOOT_COPY_SIZE) {
        std::printf("Wrong file size: %d\n", size);
        return false;
    }
    if (BOOT_COPY_SIZE % g.writesize != 0) {
        std::printf("%s: page size 0x%x does not divide a boot copy\n", device_path, g.writesize);
        return false;
    }
    return load_boot_code(input.fd.get(), code);
}

}  // namespace

CommandStatus run_write_boot(const char* device_path, const char* file) {
    std::puts("Write Boot block");
    MtdDevice dev(console_events());
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    HeapBuffer code;
    if (!load_boot_input(dev, device_path, file, code)) return CommandStatus::refused;

    BlockTally tally;
    const BootWrite rc = write_boot_copies(dev, code.data(), &tally);
    if (rc == BootWrite::none_written && !interrupted()) std::puts("operation failed");
    say_left_alone(tally);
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

CommandStatus run_verify_boot(const char* device_path, const char* file) {
    std::puts("Verify Boot block");
    MtdDevice dev(console_events());
    if (!open_device(dev, device_path, MTD_READ)) return CommandStatus::refused;
    HeapBuffer code;
    if (!load_boot_input(dev, device_path, file, code)) return CommandStatus::refused;
    const bool held = verify_boot_copies(dev, code.data());
    return finish_command(held && dev.query_failures() == 0, "Verify success", "Verify failed");
}
