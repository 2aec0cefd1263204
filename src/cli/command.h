#pragma once

#include <cstdint>

enum CommandState : int {
    CMD_NONE = 6,
    CMD_ERASE = 7,
    CMD_WRITE_PLAIN = 8,
    CMD_WRITE_BOOT = 9,
    CMD_WRITE_ENV = 10,
    CMD_READ_PLAIN = 11,
    CMD_READ_BOOT = 12,
    CMD_READ_ENV = 13,
    CMD_DUMP = 14,
    CMD_RESTORE_ALL = 15,  // restore
    CMD_RESTORE = 16,      // restore mtdx <file>
    CMD_VERIFY_ALL = 17,   // verify
    CMD_VERIFY_PLAIN = 18,
    CMD_VERIFY_BOOT = 19,
    CMD_VERIFY_ENV = 20,
    CMD_INFO_ALL = 21,     // info
    CMD_INFO = 22,         // info mtdx
    CMD_REFRESH_BOOT = 23,
    CMD_REFRESH_ENV = 24,
    CMD_REFRESH_PLAIN = 25,  // refresh mtdx [<file>]
    CMD_METRICS_ALL = 26,    // metrics
    CMD_METRICS = 27,        // metrics mtdx
};

// "/dev/" and a partition word of at most 10 characters, with its NUL.
constexpr int kDevicePathSize = 16;
constexpr int kMaxPartitionWord = 10;

struct ParsedCommand {
    CommandState state = CMD_NONE;
    char device_path[kDevicePathSize] = "/dev/";
    const char* file = nullptr;    // input of a write, restore or refresh, output of a read
    int32_t size = 0;              // read of a plain partition only; 0 = whole
    const char* digest = nullptr;  // the SHA-256 a write's or restore's input must have, or null
};

// Turns the argument vector into a command. Prints the usage text (or the
// "filename is missing..." line, or nothing) for a command line it refuses and
// leaves the state at CMD_NONE then. The device path is filled for every
// accepted command but dump.
ParsedCommand parse_command(int argc, const char* const* argv);

// "mtd" followed by one or more decimal digits, at most 10 characters.
bool is_partition_word(const char* word);

// The partition word of a command line's device argument: the word itself,
// or what follows "/dev/" in a device path; null when it names no partition.
const char* partition_of(const char* arg);

// 64 hexadecimal digits, in either case.
bool is_sha256_text(const char* text);

// The size argument of a plain read: strtol with base 0, clamped to int32.
int32_t parse_size(const char* text);

void print_usage(const char* program);
