#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/digest.h"
#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/report.h"
#include "common/result.h"
#include "common/stdio_file.h"
#include "console/console.h"
#include "env/commands.h"
#include "env/env_block.h"
#include "env/env_config.h"
#include "env/env_flash.h"
#include "env/env_lock.h"

namespace {

// The text's descriptor under a stream that hashes every byte the import
// reads, so a digest given for the text holds for exactly what was imported.
struct HashedText {
    int fd;
    Sha256 hash;
};

ssize_t read_hashed(void* cookie, char* buf, size_t size) {
    auto* t = static_cast<HashedText*>(cookie);
    ssize_t got;
    do {
        got = ::read(t->fd, buf, size);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        sha256_update(t->hash, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(got));
    return got;
}

int close_hashed(void* cookie) {
    auto* t = static_cast<HashedText*>(cookie);
    return t->fd >= 0 ? ::close(t->fd) : 0;
}

// "-" names standard input (a duplicate, so it is closed like a file's); a
// named text must be a regular file, since a FIFO would hold the tool at its
// open (standard input is the way to pipe a text in).
InputStatus open_text(const char* file, HashedText& cookie, StdioFile& text) {
    UniqueFd fd;
    if (std::strcmp(file, "-") == 0) {
        fd.reset(::dup(STDIN_FILENO));
        if (!fd.valid()) return InputStatus::open_failed;
    } else {
        InputFile in = open_image(file);
        if (in.status != InputStatus::opened) return in.status;
        fd = static_cast<UniqueFd&&>(in.fd);
    }
    cookie.fd = fd.get();
    sha256_init(cookie.hash);
    const cookie_io_functions_t io{read_hashed, nullptr, nullptr, close_hashed};
    text = StdioFile(::fopencookie(&cookie, "r", io));
    if (!text.valid()) return InputStatus::open_failed;
    fd.release();  // the stream closes it now
    return InputStatus::opened;
}

}  // namespace

EnvInput load_env_input(const char* device_path, const char* file, const uint8_t* digest,
                        const char* title, MtdAccess access, HeapBuffer& buffer, MtdDevice& dev,
                        UniqueFd& env_lock) {
    const bool from_stdin = std::strcmp(file, "-") == 0;
    HashedText cookie{-1, {}};
    StdioFile text;
    const InputStatus opened = open_text(file, cookie, text);
    const char* named = from_stdin ? "standard input" : file;
    if (opened == InputStatus::open_failed) report_open_failure(named);
    if (opened != InputStatus::opened) return EnvInput::refused;
    buffer = HeapBuffer(ENV_BUFFER_SIZE);
    if (!buffer.valid()) {
        report("malloc");
        return EnvInput::failed;
    }
    std::puts(title);
    buffer.fill(0xFF);
    size_t text_bytes = 0;
    const EnvImported imported = env_import(buffer.data(), text.get(), &text_bytes);
    if (imported.status == EnvImport::has_nul) {
        std::printf("%s holds a NUL byte and is not an environment text; nothing written\n",
                    from_stdin ? "standard input" : file);
        return EnvInput::refused;
    }
    if (imported.status == EnvImport::read_error) {
        report_read_failure(named, ReadExact::failed);
        return EnvInput::refused;
    }
    uint8_t got[SHA256_DIGEST_SIZE];
    sha256_final(cookie.hash, got);
    if (digest && std::memcmp(got, digest, sizeof got) != 0) {
        std::printf("%s does not match its SHA-256\n", file);
        return EnvInput::refused;
    }
    if (!env_layout_agrees()) return EnvInput::refused;
    CommandStatus stopped = CommandStatus::refused;
    if (hold_env_lock(env_lock, stopped) == Outcome::failed) {
        return stopped == CommandStatus::refused ? EnvInput::refused : EnvInput::failed;
    }
    if (!open_device(dev, device_path, access)) return EnvInput::refused;
    // The text as read, which is the file's size, and for standard input
    // what that file would be. The import decides what fits.
    const int32_t size = text_bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(text_bytes);
    if (imported.status == EnvImport::too_large) {
        std::printf("Wrong file size: %d, part. size %d\n", size,
                    static_cast<int>(dev.geometry().size));
        return EnvInput::refused;
    }
    if (access == MTD_WRITE) std::printf("write file size: %d\n", size);
    return EnvInput::ready;
}

// Every check on the text is made before the erase, so a text that can't be
// stored leaves the old environment in place.
CommandStatus run_write_env(const char* device_path, const char* file, const uint8_t* digest) {
    HeapBuffer buffer;
    Console console;
    MtdDevice dev(console);
    UniqueFd env_lock;
    const EnvInput in = load_env_input(device_path, file, digest, "Write Environment block",
                                       MTD_WRITE, buffer, dev, env_lock);
    if (in != EnvInput::ready)
        return in == EnvInput::refused ? CommandStatus::refused : CommandStatus::incomplete;
    const Outcome written = write_env_partition(dev, console.line(), buffer.data());
    return finish_command(dev, written == Outcome::done, "Update success", "operation failed");
}
