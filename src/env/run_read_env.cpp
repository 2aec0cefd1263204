#include <unistd.h>

#include <cstdio>

#include "common/file_io.h"
#include "common/report.h"
#include "common/stdio_file.h"
#include "env/commands.h"
#include "env/env_block.h"
#include "env/env_flash.h"
#include "mtd/mtd.h"

int run_read_env(const char* device_path, const char* file, UniqueFd& device) {
    std::puts("Read Environment block");
    if (!open_device(device_path, device, MTD_READ)) return -1;
    HeapBuffer buffer = read_env_region(device.get());
    if (!buffer.valid()) {
        std::puts("operation failed");
        return 1;
    }
    // A block that fails its CRC is not an environment: leave any old output
    // file as it was.
    if (check_env(buffer.data()) == 0) {
        std::puts("Error in ENV");
        return 1;
    }
    // Through create_output, so "-" means standard output here too.
    const int fd = create_output(file);
    StdioFile text(fd >= 0 ? ::fdopen(fd, "w") : nullptr);
    if (fd >= 0 && !text.valid()) ::close(fd);
    if (!text.valid()) {
        report("open env file failed");
        return 1;
    }
    const int complete = save_env_file(buffer.data(), text.get());
    const bool write_failed = std::ferror(text.get()) != 0;
    if (text.reset() != 0 || write_failed) {
        report("write env file failed");
        return 1;
    }
    return complete ? 0 : 1;
}
