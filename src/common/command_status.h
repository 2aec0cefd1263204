#pragma once

// How a command ended, and the exit status it gives the shell.
enum class [[nodiscard]] CommandStatus{
    done,        // the whole job was done: 0
    incomplete,  // the command began its work and did not finish all of it: 1
    refused,     // refused before the flash was touched: 255
};

int exit_status(CommandStatus status);

// The last line of a command that worked on the flash, and its status, in one
// place so that the two always agree: "interrupted" after a stop asked for by
// a signal, else `failure` (when given) if the job was not done, else
// `success` (when given).
CommandStatus finish_command(bool done, const char* success, const char* failure);
