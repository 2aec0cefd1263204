#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "mtd/mtd.h"

MtdResult mtd_erase_blocks(MtdDevice& dev, uint32_t offset, uint32_t count) {
    erase_info_user request{offset, count * dev.geometry().erasesize};
    int err = 0;
    for (int tries = 0; tries < MTD_TRIES; ++tries) {
        if (::ioctl(dev.fd(), MEMERASE, &request) == 0) return MtdResult::ok;
        err = errno;
        if (err != EINTR && err != EAGAIN) break;
    }
    // Only a failed erase status is the block's fault; whatever else the
    // kernel answers says nothing about the chip.
    if (err == EIO) return MtdResult::block_failed;
    dev.events().system_error("MEMERASE", err);
    return MtdResult::refused;
}
