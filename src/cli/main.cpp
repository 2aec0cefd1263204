#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "backup/commands.h"
#include "boot/commands.h"
#include "cli/command.h"
#include "cli/output_check.h"
#include "common/command_status.h"
#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/report.h"
#include "env/commands.h"
#include "erase/commands.h"
#include "health/commands.h"
#include "plain/commands.h"

namespace {

CommandStatus dispatch(const ParsedCommand& cmd) {
    const char* path = cmd.device_path;
    switch (cmd.state) {
        case CMD_ERASE: return run_erase(path);
        case CMD_WRITE_PLAIN: return run_write_plain(path, cmd.file, cmd.digest);
        case CMD_WRITE_BOOT: return run_write_boot(path, cmd.file, cmd.digest);
        case CMD_WRITE_ENV: return run_write_env(path, cmd.file, cmd.digest);
        case CMD_READ_PLAIN: return run_read_plain(path, cmd.size, cmd.file);
        case CMD_READ_BOOT: return run_read_boot(path, cmd.file);
        case CMD_READ_ENV: return run_read_env(path, cmd.file);
        case CMD_DUMP: return run_dump();
        case CMD_RESTORE: return run_restore(path, cmd.file, cmd.digest);
        case CMD_RESTORE_ALL: return run_restore_all();
        case CMD_VERIFY_PLAIN: return run_verify_plain(path, cmd.file);
        case CMD_VERIFY_BOOT: return run_verify_boot(path, cmd.file);
        case CMD_VERIFY_ENV: return run_verify_env(path, cmd.file);
        case CMD_VERIFY_ALL: return run_verify_all();
        case CMD_INFO_ALL: return run_info_all();
        case CMD_INFO: return run_info(path);
        case CMD_REFRESH_BOOT: return run_refresh_boot(path);
        case CMD_REFRESH_ENV: return run_refresh_env(path);
        case CMD_REFRESH_PLAIN: return run_refresh_plain(path, cmd.file);
        case CMD_METRICS_ALL: return run_metrics_all();
        case CMD_METRICS: return run_metrics(path);
        case CMD_NONE: break;
    }
    return CommandStatus::refused;
}

bool is_health_report(CommandState state) {
    return state == CMD_INFO_ALL || state == CMD_INFO || state == CMD_METRICS_ALL || state == CMD_METRICS;
}

bool writes_output_file(CommandState state) {
    return state == CMD_READ_PLAIN || state == CMD_READ_BOOT || state == CMD_READ_ENV;
}

CommandStatus run(int argc, char** argv) {
    ParsedCommand cmd = parse_command(argc, argv);
    if (cmd.state == CMD_NONE) return CommandStatus::refused;
    const bool output = writes_output_file(cmd.state);
    const OutputKind kind = output ? classify_output(cmd.file) : OutputKind::file;
    const char* named = cmd.file;
    // The tool's own standard output, by any name, is "-": the data goes
    // there and every console line elsewhere, from the first one on.
    if (kind == OutputKind::standard_output) {
        cmd.file = "-";
        if (console_to_stderr() != 0) {
            report("standard output");
            return CommandStatus::refused;
        }
    }
    // The health report is facts alone, one a line, for scripts.
    if (cmd.state != CMD_DUMP && cmd.state != CMD_RESTORE_ALL && cmd.state != CMD_VERIFY_ALL &&
        cmd.state != CMD_INFO_ALL && cmd.state != CMD_INFO && cmd.state != CMD_METRICS_ALL &&
        cmd.state != CMD_METRICS) {
        std::printf("MTD device %s\n", cmd.device_path);
    }
    // The health reports are data on standard output too: one that lands in a
    // /proc or /sys file is lost, so it is refused before any partition is
    // scanned. The refusal goes to stderr, where the console lines of these
    // commands go.
    if (is_health_report(cmd.state) && standard_output_not_regular()) {
        std::fprintf(stderr, "- is not a regular file\n");
        return CommandStatus::refused;
    }
    // Nor onto an MTD device, which would take the report as pages programmed
    // over that partition's data.
    if (is_health_report(cmd.state) && output_is_mtd_device("-")) {
        std::fprintf(stderr, "standard output is an MTD device, refusing to write to it\n");
        return CommandStatus::refused;
    }
    // Checked before the device is opened: a read into an MTD device would
    // program that partition with another one's contents.
    if (output && output_is_mtd_device(cmd.file)) {
        std::printf("%s is an MTD device, refusing to write to it\n",
                    is_standard_output(cmd.file) ? "standard output" : cmd.file);
        return CommandStatus::refused;
    }
    // A FIFO would hold the tool, and a /proc or /sys file takes the data
    // nowhere (or somewhere it does harm).
    // Standard output is held to the same rule, before anything is read:
    // the console lines have left it already, so the refusal can't land in
    // the file.
    if (kind == OutputKind::not_regular || (kind == OutputKind::standard_output && standard_output_not_regular())) {
        std::printf("%s is not a regular file\n", named);
        return CommandStatus::refused;
    }
    return dispatch(cmd);
}

// An output descriptor that the caller left closed is a number the next
// open() may take: the MTD device would become standard output or standard
// error, and console lines would go to the flash as writes. Each closed one
// is held by /dev/null opened for reading, so that it stays as unusable as a
// closed one (EBADF) while no device can take its number. (A closed standard
// input is found and named by the commands that read it, before they open a
// device.)
void hold_closed_standard_outputs() {
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // A closed standard input takes the number first; it stays closed.
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // No transparent huge pages: where the kernel gives them always (Debian's
    // does), the first touch of a 2 MiB-aligned stretch of a buffer, the
    // heap grown past one by a partition's 1 MiB buffers, maps 2 MiB at once,
    // and the run's memory grows by up to that much by chance of the heap's
    // place. The tool's buffers are read and written once each: huge pages
    // save it nothing. A kernel without them refuses; that changes nothing.
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    hold_closed_standard_outputs();
    // Line-buffered, so progress reaches a log or pipe in order with the
    // error reports on stderr, also when the tool is run from a script.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before the first line: a console that is already gone must not stop
    // the command at its first printf.
    install_signal_handlers();
    return exit_status(run(argc, argv));
}
