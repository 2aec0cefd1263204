#include <climits>
#include <cstdio>

#include "common/file_io.h"
#include "common/progress.h"
#include "common/report.h"
#include "plain/commands.h"
#include "plain/plain.h"

namespace {

void wrong_size(int64_t size, const MtdGeometry& g) {
    std::printf("Wrong file size: %d, part. size %d\n", static_cast<int>(size), static_cast<int>(g.size));
}

}  // namespace

// Everything that can be known to fail is checked before the erase, so a
// partition is never left erased for an image that could not be written.
CommandStatus run_write_plain(const char* device_path, const char* file) {
    std::puts("Write Other block");
    MtdDevice dev(console_events());
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    const MtdGeometry& g = dev.geometry();
    InputFile input = open_input(file);
    if (input.status == InputStatus::not_regular) return CommandStatus::refused;
    if (input.status == InputStatus::open_failed || input.size > INT32_MAX) {
        wrong_size(-1, g);
        return CommandStatus::refused;
    }
    if (input.size > g.size) {
        wrong_size(input.size, g);
        return CommandStatus::refused;
    }
    const int64_t good = good_block_bytes(dev);
    if (input.size > good) {
        std::printf("Not enough good blocks: file size %d, good blocks hold %d\n",
                    static_cast<int>(input.size), static_cast<int>(good));
        return CommandStatus::refused;
    }
    std::printf("write file size: %d, mtdsize: %d\n", static_cast<int>(input.size), static_cast<int>(g.size));

    progress_begin("erase", g.size);
    Outcome rc = erase_range(dev, 0, g.size);
    progress_end();
    if (rc == Outcome::done) {
        progress_begin("write", static_cast<uint64_t>(input.size));
        rc = write_plain_image(dev, input.fd.get(), static_cast<uint32_t>(input.size));
        progress_end();
    }
    return finish_command(rc == Outcome::done && dev.query_failures() == 0, "Update success",
                          "operation failed");
}
