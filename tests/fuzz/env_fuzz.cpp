// Fuzz target for the environment's text form: any input is imported as a
// text file, and separately taken as a raw block and exported.
//
// Checks, besides what the sanitizers see:
//  - the import touches nothing outside the data area and the CRC word (the
//    rest of the buffer is poisoned under ASan and compared after the call);
//  - it gives the strings of a second statement of mkenvimage's rules (line by
//    line here, where the import goes byte by byte), or refuses the text for
//    a NUL byte or for not fitting, exactly when that statement says so, and
//    reports how much of the text it read;
//  - round trip: the export of every block it builds warns of nothing, and
//    imports back to the same 2048 bytes;
//  - the export of an arbitrary block reads no further than two bytes past
//    the block, writes exactly the strings it met before the end in the text
//    form, warns once for each string that the text can't give back, and
//    its text imports back to the same list exactly when there is none.

#include <sys/mman.h>
#include <unistd.h>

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

// mkenvimage's rules once more, line by line: a line that begins with '#' is
// a comment and an empty line is nothing, whatever comes before them; any
// other line adds to the string, and ends it unless its last byte is a
// backslash before the newline, which becomes that newline; the text's last
// line needs no newline.
std::vector<std::string> strings_of(const uint8_t* data, size_t size) {
    std::vector<std::string> strings;
    std::string current;
    size_t begin = 0;
    while (begin < size) {
        const void* nl = std::memchr(data + begin, '\n', size - begin);
        const size_t end = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) : size;
        const std::string line(reinterpret_cast<const char*>(data + begin), end - begin);
        begin = end + 1;
        if (line.empty() || line[0] == '#') continue;
        current += line;
        if (nl && line.back() == '\\') {
            current.back() = '\n';
            continue;
        }
        strings.push_back(current);
        current.clear();
    }
    if (!current.empty()) strings.push_back(current);
    return strings;
}

size_t list_size(const std::vector<std::string>& strings) {
    size_t n = 1;  // the terminator
    for (const std::string& s : strings) n += s.size() + 1;
    return n;
}

// Whether the import can't give back string `s` from the text form;
// `last`: no string follows it.
bool unwritable(const std::string& s, bool last) {
    if (s[0] == '#' || s.find("\n#") != std::string::npos) return true;
    return !last && (s.back() == '\\' || s.back() == '\n');
}

