#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "mtd/mtd.h"
#include "mtd/retry.h"

MtdResult MtdDevice::erase_blocks(uint32_t offset, uint32_t count) {
    erase_info_user request{offset, count * geo_.erasesize};
    const int rc = with_retries([&] { return or_errno(::ioctl(fd_.get(), MEMERASE, &request)); });
    if (rc >= 0) return MtdResult::ok;
    // Only a failed erase status is the block's fault; whatever else the
    // kernel answers says nothing about the chip.
    if (rc == -EIO) return MtdResult::block_failed;
    events_->system_error("MEMERASE", -rc);
    return MtdResult::refused;
}
