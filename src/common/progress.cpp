#include "common/progress.h"

void progress_begin(const char*, uint64_t) {}
void progress_update(uint64_t) {}
void progress_end() {}
