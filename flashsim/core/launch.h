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

// An absolute form of `path` (made from the working directory if relative).
std::string absolute(const std::string& path);

}  // namespace flashsim::core
