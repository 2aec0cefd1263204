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

bool check_plain_image(MtdDevice& dev, const char* file, InputFile& input) {
    const MtdGeometry& g = dev.geometry();
    input = open_input(file);
    if (input.status == InputStatus::not_regular) return false;
    if (input.status == InputStatus::open_failed || input.size > INT32_MAX) {
        wrong_size(-1, g);
        return false;
    }
    if (input.size > g.size) {
        wrong_size(input.size, g);
        return false;
    }
    const int64_t good = good_block_bytes(dev);
    if (input.size > good) {
        std::printf("Not enough good blocks: file size %d, good blocks hold %d\n",
                    static_cast<int>(input.size), static_cast<int>(good));
        return false;
    }
    return true;
}

// Everything that can be known to fail is checked before the first erase, so
// a partition is never left half erased for an image that could not be
// written. Blocks that already hold their part of the image, and blocks past
// it that are erased already, are left alone.
CommandStatus run_write_plain(const char* device_path, const char* file) {
    std::puts("Write Other block");
    MtdDevice dev(console_events());
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    const MtdGeometry& g = dev.geometry();
    InputFile input;
    if (!check_plain_image(dev, file, input)) return CommandStatus::refused;
    std::printf("write file size: %d, mtdsize: %d\n", static_cast<int>(input.size), static_cast<int>(g.size));

    BlockTally tally;
    uint32_t end = 0;
    progress_begin("write", g.size);
    Outcome rc = write_plain_image(dev, input.fd.get(), static_cast<uint32_t>(input.size), &tally, &end);
    // The good blocks past the image hold nothing of it: erased, unless they
    // are already.
    if (rc == Outcome::done) rc = erase_unless_erased(dev, end, g.size);
    progress_end();
    say_left_alone(tally);
    return finish_command(rc == Outcome::done && dev.query_failures() == 0, "Update success",
                          "operation failed");
}