// The line of string `s` in the text form.
std::string line_of(const std::string& s, bool last) {
    std::string line;
    for (char c : s) line += c == '\n' ? std::string("\\\n") : std::string(1, c);
    if (!(last && (s.back() == '\\' || s.back() == '\n'))) line += '\n';
    return line;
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

// The export's text, captured from a memory stream, and the warnings it gave
// on standard error.
struct Text {
    EnvExport result;
    std::string text;
    int warnings;
};

// Standard error of one export, caught in a memory file.
std::string stderr_of_export(const uint8_t* buffer, FILE* out, EnvExport* result) {
    static const int sink = memfd_create("env_fuzz_stderr", 0);
    if (sink < 0) fail("memfd_create");
    if (ftruncate(sink, 0) != 0 || lseek(sink, 0, SEEK_SET) != 0) fail("memfd reset");
    std::fflush(stderr);
    const int saved = dup(2);
    if (saved < 0 || dup2(sink, 2) < 0) fail("dup2");
    *result = env_export(buffer, out);
    std::fflush(stderr);
    if (dup2(saved, 2) < 0) fail("dup2");
    close(saved);
    const off_t size = lseek(sink, 0, SEEK_CUR);
    std::string err(static_cast<size_t>(size), '\0');
    if (size > 0 && pread(sink, err.data(), err.size(), 0) != size) fail("pread");
    return err;
}

Text export_block(const uint8_t* buffer) {
    char* out = nullptr;
    size_t out_size = 0;
    FILE* f = open_memstream(&out, &out_size);
    EnvExport result = EnvExport::not_terminated;
    const std::string err = stderr_of_export(buffer, f, &result);
    std::fclose(f);
    Text t{result, std::string(out, out_size), 0};
    std::free(out);
    // One line each: a name can hold the words, never a newline.
    for (size_t at = 0; (at = err.find("warning: variable \"", at)) != std::string::npos; ++at)
        if (at == 0 || err[at - 1] == '\n') ++t.warnings;
    return t;
}

struct Import {
    EnvImported result;
    size_t text_bytes;
};

Import import_into(uint8_t* buffer, const uint8_t* data, size_t size) {
    FILE* in = open_input(data, size);
    Import got{{}, 0};
    got.result = env_import(buffer, in, &got.text_bytes);
    std::fclose(in);
    return got;
}

void fuzz_import(const uint8_t* data, size_t size) {
    uint8_t* buffer = fresh_buffer(ENV_BLOCK_SIZE);
    const Import got = import_into(buffer, data, size);

    const void* nul = size > 0 ? std::memchr(data, 0, size) : nullptr;
    const std::vector<std::string> strings = strings_of(data, size);
    if (nul) {
        if (got.result.status != EnvImport::has_nul)
            fail("a text with a NUL byte was not refused for it");
        if (got.text_bytes != static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) + 1)
            fail("the import read on past a NUL byte");
    } else if (list_size(strings) > ENV_DATA_SIZE) {
        if (got.result.status != EnvImport::too_large)
            fail("a text that does not fit was not refused");
        if (got.text_bytes != size) fail("a text that does not fit was not read to its end");
    } else {
        if (got.result.status != EnvImport::imported) fail("a text that fits was refused");
        if (got.text_bytes != size) fail("the text was not read to its end");
        if (got.result.used + 1 != list_size(strings)) fail("wrong used size");
        if (check_env(buffer) != EnvCrc::valid) fail("the stored CRC does not match");
        std::string list;
        for (const std::string& s : strings) list += s + '\0';
        list += '\0';
        if (std::memcmp(buffer + ENV_CRC_SIZE, list.data(), list.size()) != 0)
            fail("the import stored other strings than mkenvimage's rules give");
        for (size_t i = ENV_CRC_SIZE + list.size(); i < ENV_BLOCK_SIZE; ++i)
            if (buffer[i] != 0xFF) fail("the import stored behind the terminator");

        // Round trip: the text the export writes makes the same block again.
        const std::vector<uint8_t> block(buffer, buffer + ENV_BLOCK_SIZE);
        Text back = export_block(buffer);
        if (back.result != EnvExport::complete) fail("the export of an import is not complete");
        if (back.warnings != 0) fail("the export of an import warned");
        release_buffer(buffer);
        buffer = fresh_buffer(ENV_BLOCK_SIZE);
        const auto* text = reinterpret_cast<const uint8_t*>(back.text.data());
        const Import again = import_into(buffer, text, back.text.size());
        if (again.result.status != EnvImport::imported || again.result.used != got.result.used)
            fail("the export of an import imports to another size");
        if (std::memcmp(buffer, block.data(), ENV_BLOCK_SIZE) != 0)
            fail("the export of an import imports to another block");
    }
    release_buffer(buffer);
    // Without ASan (the replay in a plain build) a stray store still shows.
    if (std::memcmp(buffer + ENV_BLOCK_SIZE, erased(), ENV_BUFFER_SIZE - ENV_BLOCK_SIZE) != 0)
        fail("the import stored past the block");
    if (got.result.status != EnvImport::imported &&
        std::memcmp(buffer, erased(), ENV_CRC_SIZE) != 0)
        fail("a refused import stored a CRC");
}

void fuzz_export(const uint8_t* data, size_t size) {
    const size_t readable = ENV_BLOCK_SIZE + kExportSlack;
    uint8_t* buffer = fresh_buffer(readable);
    if (size > 0) std::memcpy(buffer, data, size < readable ? size : readable);
    Text got = export_block(buffer);

    // What the export should have written: each string that closes (at a
    // NUL up to offset 2048) before a non-NUL byte reaches the block's end,
    // in the text form, with a warning for each that the form can't give
    // back.
    std::string want;
    std::vector<std::string> strings;
    int warnings = 0;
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
        const std::string s(reinterpret_cast<const char*>(buffer + p), q - p);
        const bool last = buffer[q + 1] == 0;
        if (unwritable(s, last)) ++warnings;
        want += line_of(s, last);
        strings.push_back(s);
        p = q + 1;
    }
    if (got.result != (complete ? EnvExport::complete : EnvExport::not_terminated))
        fail("export result");
    if (got.text != want) fail("export text");
    if (got.warnings != warnings) fail("export warnings");
    const size_t used = p - ENV_CRC_SIZE;
    const std::vector<uint8_t> list(buffer + ENV_CRC_SIZE, buffer + p + 1);
    release_buffer(buffer);

    // The text imports back to the same list exactly when nothing was
    // warned of, where the list leaves the import room for its terminator.
    if (!complete || used >= ENV_DATA_SIZE) return;
    buffer = fresh_buffer(ENV_BLOCK_SIZE);
    const auto* text = reinterpret_cast<const uint8_t*>(got.text.data());
    const Import back = import_into(buffer, text, got.text.size());
    const bool same = back.result.status == EnvImport::imported && back.result.used == used &&
                      std::memcmp(buffer + ENV_CRC_SIZE, list.data(), list.size()) == 0;
    release_buffer(buffer);
    if (same != (warnings == 0)) fail(warnings ? "a string warned of came back" : "round trip");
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
