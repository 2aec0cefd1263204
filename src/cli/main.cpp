#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/command.h"
#include "common/command_status.h"
#include "common/interrupt.h"
#include "common/output_file.h"

namespace {

OutputUse output_use(Kind kind) {
    switch (kind) {
        case Kind::job:
            return OutputUse::none;
        case Kind::read:
            return OutputUse::file;
        case Kind::report:
            return OutputUse::report;
    }
    return OutputUse::none;
}

CommandStatus run(int argc, char** argv, StandardOutput& standard) {
    ParsedCommand cmd = parse_command(argc, argv);
    const CommandRow* row = command_row(cmd.command);
    if (row == nullptr) return CommandStatus::refused;
    const OutputUse use = output_use(row->kind);
    const char* named = cmd.file;
    OutputFile out;
    if (prepare_output(use, named, out, standard) == Check::refused) return CommandStatus::refused;
    if (use == OutputUse::file) cmd.file = out.path;
    // The health report is facts alone, one a line, for scripts.
    if (row->kind != Kind::report && row->device != Device::none) {
        std::printf("MTD device %s\n", cmd.device_path);
    }
    // Checked before the device is opened.
    if (output_allowed(use, named, out, standard) == Check::refused) return CommandStatus::refused;
    return dispatch(cmd, standard);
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
    StandardOutput standard;
    return exit_status(run(argc, argv, standard));
}
