/*
 * Ends a command: picks its closing console line and status, and maps the status to the shell's
 * number.
 */
#include "common/command_status.h"

#include <cstdio>

#include "common/interrupt.h"

int exit_status(CommandStatus status) {
    switch (status) {
        case CommandStatus::done:
            return 0;
        case CommandStatus::incomplete:
            return 1;
        case CommandStatus::refused:
            break;
    }
    return 255;
}

CommandStatus finish_command(bool done, const char* success, const char* failure) {
    // A stop outranks `done`: even a finished job then counts as incomplete.
    if (report_interrupted()) return CommandStatus::incomplete;
    const char* line = done ? success : failure;
    if (line) std::puts(line);
    return done ? CommandStatus::done : CommandStatus::incomplete;
}
