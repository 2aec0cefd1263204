#include "cli/command.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layout/layout.h"

namespace {

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// A write to anything but a partition is refused without the usage text, so
// an update engine's log shows the one line that says why.
void not_a_partition(const char* word) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s is not an MTD partition (mtdN or /dev/mtdN)\n", word);
}

void append_device(ParsedCommand& cmd, const char* word) {
    // is_partition_word bounds the word, so the path always fits.
    std::snprintf(cmd.device_path, sizeof cmd.device_path, "/dev/%s", word);
}

// The boot and the environment partition, each by its word alone (mtd00 is a
// plain partition), take their own commands; every other partition the plain
// one.
CommandState select(const char* arg, CommandState boot, CommandState env, CommandState plain) {
    const char* word = partition_of(arg);
    if (word == nullptr) return CMD_NONE;
    if (is(word, kBootPartition.word)) return boot;
    if (is(word, kEnvPartition.word)) return env;
    return plain;
}

}  // namespace

bool is_partition_word(const char* word) {
    size_t len = std::strlen(word);
    if (len < 4 || len > static_cast<size_t>(kMaxPartitionWord)) return false;
    if (std::strncmp(word, "mtd", 3) != 0) return false;
    for (size_t i = 3; i < len; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(word[i]))) return false;
    }
    return true;
}

const char* partition_of(const char* arg) {
    constexpr char kDev[] = "/dev/";
    const char* word = std::strncmp(arg, kDev, sizeof kDev - 1) == 0 ? arg + sizeof kDev - 1 : arg;
    return is_partition_word(word) ? word : nullptr;
}

bool is_sha256_text(const char* text) {
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        if (!std::isxdigit(static_cast<unsigned char>(text[n]))) return false;
    }
    return n == 64;
}

int32_t parse_size(const char* text) {
    long value = std::strtol(text, nullptr, 0);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void print_usage(const char* program) {
    std::printf(
        "Usage options:\n"
        "    %s dump\n"
        "    %s erase mtdx\n"
        "    %s write mtdx <file> [<sha256>]\n"
        "    %s read mtdx size <file>\n"
        "    %s restore\n"
        "    %s restore mtdx <file> [<sha256>]\n"
        "    %s verify\n"
        "    %s verify mtdx <file>\n"
        "    %s info [mtdx]\n"
        "    %s refresh mtdx [<file>]\n"
        "    %s metrics [mtdx]\n",
        program, program, program, program, program, program, program, program, program, program, program);
}

ParsedCommand parse_command(int argc, const char* const* argv) {
    ParsedCommand cmd;
    const char* program = (argc > 0 && argv[0]) ? argv[0] : "nandtool";
    bool usage = true;
    switch (argc) {
        case 2:
            if (is(argv[1], "dump")) {
                std::puts("DUMP");
                cmd.state = CMD_DUMP;
            } else if (is(argv[1], "restore")) {
                std::puts("RESTORE");
                cmd.state = CMD_RESTORE_ALL;
            } else if (is(argv[1], "verify")) {
                std::puts("VERIFY");
                cmd.state = CMD_VERIFY_ALL;
            } else if (is(argv[1], "info")) {
                cmd.state = CMD_INFO_ALL;
            } else if (is(argv[1], "metrics")) {
                cmd.state = CMD_METRICS_ALL;
            }
            break;
        case 3:
            if (is(argv[1], "erase")) {
                if (partition_of(argv[2])) cmd.state = CMD_ERASE;
            } else if (is(argv[1], "info")) {
                if (partition_of(argv[2])) cmd.state = CMD_INFO;
            } else if (is(argv[1], "metrics")) {
                if (partition_of(argv[2])) cmd.state = CMD_METRICS;
            } else if (is(argv[1], "refresh")) {
                cmd.state = select(argv[2], CMD_REFRESH_BOOT, CMD_REFRESH_ENV, CMD_REFRESH_PLAIN);
            } else if (is(argv[1], "write") || is(argv[1], "read") || is(argv[1], "restore") ||
                       is(argv[1], "verify")) {
                std::printf("filename is missing...");
            }
            break;
        case 4:
            if (is(argv[1], "write")) {
                cmd.state = select(argv[2], CMD_WRITE_BOOT, CMD_WRITE_ENV, CMD_WRITE_PLAIN);
                cmd.file = argv[3];
                usage = false;
                if (cmd.state == CMD_NONE) not_a_partition(argv[2]);
            } else if (is(argv[1], "restore") && partition_of(argv[2])) {
                cmd.state = CMD_RESTORE;
                cmd.file = argv[3];
            } else if (is(argv[1], "verify")) {
                cmd.state = select(argv[2], CMD_VERIFY_BOOT, CMD_VERIFY_ENV, CMD_VERIFY_PLAIN);
                cmd.file = argv[3];
            } else if (is(argv[1], "refresh") &&
                       select(argv[2], CMD_NONE, CMD_NONE, CMD_REFRESH_PLAIN) == CMD_REFRESH_PLAIN) {
                // The boot copies and the environment are their own source.
                cmd.state = CMD_REFRESH_PLAIN;
                cmd.file = argv[3];
            }
            break;
        case 5:
            if (is(argv[1], "read")) {
                cmd.state = select(argv[2], CMD_READ_BOOT, CMD_READ_ENV, CMD_READ_PLAIN);
                cmd.file = argv[4];
                if (cmd.state == CMD_READ_PLAIN) cmd.size = parse_size(argv[3]);
            } else if (is_sha256_text(argv[4]) && is(argv[1], "write")) {
                cmd.state = select(argv[2], CMD_WRITE_BOOT, CMD_WRITE_ENV, CMD_WRITE_PLAIN);
                cmd.file = argv[3];
                cmd.digest = argv[4];
                usage = false;  // as for the write without a digest
                if (cmd.state == CMD_NONE) not_a_partition(argv[2]);
            } else if (is_sha256_text(argv[4]) && is(argv[1], "restore") && partition_of(argv[2])) {
                cmd.state = CMD_RESTORE;
                cmd.file = argv[3];
                cmd.digest = argv[4];
            }
            break;
        default:
            break;
    }
    if (cmd.state == CMD_NONE) {
        if (usage) print_usage(program);
        return cmd;
    }
    if (cmd.state != CMD_DUMP && cmd.state != CMD_RESTORE_ALL && cmd.state != CMD_VERIFY_ALL &&
        cmd.state != CMD_INFO_ALL && cmd.state != CMD_METRICS_ALL) {
        append_device(cmd, partition_of(argv[2]));
    }
    return cmd;
}
