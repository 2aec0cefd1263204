#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "mtd/mtd.h"
#include "mtd/retry.h"

namespace {

// The answers kept per block, so that a command that passes over a partition
// several times (size check, erase, write, verify) asks the kernel once per
// block, and tells of a failed query once.
constexpr uint8_t kUnknown = 0;
constexpr uint8_t kGood = 1;
constexpr uint8_t kBad = 2;
constexpr uint8_t kFailed = 3;

}  // namespace

uint8_t* MtdDevice::answer_for(uint32_t offset) {
    const uint32_t index = offset / geo_.erasesize;
    if (!answers_.valid() || index >= answers_.size()) return nullptr;
    return answers_.data() + index;
}

BlockState MtdDevice::block_state(uint32_t offset) {
    // MEMGETBADBLOCK takes a pointer to the 64-bit (loff_t) block start.
    int64_t block_start = geo_.block_of(offset);
    uint8_t* known = answer_for(offset);
    if (known && *known != kUnknown) {
        return *known == kGood ? BlockState::good
                               : (*known == kBad ? BlockState::bad : BlockState::unknown);
    }
    const int rc =
        with_retries([&] { return or_errno(::ioctl(fd_.get(), MEMGETBADBLOCK, &block_start)); });
    if (rc < 0) {
        events_->system_error("ioctl", -rc);
        events_->query_failed(static_cast<uint32_t>(block_start));
        ++query_failures_;
    }
    const BlockState state =
        rc < 0 ? BlockState::unknown : (rc > 0 ? BlockState::bad : BlockState::good);
    if (known)
        *known = state == BlockState::unknown ? kFailed : (state == BlockState::bad ? kBad : kGood);
    return state;
}

bool MtdDevice::mark_bad(uint32_t offset) {
    int64_t start = geo_.block_of(offset);
    if (::ioctl(fd_.get(), MEMSETBADBLOCK, &start) != 0) {
        events_->system_error("ioctl", errno);
        if (::ioctl(fd_.get(), MEMGETBADBLOCK, &start) <= 0) return false;
    }
    if (uint8_t* a = answer_for(offset)) *a = kBad;
    ++retired_;
    return true;
}
