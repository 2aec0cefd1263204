#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/report.h"
#include "common/stdio_file.h"
#include "env/commands.h"
#include "env/env_block.h"
#include "env/env_flash.h"
#include "engine/engine.h"

namespace {

// "-" names standard input; the stream is a duplicate, so it can be closed
// like a file's.
FILE* open_stdin() {
    const int fd = ::dup(STDIN_FILENO);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "r");
    if (!f) ::close(fd);
    return f;
}

// A named text must be a regular file; a FIFO would hold the tool at its
// open (standard input is the way to pipe a text in).
InputStatus open_text(const char* file, StdioFile& text) {
    if (std::strcmp(file, "-") == 0) {
        text = StdioFile(open_stdin());
        return text.valid() ? InputStatus::opened : InputStatus::open_failed;
    }
    InputFile in = open_image(file);
    if (in.status != InputStatus::opened) return in.status;
    text = StdioFile(::fdopen(in.fd.get(), "r"));
    if (!text.valid()) return InputStatus::open_failed;
    in.fd.release();  // the stream owns it now
    return InputStatus::opened;
}

}  // namespace

EnvInput load_env_input(const char* device_path, const char* file, const char* title, MtdAccess access,
                        HeapBuffer& buffer, MtdDevice& dev) {
    const bool from_stdin = std::strcmp(file, "-") == 0;
    StdioFile text;
    const InputStatus opened = open_text(file, text);
    if (opened == InputStatus::open_failed) report("open env file failed");
    if (opened != InputStatus::opened) return EnvInput::refused;
    buffer = HeapBuffer(ENV_BUFFER_SIZE);
    if (!buffer.valid()) {
        report("malloc");
        return EnvInput::failed;
    }
    std::puts(title);
    buffer.fill(0xFF);
    size_t text_bytes = 0;
    const int imported = env_import(buffer.data(), text.get(), &text_bytes);
    if (imported == ENV_IMPORT_HAS_NUL) {
        std::printf("%s holds a NUL byte and is not an environment text; nothing written\n",
                    from_stdin ? "standard input" : file);
        return EnvInput::refused;
    }
    if (imported == ENV_IMPORT_READ_ERROR) {
        report("read env file failed");
        return EnvInput::refused;
    }
    if (!open_device(dev, device_path, access)) return EnvInput::refused;
    // The text as read, which is the file's size, and for standard input
    // what that file would be. The import decides what fits.
    const int32_t size = text_bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(text_bytes);
    if (imported == ENV_IMPORT_TOO_LARGE) {
        std::printf("Wrong file size: %d, part. size %d\n", size, static_cast<int>(dev.geometry().size));
        return EnvInput::refused;
    }
    if (access == MTD_WRITE) std::printf("write file size: %d\n", size);
    return EnvInput::ready;
}

// Every check on the text is made before the erase, so a text that can't be
// stored leaves the old environment in place.
CommandStatus run_write_env(const char* device_path, const char* file) {
    HeapBuffer buffer;
    MtdDevice dev(console_events());
    const EnvInput in = load_env_input(device_path, file, "Write Environment block", MTD_WRITE, buffer, dev);
    if (in != EnvInput::ready) return in == EnvInput::refused ? CommandStatus::refused : CommandStatus::incomplete;
    const Outcome written = write_env_partition(dev, buffer.data());
    return finish_command(written == Outcome::done && dev.query_failures() == 0, "Update success",
                          "operation failed");
}
