#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "mtd/internals.h"
#include "mtd/mtd.h"

namespace {

// The answers kept per block, so that a command that passes over a partition
// several times (size check, erase, write, verify) asks the kernel once per
// block, and tells of a failed query once.
constexpr uint8_t kUnknown = 0;
constexpr uint8_t kGood = 1;
constexpr uint8_t kBad = 2;
constexpr uint8_t kFailed = 3;

uint8_t* answer_for(MtdDevice& dev, uint64_t block_start) {
    HeapBuffer& answers = MtdInternals::answers(dev);
    const uint64_t index = block_start / dev.geometry().erasesize;
    if (!answers.valid() || index >= answers.size()) return nullptr;
    return answers.data() + index;
}

}  // namespace

bool mtd_block_is_bad(MtdDevice& dev, uint64_t offset) {
    // MEMGETBADBLOCK takes a pointer to the 64-bit (loff_t) block start.
    int64_t block_start = static_cast<int64_t>(offset - offset % dev.geometry().erasesize);
    uint8_t* known = answer_for(dev, static_cast<uint64_t>(block_start));
    if (known && *known != kUnknown) return *known != kGood;
    int rc = -1;
    for (int tries = 0; tries < MTD_TRIES; ++tries) {
        rc = ::ioctl(dev.fd(), MEMGETBADBLOCK, &block_start);
        if (rc >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    if (rc < 0) {
        dev.events().system_error("ioctl", errno);
        dev.events().query_failed(static_cast<uint32_t>(block_start));
        ++MtdInternals::query_failures(dev);
    }
    if (known) *known = rc < 0 ? kFailed : (rc > 0 ? kBad : kGood);
    return rc != 0;
}

bool mtd_mark_bad(MtdDevice& dev, uint32_t offset) {
    int64_t start = dev.geometry().block_of(offset);
    if (::ioctl(dev.fd(), MEMSETBADBLOCK, &start) != 0) {
        dev.events().system_error("ioctl", errno);
        if (::ioctl(dev.fd(), MEMGETBADBLOCK, &start) <= 0) return false;
    }
    if (uint8_t* a = answer_for(dev, static_cast<uint64_t>(start))) *a = kBad;
    return true;
}
