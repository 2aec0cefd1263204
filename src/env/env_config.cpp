#include "env/env_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/heap_buffer.h"
#include "common/report.h"
#include "common/unique_fd.h"
#include "env/env_block.h"

namespace {

// One line of the configuration, read as libubootenv reads it (sscanf with
// "%s %lli %lx ..."): the device, the offset in C notation, then the sizes in
// hexadecimal with or without "0x". A line is a copy of the environment when
// it gives at least the device, the offset and the size.
struct ConfigLine {
    bool copy = false;
    bool names_env = false;  // the environment partition, by its word or its device path
    long long offset = 0;
    unsigned long long env_size = 0;
};

// The `len` characters at `name` are `word` whole.
bool names(const char* name, size_t len, const char* word) {
    return len == std::strlen(word) && std::strncmp(name, word, len) == 0;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A number from `p` as strtoll/strtoull take it, after blanks; false when no
// digit is there. `p` moves past it.
bool scan_offset(const char*& p, long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(p, &end, 0);
    if (end == p) return false;
    p = end;
    return true;
}

bool scan_hex(const char*& p, unsigned long long& value) {
    const char* q = p;
    while (is_blank(*q)) ++q;
    if (*q == '-' || *q == '+') return false;  // no size is negative
    char* end = nullptr;
    value = std::strtoull(q, &end, 16);
    if (end == q) return false;
    p = end;
    return true;
}

ConfigLine parse_line(const char* line) {
    ConfigLine out;
    const char* p = line;
    while (is_blank(*p)) ++p;
    if (*p == '#' || *p == '\0') return out;  // a comment, or nothing
    const char* name = p;
    while (*p != '\0' && !is_blank(*p)) ++p;
    const size_t len = static_cast<size_t>(p - name);
    out.names_env = names(name, len, kEnvPartition.word) || names(name, len, kEnvPartition.device);
    out.copy = scan_offset(p, out.offset) && scan_hex(p, out.env_size);
    return out;
}

}  // namespace

EnvLayout judge_env_config(const char* text, unsigned long size) {
    int copies = 0;
    bool env = false, ours = false;
    char line[512];
    unsigned long at = 0;
    while (at < size) {
        // Lines longer than the buffer keep their beginning, which holds the
        // fields; the rest is passed over.
        size_t n = 0;
        while (at < size && text[at] != '\n') {
            if (n + 1 < sizeof line) line[n++] = text[at] == '\0' ? ' ' : text[at];
            ++at;
        }
        ++at;
        line[n] = '\0';
        const ConfigLine c = parse_line(line);
        if (!c.copy) continue;
        ++copies;
        if (!c.names_env) continue;
        env = true;
        ours = c.offset == ENV_BLOCK_OFFSET && c.env_size == ENV_BLOCK_SIZE;
    }
    if (!env) return EnvLayout::agrees;
    return copies == 1 && ours ? EnvLayout::agrees : EnvLayout::differs;
}

bool env_layout_agrees() {
    // A FIFO there must not hold the command; a device is not a configuration.
    UniqueFd fd(::open(ENV_CONFIG_PATH, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        if (errno != ENOENT && errno != ENOTDIR) report(ENV_CONFIG_PATH);
        return true;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        report(ENV_CONFIG_PATH);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        report(ENV_CONFIG_PATH);
        return true;
    }
    // Read whole, however it changes meanwhile: up to a bound no real
    // configuration comes near.
    constexpr size_t kMaxConfig = 1u << 20;
    HeapBuffer text(kMaxConfig);
    if (!text.valid()) {
        report("malloc");
        return true;
    }
    size_t have = 0;
    while (have < kMaxConfig) {
        const ssize_t got = ::read(fd.get(), text.data() + have, kMaxConfig - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            report(ENV_CONFIG_PATH);
            return true;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    if (judge_env_config(reinterpret_cast<const char*>(text.data()), have) == EnvLayout::agrees)
        return true;
    std::printf("%s describes another environment layout for %s\n", ENV_CONFIG_PATH,
                kEnvPartition.word);
    return false;
}
