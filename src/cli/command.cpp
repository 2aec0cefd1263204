/*
 * Turns an argument vector into one row of the command table and runs it. parse_command tries the
 * rows in table order, and the first whose word, argument count, digest and device all fit fills a
 * ParsedCommand; dispatch later finds that row again by its Command value and calls its run
 * function. The usage text comes from the same rows, so syntax, handler and help change together.
 * A refused command line leaves the command at none, which has no row. The file pointer in a
 * ParsedCommand points into argv, so argv must outlive it.
 */
#include "cli/command.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/commands.h"
#include "boot/commands.h"
#include "common/digest.h"
#include "env/commands.h"
#include "erase/commands.h"
#include "health/commands.h"
#include "layout/layout.h"
#include "plain/commands.h"

namespace {

using P = const ParsedCommand&;
using S = StandardOutput&;

// The words and their usage lines are what scripts and engineers have typed
// from the tool's first version on. The rows of one word are tried in order.
// clang-format off
constexpr CommandRow kCommands[] = {
    // command               word       device          operands                    kind         own    banner     usage
    {Command::dump,          "dump",    Device::none,  Operands::none,             Kind::job,    false, "DUMP",    "dump",
     [](P, S) { return run_dump(); }},
    {Command::erase,         "erase",   Device::any,   Operands::none,             Kind::job,    false, nullptr,   "erase mtdx",
     [](P c, S) { return run_erase(c.device_path); }},
    {Command::write_boot,    "write",   Device::boot,  Operands::file_digest,      Kind::job,    true,  nullptr,   "write mtdx <file> [<sha256>]",
     [](P c, S) { return run_write_boot(c.device_path, c.file, c.digest()); }},
    {Command::write_env,     "write",   Device::env,   Operands::file_digest,      Kind::job,    true,  nullptr,   "write mtdx <file> [<sha256>]",
     [](P c, S) { return run_write_env(c.device_path, c.file, c.digest()); }},
    {Command::write_plain,   "write",   Device::plain, Operands::file_digest,      Kind::job,    true,  nullptr,   "write mtdx <file> [<sha256>]",
     [](P c, S) { return run_write_plain(c.device_path, c.file, c.digest()); }},
    {Command::read_boot,     "read",    Device::boot,  Operands::unused_size_file, Kind::read,   false, nullptr,   "read mtdx size <file>",
     [](P c, S s) { return run_read_boot(c.device_path, c.file, s); }},
    {Command::read_env,      "read",    Device::env,   Operands::unused_size_file, Kind::read,   false, nullptr,   "read mtdx size <file>",
     [](P c, S s) { return run_read_env(c.device_path, c.file, s); }},
    {Command::read_plain,    "read",    Device::plain, Operands::size_file,        Kind::read,   false, nullptr,   "read mtdx size <file>",
     [](P c, S s) { return run_read_plain(c.device_path, c.size, c.file, s); }},
    {Command::restore_all,   "restore", Device::none,  Operands::none,             Kind::job,    false, "RESTORE", "restore",
     [](P, S) { return run_restore_all(); }},
    {Command::restore,       "restore", Device::any,   Operands::file_digest,      Kind::job,    false, nullptr,   "restore mtdx <file> [<sha256>]",
     [](P c, S) { return run_restore(c.device_path, c.file, c.digest()); }},
    {Command::verify_all,    "verify",  Device::none,  Operands::none,             Kind::job,    false, "VERIFY",  "verify",
     [](P, S) { return run_verify_all(); }},
    {Command::verify_boot,   "verify",  Device::boot,  Operands::file,             Kind::job,    false, nullptr,   "verify mtdx <file>",
     [](P c, S) { return run_verify_boot(c.device_path, c.file); }},
    {Command::verify_env,    "verify",  Device::env,   Operands::file,             Kind::job,    false, nullptr,   "verify mtdx <file>",
     [](P c, S) { return run_verify_env(c.device_path, c.file); }},
    {Command::verify_plain,  "verify",  Device::plain, Operands::file,             Kind::job,    false, nullptr,   "verify mtdx <file>",
     [](P c, S) { return run_verify_plain(c.device_path, c.file); }},
    {Command::info_all,      "info",    Device::none,  Operands::none,             Kind::report, false, nullptr,   "info [mtdx]",
     [](P, S) { return run_info_all(); }},
    {Command::info,          "info",    Device::any,   Operands::none,             Kind::report, false, nullptr,   "info [mtdx]",
     [](P c, S) { return run_info(c.device_path); }},
    // The boot copies and the environment are their own source: no file.
    {Command::refresh_boot,  "refresh", Device::boot,  Operands::none,             Kind::job,    false, nullptr,   "refresh mtdx [<file>]",
     [](P c, S) { return run_refresh_boot(c.device_path); }},
    {Command::refresh_env,   "refresh", Device::env,   Operands::none,             Kind::job,    false, nullptr,   "refresh mtdx [<file>]",
     [](P c, S) { return run_refresh_env(c.device_path); }},
    {Command::refresh_plain, "refresh", Device::plain, Operands::optional_file,    Kind::job,    false, nullptr,   "refresh mtdx [<file>]",
     [](P c, S) { return run_refresh_plain(c.device_path, c.file); }},
    {Command::metrics_all,   "metrics", Device::none,  Operands::none,             Kind::report, false, nullptr,   "metrics [mtdx]",
     [](P, S s) { return run_metrics_all(s); }},
    {Command::metrics,       "metrics", Device::any,   Operands::none,             Kind::report, false, nullptr,   "metrics [mtdx]",
     [](P c, S s) { return run_metrics(c.device_path, s); }},
};
// clang-format on

bool is(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// A write to anything but a partition is refused without the usage text, so
// an update engine's log shows the one line that says why.
void not_a_partition(const char* word) {
    // Flushed first, so that lines already printed to standard output come before this one where
    // both streams go to the same log.
    std::fflush(stdout);
    std::fprintf(stderr, "%s is not an MTD partition (mtdN or /dev/mtdN)\n", word);
}

// How many arguments after the device a row takes, at least and at most.
struct Span {
    int least;
    int most;
};

// The counts leave out the word and the device: `write mtd4 img` has one operand, and with a
// SHA-256 it has two.
Span operand_span(Operands operands) {
    switch (operands) {
        case Operands::none:
            return {0, 0};
        case Operands::file:
            return {1, 1};
        case Operands::file_digest:
            return {1, 2};
        case Operands::size_file:
        case Operands::unused_size_file:
            // Both forms need two operands: the size must be given even where it is not used.
            return {2, 2};
        case Operands::optional_file:
            return {0, 1};
    }
    return {-1, -1};
}

// True when the row takes `args` arguments after its word.
bool fits(const CommandRow& row, int args) {
    // A row without a device fits the bare word alone, which is what tells `info` from `info
    // mtd4`.
    if (row.device == Device::none) return args == 0;
    const Span span = operand_span(row.operands);
    // `args` includes the device, hence the minus one: `read mtd4 0 out` has args 3 and two
    // operands. `erase` alone gives -1, below its least of 0, so it does not fit.
    return args - 1 >= span.least && args - 1 <= span.most;
}

// The boot and the environment partition, each by its word alone (mtd00 is a
// plain partition), take their own commands; every other partition the plain
// one.
bool device_takes(Device device, const char* word) {
    switch (device) {
        case Device::none:
            return false;
        case Device::any:
            return true;
        case Device::boot:
            return is(word, kBootPartition.word);
        case Device::env:
            return is(word, kEnvPartition.word);
        case Device::plain:
            // The complement of the two cases above, so a word split into boot, env and plain rows
            // has a row for every partition.
            return !is(word, kBootPartition.word) && !is(word, kEnvPartition.word);
    }
    return false;
}

// argv[2] onwards are the device and its operands; `args` counts them.
void fill(ParsedCommand& cmd, const CommandRow& row, const char* const* argv, int args) {
    // Called once the row has fitted and its device is accepted, so argv[2] names a partition
    // wherever it is read here. The digest is not handled here: parse_command has stored it
    // already.
    cmd.command = row.command;
    // Printed while parsing, so it precedes whatever the command itself prints.
    if (row.banner) std::puts(row.banner);
    if (row.device == Device::none) return;
    // is_partition_word bounds the word, so the path always fits.
    std::snprintf(cmd.device_path, sizeof cmd.device_path, "/dev/%s", partition_of(argv[2]));
    switch (row.operands) {
        case Operands::none:
            break;
        case Operands::file:
        case Operands::file_digest:
        case Operands::optional_file:
            // The device is counted, so 2 means that a file follows it; `refresh mtd4` leaves the
            // file null.
            if (args >= 2) cmd.file = argv[3];
            break;
        case Operands::size_file:
            cmd.size = parse_size(argv[3]);
            cmd.file = argv[4];
            break;
        case Operands::unused_size_file:
            // argv[3] is skipped unparsed, so any text passes as the size, and cmd.size keeps its
            // 0.
            cmd.file = argv[4];
            break;
    }
}

}  // namespace

const CommandRow* command_row(Command command) {
    for (const CommandRow& row : kCommands) {
        // The pointer is into the constant table and stays valid for the whole run. Each Command
        // value has one row; of two with the same value only the first would be found.
        if (row.command == command) return &row;
    }
    return nullptr;
}

bool needs_device(Command command) {
    const CommandRow* row = command_row(command);
    return row != nullptr && row->device != Device::none;
}

bool is_partition_word(const char* word) {
    size_t len = std::strlen(word);
    // Four is the prefix and one digit. The upper limit makes the longest path 5 + 10 characters
    // and a NUL, exactly the 16 bytes of device_path.
    if (len < 4 || len > static_cast<size_t>(kMaxPartitionWord)) return false;
    if (std::strncmp(word, "mtd", 3) != 0) return false;
    for (size_t i = 3; i < len; ++i) {
        // isdigit is undefined for negative values other than EOF, which a plain char above 0x7F
        // can become; hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(word[i]))) return false;
    }
    return true;
}

const char* partition_of(const char* arg) {
    constexpr char kDev[] = "/dev/";
    // sizeof counts the NUL, so the prefix is 5 characters. The result points into `arg` and is no
    // copy: "/dev/mtd4" gives its own tail "mtd4".
    const char* word = std::strncmp(arg, kDev, sizeof kDev - 1) == 0 ? arg + sizeof kDev - 1 : arg;
    return is_partition_word(word) ? word : nullptr;
}

int32_t parse_size(const char* text) {
    // Base 0 takes 0x20000 as hexadecimal and 010 as octal 8. Text without a number gives 0, which
    // stands for the whole partition.
    long value = std::strtol(text, nullptr, 0);
    // Matters where long has 64 bits: 0x80000000 would turn negative in the cast below, and
    // becomes INT32_MAX instead.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void print_usage(const char* program) {
    std::printf("Usage options:\n");
    const char* last = nullptr;
    for (const CommandRow& row : kCommands) {
        // Only the line before is compared, so rows that share a usage line must stay next to each
        // other in the table, or it is printed twice.
        if (last != nullptr && is(row.usage, last)) continue;
        std::printf("    %s %s\n", program, row.usage);
        last = row.usage;
    }
}

ParsedCommand parse_command(int argc, const char* const* argv) {
    ParsedCommand cmd;
    const char* program = (argc > 0 && argv[0]) ? argv[0] : "nandtool";
    // Counts what follows the program and the word: `write mtd4 img` has argc 4 and args 2. Below
    // 0 there is no word to look up.
    const int args = argc - 2;
    if (args < 0) {
        print_usage(program);
        return cmd;
    }
    const char* word = argv[1];
    // Null both for a missing argument and for one that names no partition.
    const char* partition = args >= 1 ? partition_of(argv[2]) : nullptr;
    bool takes_device = false;            // the word's commands name a partition
    bool any_fits = false;                // one of them takes this many arguments
    const CommandRow* refusal = nullptr;  // a row that fits but for its device argument
    for (const CommandRow& row : kCommands) {
        if (!is(row.word, word)) continue;
        // Noted before the count is checked, so it holds even when no row of the word fits.
        takes_device |= row.device != Device::none;
        if (!fits(row, args)) continue;
        any_fits = true;
        // The optional SHA-256 after the file of a write or restore.
        if (row.operands == Operands::file_digest && args == 3) {
            // A text that doesn't parse drops the row before its device is looked at, so a write
            // with a bad digest gets the usage text even if its device is wrong too.
            if (!parse_sha256_text(argv[4], cmd.digest_bytes)) continue;
            cmd.has_digest = true;
        }
        if (row.device != Device::none &&
            (partition == nullptr || !device_takes(row.device, partition))) {
            // A valid partition that this row doesn't take is no refusal, since a later row of the
            // word may take it: `write mtd4 img` passes over the boot and env rows and ends at the
            // plain one.
            if (partition == nullptr && row.own_refusal) refusal = &row;
            continue;
        }
        fill(cmd, row, argv, args);
        return cmd;
    }
    // A row may have accepted the digest and then failed on the device; the refused command must
    // not carry it.
    cmd.has_digest = false;
    if (refusal != nullptr) {
        not_a_partition(argv[2]);
        return cmd;
    }
    // A command that takes a partition and a file, given the partition alone.
    if (takes_device && !any_fits && args == 1) std::printf("filename is missing...");
    print_usage(program);
    return cmd;
}

CommandStatus dispatch(const ParsedCommand& cmd, StandardOutput& standard) {
    const CommandRow* row = command_row(cmd.command);
    // `run` is called without a null check, so each row of the table has to give one.
    return row ? row->run(cmd, standard) : CommandStatus::refused;
}
