// Fuzz target for the environment's text form: any input is imported as a
// text file, and separately taken as a raw block and exported.
//
// Checks, besides what the sanitizers see:
//  - the import touches nothing outside the data area and the CRC word (the
//    rest of the buffer is poisoned under ASan and compared after the call);
//  - a text it accepts gives back, on export, its non-empty lines in order;
//  - a text it refuses really holds a NUL byte or really does not fit;
//  - the export of an arbitrary block reads no further than two bytes past
//    the block, and writes exactly the strings it met before the end.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env/env_block.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENV_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ENV_FUZZ_ASAN 1
#endif

#ifdef ENV_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Bytes behind the block that the export is allowed to read.
constexpr size_t kExportSlack = 2;

// One environment buffer for every run: a fresh 512 KiB allocation per run
// would cost more than the code under test.
uint8_t* env_buffer() {
    static uint8_t* const buffer = new uint8_t[ENV_BUFFER_SIZE];
    return buffer;
}

const uint8_t* erased() {
    static const uint8_t* const ff = [] {
        auto* p = new uint8_t[ENV_BUFFER_SIZE];
        std::memset(p, 0xFF, ENV_BUFFER_SIZE);
        return p;
    }();
    return ff;
}

// A 0xFF-filled buffer of which only the first `open` bytes may be touched.
uint8_t* fresh_buffer(size_t open) {
    uint8_t* buffer = env_buffer();
    UNPOISON(buffer, ENV_BUFFER_SIZE);
    std::memset(buffer, 0xFF, ENV_BUFFER_SIZE);
    POISON(buffer + open, ENV_BUFFER_SIZE - open);
    return buffer;
}

void release_buffer(uint8_t* buffer) {
    UNPOISON(buffer, ENV_BUFFER_SIZE);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "env_fuzz: %s\n", what);
    std::abort();
}

std::vector<std::string> lines_of(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != '\n') {
            line += static_cast<char>(data[i]);
        } else if (!line.empty()) {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

size_t list_size(const std::vector<std::string>& lines) {
    size_t n = 1;  // the terminator
    for (const std::string& l : lines) n += l.size() + 1;
    return n;
}

FILE* open_input(const uint8_t* data, size_t size) {
    // fmemopen refuses a size of 0: give it one byte and start at its end.
    static char empty = 'x';
    if (size == 0) {
        FILE* f = fmemopen(&empty, 1, "r");
        std::fseek(f, 0, SEEK_END);
        return f;
    }
    return fmemopen(const_cast<uint8_t*>(data), size, "r");
}

// The export's text, captured from a memory stream.
struct Text {
    int result;
    std::string text;
};

Text export_block(const uint8_t* buffer) {
    char* out = nullptr;
    size_t out_size = 0;
    FILE* f = open_memstream(&out, &out_size);
    int result = save_env_file(buffer, f);
    std::fclose(f);
    Text t{result, std::string(out, out_size)};
    std::free(out);
    return t;
}

void fuzz_import(const uint8_t* data, size_t size) {
    uint8_t* buffer = fresh_buffer(ENV_BLOCK_SIZE);
    FILE* in = open_input(data, size);
    const int result = saveenv(buffer, in);
    std::fclose(in);

    const std::vector<std::string> lines = lines_of(data, size);
    const bool has_nul = size > 0 && std::memchr(data, 0, size) != nullptr;
    if (result >= 0) {
        if (has_nul) fail("a text with a NUL byte was accepted");
        if (list_size(lines) > ENV_DATA_SIZE) fail("a text that does not fit was accepted");
        if (static_cast<size_t>(result) + 1 != list_size(lines)) fail("wrong used size");
        if (check_env(buffer) != 1) fail("the stored CRC does not match");
        std::string want;
        for (const std::string& l : lines) want += l + "\n";
        Text back = export_block(buffer);
        if (back.result != 1) fail("the export of an import is not complete");
        if (back.text != want) fail("the export of an import changed its lines");
    } else if (result == ENV_IMPORT_HAS_NUL) {
        if (!has_nul) fail("refused for a NUL byte it does not have");
    } else if (result == ENV_IMPORT_TOO_LARGE) {
        if (!has_nul && list_size(lines) <= ENV_DATA_SIZE) fail("refused a text that fits");
    } else {
        fail("unexpected import result");
    }
    release_buffer(buffer);
    // Without ASan (the replay in a plain build) a stray store still shows.
    if (std::memcmp(buffer + ENV_BLOCK_SIZE, erased(), ENV_BUFFER_SIZE - ENV_BLOCK_SIZE) != 0)
        fail("the import stored past the block");
    if (result < 0 && std::memcmp(buffer, erased(), ENV_CRC_SIZE) != 0)
        fail("a refused import stored a CRC");
}

void fuzz_export(const uint8_t* data, size_t size) {
    const size_t readable = ENV_BLOCK_SIZE + kExportSlack;
    uint8_t* buffer = fresh_buffer(readable);
    if (size > 0) std::memcpy(buffer, data, size < readable ? size : readable);
    Text got = export_block(buffer);

    // What the export should have written: each string that closes (at a
    // NUL up to offset 2048) before a non-NUL byte reaches the block's end.
    std::string want;
    bool complete = false;
    size_t p = ENV_CRC_SIZE;
    while (p < readable) {
        if (buffer[p] == 0) {
            complete = true;
            break;
        }
        size_t q = p;
        while (q < ENV_BLOCK_SIZE && buffer[q] != 0) ++q;
        if (q >= ENV_BLOCK_SIZE && buffer[q] != 0) break;
        want.append(reinterpret_cast<const char*>(buffer + p), q - p);
        want += '\n';
        p = q + 1;
    }
    if (got.result != (complete ? 1 : 0)) fail("export result");
    if (got.text != want) fail("export text");
    release_buffer(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The export's summary line goes to stdout on every run; drop it.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_import(data, size);
    fuzz_export(data, size);
    return 0;
}
