#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/all_erased.h"
#include "mtd/internals.h"
#include "mtd/mtd.h"

namespace {

// Programming a page of 0xFF would still write ECC bytes into its OOB and use
// up the page: flash file systems expect pages they never wrote to be truly
// erased, so such pages are not programmed.
bool page_is_empty(const MtdGeometry& g, const uint8_t* data, const uint8_t* oob, uint32_t i) {
    if (!all_erased(data + size_t{i} * g.writesize, g.writesize)) return false;
    return !oob || all_erased(oob + size_t{i} * g.oobsize, g.oobsize);
}

bool try_again(int err) { return err == EINTR || err == EAGAIN; }

// A program failure (EIO) is the block's own fault; anything else is not.
MtdResult failure(MtdDevice& dev, const char* label, int err) {
    dev.events().system_error(label, err);
    return err == EIO ? MtdResult::block_failed : MtdResult::refused;
}

MtdResult write_run(MtdDevice& dev, uint32_t offset, const uint8_t* data, size_t length) {
    for (int tries = 0;; ++tries) {
        if (::lseek(dev.fd(), offset, SEEK_SET) != static_cast<off_t>(offset)) {
            return failure(dev, "lseek", errno);
        }
        const ssize_t n = ::write(dev.fd(), data, length);
        if (n == static_cast<ssize_t>(length)) return MtdResult::ok;
        const int err = n >= 0 ? ENOSPC : errno;
        if (!try_again(err) || tries + 1 >= MTD_TRIES) return failure(dev, "write", err);
    }
}

// One MEMWRITE for a run of pages with their OOB bytes. ENOTTY/EOPNOTSUPP
// tell of a kernel without it.
int memwrite(MtdDevice& dev, uint32_t offset, const uint8_t* data, const uint8_t* oob,
             uint32_t pages) {
    const MtdGeometry& g = dev.geometry();
    mtd_write_req req{};
    req.start = offset;
    req.len = uint64_t{pages} * g.writesize;
    req.ooblen = uint64_t{pages} * g.oobsize;
    req.usr_data = reinterpret_cast<uintptr_t>(data);
    req.usr_oob = reinterpret_cast<uintptr_t>(oob);
    req.mode = MTD_OPS_PLACE_OOB;
    for (int tries = 0; tries < MTD_TRIES; ++tries) {
        if (::ioctl(dev.fd(), MEMWRITE, &req) == 0) return 0;
        if (!try_again(errno)) break;
    }
    return errno;
}

MtdResult write_page_with_oob_fallback(MtdDevice& dev, uint32_t offset, const uint8_t* data,
                                       const uint8_t* oob) {
    const MtdGeometry& g = dev.geometry();
    // The OOB first: once the data is programmed with its ECC, the page can't
    // take more bits in the OOB's ECC bytes.
    mtd_oob_buf request{offset, g.oobsize, const_cast<uint8_t*>(oob)};
    int err = 0;
    for (int tries = 0; tries < MTD_TRIES; ++tries) {
        if (::ioctl(dev.fd(), MEMWRITEOOB, &request) == 0) {
            err = 0;
            break;
        }
        err = errno;
        if (!try_again(err)) break;
    }
    if (err != 0) return failure(dev, "MEMWRITEOOB", err);
    return write_run(dev, offset, data, g.writesize);
}

MtdResult write_run_with_oob(MtdDevice& dev, uint32_t offset, const uint8_t* data,
                             const uint8_t* oob, uint32_t pages) {
    const MtdGeometry& g = dev.geometry();
    bool& unknown = MtdInternals::memwrite_unknown(dev);
    if (!unknown) {
        const int err = memwrite(dev, offset, data, oob, pages);
        if (err == 0) return MtdResult::ok;
        if (err != ENOTTY && err != EOPNOTSUPP) return failure(dev, "ioctl", err);
        unknown = true;
    }
    for (uint32_t i = 0; i < pages; ++i) {
        const MtdResult rc = write_page_with_oob_fallback(
            dev, offset + i * g.writesize, data + size_t{i} * g.writesize, oob + size_t{i} * g.oobsize);
        if (rc != MtdResult::ok) return rc;
    }
    return MtdResult::ok;
}

}  // namespace

MtdResult mtd_write_pages(MtdDevice& dev, uint32_t offset, const uint8_t* data,
                          const uint8_t* oob, uint32_t pages) {
    const MtdGeometry& g = dev.geometry();
    uint32_t i = 0;
    while (i < pages) {
        if (page_is_empty(g, data, oob, i)) {
            ++i;
            continue;
        }
        uint32_t end = i + 1;
        while (end < pages && !page_is_empty(g, data, oob, end)) ++end;
        const uint32_t at = offset + i * g.writesize;
        const uint8_t* run = data + size_t{i} * g.writesize;
        const MtdResult rc =
            oob ? write_run_with_oob(dev, at, run, oob + size_t{i} * g.oobsize, end - i)
                : write_run(dev, at, run, size_t{end - i} * g.writesize);
        if (rc != MtdResult::ok) return rc;
        i = end;
    }
    return MtdResult::ok;
}
