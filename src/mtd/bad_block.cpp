#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "common/heap_buffer.h"
#include "common/report.h"
#include "mtd/mtd.h"

namespace {

int failed_queries = 0;

// The answers for the device opened last, one byte per block, so that a
// command that passes over a partition several times (size check, erase,
// write, verify) asks the kernel once per block, and reports a failed query
// once. Without memory for it every call asks.
constexpr uint8_t kUnknown = 0xFF;
constexpr uint8_t kFailed = 0xFE;
HeapBuffer answers;

uint8_t* answer_for(int64_t block_start) {
    if (!answers.valid()) return nullptr;
    const int64_t index = block_start / mtd_geometry.erasesize;
    if (index < 0 || static_cast<size_t>(index) >= answers.size()) return nullptr;
    return answers.data() + index;
}

}  // namespace

void mtd_forget_bad_blocks() {
    answers = HeapBuffer(mtd_geometry.size / mtd_geometry.erasesize);
    answers.fill(kUnknown);
}

void mtd_note_bad_block(int64_t offset) {
    if (uint8_t* a = answer_for(offset - offset % int64_t{mtd_geometry.erasesize})) *a = 1;
}

// MEMGETBADBLOCK takes a pointer to a 64-bit (loff_t) block start.
int mtd_block_is_bad(int fd, int64_t offset) {
    // The kernel answers for the block that begins at the given byte.
    int64_t block_start = static_cast<int64_t>(offset - offset % int64_t{mtd_geometry.erasesize});
    uint8_t* known = answer_for(block_start);
    if (known && *known != kUnknown) return *known == kFailed ? -1 : *known;
    const int rc = ::ioctl(fd, MEMGETBADBLOCK, &block_start);
    if (rc < 0) {
        report("ioctl");
        std::printf("bad-block query failed at 0x%x\n", static_cast<unsigned>(block_start));
        ++failed_queries;
    }
    if (known) *known = rc < 0 ? kFailed : (rc > 0 ? 1 : 0);
    return rc;
}

int mtd_query_failures() {
    return failed_queries;
}
