#pragma once

// How a program is started under the simulator: FLASHSIM_DIR names the flash,
// LD_PRELOAD brings in the library. A program linked against GCC's shared
// ASan runtime wants that runtime first in the library list, so it goes ahead
// of the simulator there, and the runtime's link-order check is turned off
// for programs that start others.

#include <string>
#include <vector>

namespace flashsim::core {

// The full path of the program that execvp would run for `name`, or "" .
std::string find_program(const std::string& name);

// The DT_NEEDED names of an ELF file; empty when it is not a dynamic ELF file.
std::vector<std::string> needed_libraries(const std::string& path);

// The environment for running `program` on the flash in `dir` (an absolute
// path) with the library at `library`: the current environment with
// FLASHSIM_DIR, LD_PRELOAD and ASAN_OPTIONS set.
std::vector<std::string> simulator_environment(const std::string& dir, const std::string& library,
                                               const std::string& program);

// Starts `program` with `argv` and `envp` (null-terminated) as a child with
// standard output on `out_fd`, standard error on `err_fd`, standard input on
// /dev/null, no other descriptor open and `cwd` (when not empty) as its
// working directory. The child is made with posix_spawn, which shares the
// caller's memory until the exec instead of copying its page tables: a fork
// of a large sanitized test process costs more than the run it starts.
// Returns the child's pid, or -1 with errno set when it could not be started
// (the program missing, `cwd` unusable).
int spawn(const std::string& program, char* const argv[], char* const envp[], int out_fd,
          int err_fd, const std::string& cwd);

// An absolute form of `path` (made from the working directory if relative).
std::string absolute(const std::string& path);

}  // namespace flashsim::core
