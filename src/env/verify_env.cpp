#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/heap_buffer.h"
#include "common/report.h"
#include "console/console.h"
#include "env/commands.h"
#include "env/env_block.h"
#include "env/env_flash.h"

namespace {

// One "name=value" string of a block; the name runs up to the first '=' (the
// whole string when there is none).
struct EnvString {
    const uint8_t* s;
    size_t len;
    size_t name_len;
};

// Every string fits the data area with its NUL, so no block holds more.
constexpr size_t kMaxStrings = ENV_DATA_SIZE / 2;

struct EnvList {
    EnvString strings[kMaxStrings];
    size_t count;  // set by split_env
};

// The strings of the block at the start of `buffer`, as U-Boot reads them
// (a NUL just past the block still closes a string, as env_export takes it).
enum class [[nodiscard]] EnvSplit{terminated, runs_past_the_block};
EnvSplit split_env(const uint8_t* buffer, EnvList& out) {
    const uint8_t* const end = buffer + ENV_BLOCK_SIZE;
    const uint8_t* p = buffer + ENV_CRC_SIZE;
    out.count = 0;
    while (*p != '\0') {
        const uint8_t* q = p;
        for (; *q != '\0'; ++q) {
            if (q >= end) return EnvSplit::runs_past_the_block;
        }
        const size_t len = static_cast<size_t>(q - p);
        const void* eq = std::memchr(p, '=', len);
        const size_t name_len = eq ? static_cast<size_t>(static_cast<const uint8_t*>(eq) - p) : len;
        if (out.count < kMaxStrings) out.strings[out.count++] = {p, len, name_len};
        p = q + 1;
    }
    return EnvSplit::terminated;
}

// The text's and the flash's: a thousand strings each at most, 48 KiB in
// all, on the heap rather than the stack.
struct EnvLists {
    EnvList want;
    EnvList have;
};
// Built in a HeapBuffer (malloc): operator new, even its nothrow form, would
// bring the C++ runtime's exception support into the binary. Nothing to
// destroy, so the buffer's release is the lists' end.
static_assert(std::is_trivially_destructible_v<EnvLists>);

const EnvString* find(const EnvList& list, const EnvString& like) {
    for (size_t i = 0; i < list.count; ++i) {
        const EnvString& e = list.strings[i];
        if (e.name_len == like.name_len && std::memcmp(e.s, like.s, e.name_len) == 0) return &e;
    }
    return nullptr;
}

void say(const EnvString& v, const char* what) {
    std::printf("variable %.*s %s\n", static_cast<int>(v.name_len),
                reinterpret_cast<const char*>(v.s), what);
}

}  // namespace

Verdict verify_env_partition(MtdDevice& dev, ProgressLine& line, const uint8_t* buffer) {
    BlockRead seen;
    HeapBuffer flash = read_env_region(dev, line, nullptr, &seen);
    if (!flash.valid()) return Verdict::differs;
    // A page that couldn't be read, or failed its ECC, is not what the write
    // put there, however its bytes compare (its own line has named it).
    const bool read_clean = seen.clean();
    if (check_env(flash.data()) == EnvCrc::invalid) {
        std::puts("Error in ENV");
        return Verdict::differs;
    }
    HeapBuffer storage(sizeof(EnvLists));
    if (!storage.valid()) {
        report("malloc");
        return Verdict::differs;
    }
    EnvLists* const lists = ::new (static_cast<void*>(storage.data())) EnvLists;
    EnvList& want = lists->want;
    EnvList& have = lists->have;
    static_cast<void>(split_env(buffer, want));  // the import always closes its list
    if (split_env(flash.data(), have) == EnvSplit::runs_past_the_block) {
        std::fflush(stdout);
        std::fputs("## Error: environment not terminated\n", stderr);
        return Verdict::differs;
    }
    bool same = true;
    for (size_t i = 0; i < want.count; ++i) {
        const EnvString& w = want.strings[i];
        const EnvString* h = find(have, w);
        if (!h) {
            say(w, "is missing");
            same = false;
        } else if (h->len != w.len || std::memcmp(h->s, w.s, w.len) != 0) {
            say(w, "differs");
            same = false;
        }
    }
    for (size_t i = 0; i < have.count; ++i) {
        if (!find(want, have.strings[i])) {
            say(have.strings[i], "is not in the file");
            same = false;
        }
    }
    return same && read_clean ? Verdict::holds : Verdict::differs;
}

// Read-only: the device's lock is shared, libubootenv's taken exclusively as
// libubootenv's own readers take it.
CommandStatus run_verify_env(const char* device_path, const char* file) {
    HeapBuffer buffer;
    Console console;
    MtdDevice dev(console);
    UniqueFd env_lock;
    const EnvInput in = load_env_input(device_path, file, nullptr, "Verify Environment block",
                                       MTD_READ, buffer, dev, env_lock);
    if (in != EnvInput::ready)
        return in == EnvInput::refused ? CommandStatus::refused : CommandStatus::incomplete;
    const bool same = verify_env_partition(dev, console.line(), buffer.data()) == Verdict::holds;
    return finish_command(dev, same, "Verify success", "Verify failed");
}
