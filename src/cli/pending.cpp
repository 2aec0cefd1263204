/*
 * Every procedure here ignores its arguments, so no device is opened; it prints one line and
 * returns -1, the status for a refusal before the flash is touched.
 */
#include <cstdio>

#include "cli/procedures.h"

// Commands that are not built yet.
namespace {
int not_implemented() {
    std::puts("not implemented");
    return -1;
}
}  // namespace

int run_write_plain(const char*, const char*, UniqueFd&) { return not_implemented(); }
int run_write_boot(const char*, const char*, UniqueFd&) { return not_implemented(); }
int run_read_plain(const char*, int32_t, const char*, UniqueFd&) { return not_implemented(); }
int run_read_boot(const char*, const char*, UniqueFd&) { return not_implemented(); }
int run_dump() { return not_implemented(); }
