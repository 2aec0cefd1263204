#include <cstdio>

#include "cli/procedures.h"

// Commands that are not built yet.
namespace {
int not_implemented() {
    std::puts("not implemented");
    return -1;
}
}  // namespace

int run_write_env(const char*, const char*, UniqueFd&) { return not_implemented(); }
int run_read_env(const char*, const char*, UniqueFd&) { return not_implemented(); }
