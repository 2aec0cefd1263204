#include <climits>
#include <cstdio>
#include <cstring>

#include "boot/boot.h"
#include "boot/commands.h"
#include "common/digest.h"
#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/report.h"
#include "console/console.h"

namespace {

// Reads the boot code after the header into `code`, swapped as it goes to
// flash. With `want`, the whole file is hashed on the way (the code as it was
// read, then the rest up to `size`), so the code written is the code checked.
// Everything here happens before the erase, so an image that can't be read,
// or doesn't match, leaves the boot region as it was.
Check load_boot_code(int image, const char* file, int64_t size, const uint8_t* want,
                     HeapBuffer& code) {
    code = HeapBuffer(BOOT_COPY_SIZE);
    HeapBuffer rest(64 * 1024);
    if (!code.valid() || !rest.valid()) {
        report("malloc failed");
        return Check::refused;
    }
    Sha256 hash;
    sha256_init(hash);
    uint8_t header[BOOT_HEADER_SIZE];
    ReadExact rc = read_exact(image, header, sizeof header);
    if (rc == ReadExact::ok) rc = read_exact(image, code.data(), BOOT_COPY_SIZE);
    sha256_update(hash, header, sizeof header);
    sha256_update(hash, code.data(), BOOT_COPY_SIZE);
    for (int64_t left = size - BOOT_HEADER_SIZE - BOOT_COPY_SIZE;
         want && rc == ReadExact::ok && left > 0;) {
        const size_t n =
            left < static_cast<int64_t>(rest.size()) ? static_cast<size_t>(left) : rest.size();
        rc = read_exact(image, rest.data(), n);
        sha256_update(hash, rest.data(), n);
        left -= static_cast<int64_t>(n);
    }
    if (rc != ReadExact::ok) {
        report_read_failure(file, rc);
        return Check::refused;
    }
    uint8_t got[SHA256_DIGEST_SIZE];
    sha256_final(hash, got);
    if (want && std::memcmp(got, want, sizeof got) != 0) {
        std::printf("%s does not match its SHA-256\n", file);
        return Check::refused;
    }
    swap_words(code.data(), BOOT_COPY_SIZE);
    return Check::passed;
}

// The input rules of the boot write, which its verification shares: the code
// loaded (and, with `want`, the whole file held against that SHA-256);
// refused after the line that says why.
Check load_boot_input(MtdDevice& dev, const char* device_path, const char* file,
                      const uint8_t* want, HeapBuffer& code) {
    if (!boot_region_fits(dev)) return Check::refused;
    const MtdGeometry& g = dev.geometry();
    InputFile input = open_input(file);
    if (input.status == InputStatus::not_regular) return Check::refused;
    if (input.status == InputStatus::open_failed) report_open_failure(file);
    const int32_t size = input.status == InputStatus::opened && input.size <= INT32_MAX
                             ? static_cast<int32_t>(input.size)
                             : -1;
    std::printf("boot file size: %d\n", size);
    if (size == -1 || static_cast<uint32_t>(size) > g.size ||
        size - BOOT_HEADER_SIZE < BOOT_COPY_SIZE) {
        std::printf("Wrong file size: %d\n", size);
        return Check::refused;
    }
    if (BOOT_COPY_SIZE % g.writesize != 0) {
        std::printf("%s: page size 0x%x does not divide a boot copy\n", device_path, g.writesize);
        return Check::refused;
    }
    return load_boot_code(input.fd.get(), file, input.size, want, code);
}

}  // namespace

CommandStatus run_write_boot(const char* device_path, const char* file, const uint8_t* digest) {
    std::puts("Write Boot block");
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    HeapBuffer code;
    if (load_boot_input(dev, device_path, file, digest, code) == Check::refused)
        return CommandStatus::refused;

    BlockTally tally;
    const BootWrite rc = write_boot_copies(dev, console.line(), code.data(), &tally);
    if (rc == BootWrite::none_written && !interrupted()) std::puts("operation failed");
    say_left_alone(tally);
    return finish_command(dev, rc == BootWrite::all_verified, "Update success",
                          "Update failed. Please try again");
}

CommandStatus run_read_boot(const char* device_path, const char* file,
                            const StandardOutput& standard) {
    std::puts("Read boot block");
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_READ)) return CommandStatus::refused;
    if (!boot_region_fits(dev)) return CommandStatus::refused;
    const Copied rc = read_boot_region(dev, console.line(), file, standard, BOOT_REGION_SIZE);
    return finish_command(dev, rc == Copied::whole, nullptr,
                          rc == Copied::failed ? "operation failed" : nullptr);
}

CommandStatus run_verify_boot(const char* device_path, const char* file) {
    std::puts("Verify Boot block");
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_READ)) return CommandStatus::refused;
    HeapBuffer code;
    if (load_boot_input(dev, device_path, file, nullptr, code) == Check::refused)
        return CommandStatus::refused;
    const bool held = verify_boot_copies(dev, console.line(), code.data()) == Verdict::holds;
    return finish_command(dev, held, "Verify success", "Verify failed");
}
