#pragma once

#include <cstdint>

#include "common/command_status.h"
#include "common/output_file.h"
#include "common/sha256.h"

// Every command the tool runs; `none` for a command line it refused.
enum class Command {
    none,
    dump,
    erase,
    write_boot,
    write_env,
    write_plain,
    read_boot,
    read_env,
    read_plain,
    restore_all,  // restore
    restore,      // restore mtdx <file>
    verify_all,   // verify
    verify_boot,
    verify_env,
    verify_plain,
    info_all,  // info
    info,      // info mtdx
    refresh_boot,
    refresh_env,
    refresh_plain,  // refresh mtdx [<file>]
    metrics_all,    // metrics
    metrics,        // metrics mtdx
};

// "/dev/" and a partition word of at most 10 characters, with its NUL.
constexpr int kDevicePathSize = 16;
constexpr int kMaxPartitionWord = 10;

struct ParsedCommand {
    Command command = Command::none;
    char device_path[kDevicePathSize] = "/dev/";
    const char* file = nullptr;  // input of a write, restore or refresh, output of a read
    int32_t size = 0;            // read of a plain partition only; 0 = whole
    bool has_digest = false;     // a write or restore named the SHA-256 its input must have
    uint8_t digest_bytes[SHA256_DIGEST_SIZE] = {};

    // The SHA-256 the input must have, or null.
    const uint8_t* digest() const { return has_digest ? digest_bytes : nullptr; }
};

// The partitions a command's device argument may name.
enum class Device {
    none,   // the command takes no device: it works over the whole layout
    any,    // any partition word
    boot,   // the boot partition's word (mtd0 in the layout): the boot copies
    env,    // the environment partition's word (mtd3)
    plain,  // every other partition word
};

// What follows the device argument.
enum class Operands {
    none,              // nothing
    file,              // <file>
    file_digest,       // <file> [<sha256>]
    size_file,         // size <file>
    unused_size_file,  // size <file>, the size not used: the partition is read whole
    optional_file,     // [<file>]
};

// How the command line around the job treats a command. A job and a read
// with a device begin with "MTD device <path>"; a report doesn't.
enum class Kind {
    job,     // works on the flash
    read,    // a job that writes its partition into the output file
    report,  // the health report: facts on standard output, console lines on stderr
};

// One row of the command table. The rows of a word are tried in order; the
// usage text is their usage lines in table order, each once.
struct CommandRow {
    Command command;
    const char* word;
    Device device;
    Operands operands;
    Kind kind;
    // A device argument that names no partition is refused with its own line
    // ("<arg> is not an MTD partition (mtdN or /dev/mtdN)"), not the usage text.
    bool own_refusal;
    const char* banner;  // printed once the command line is taken, or null
    const char* usage;   // after "    <program> "
    // Runs it; `standard` is where "-" writes.
    CommandStatus (*run)(const ParsedCommand&, StandardOutput& standard);
};

// The row of `command` (none has none: null).
const CommandRow* command_row(Command command);

// True when the command names one partition, whose path the parse filled.
bool needs_device(Command command);

// Turns the argument vector into a command. Prints the usage text (or the
// "filename is missing..." line, or a write's "not an MTD partition" line)
// for a command line it refuses and leaves the command at none then.
ParsedCommand parse_command(int argc, const char* const* argv);

// Runs the command the parse produced; the data a read or a health report
// writes to standard output goes to `standard`.
CommandStatus dispatch(const ParsedCommand& cmd, StandardOutput& standard);

// "mtd" followed by one or more decimal digits, at most 10 characters.
bool is_partition_word(const char* word);

// The partition word of a command line's device argument: the word itself,
// or what follows "/dev/" in a device path; null when it names no partition.
const char* partition_of(const char* arg);

// The size argument of a plain read: strtol with base 0, clamped to int32.
int32_t parse_size(const char* text);

void print_usage(const char* program);
