#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/all_erased.h"
#include "mtd/mtd.h"
#include "mtd/retry.h"

namespace {

// Programming a page of 0xFF would still write ECC bytes into its OOB and use
// up the page: flash file systems expect pages they never wrote to be truly
// erased, so such pages are not programmed.
bool page_is_empty(const MtdGeometry& g, const uint8_t* data, const uint8_t* oob, uint32_t i) {
    if (!all_erased(data + size_t{i} * g.writesize, g.writesize)) return false;
    return !oob || all_erased(oob + size_t{i} * g.oobsize, g.oobsize);
}

// One MEMWRITE for a run of pages with their OOB bytes: 0 or -errno.
// -ENOTTY/-EOPNOTSUPP tell of a kernel without it.
int memwrite(int fd, const MtdGeometry& g, uint32_t offset, const uint8_t* data, const uint8_t* oob,
             uint32_t pages) {
    mtd_write_req req{};
    req.start = offset;
    req.len = uint64_t{pages} * g.writesize;
    req.ooblen = uint64_t{pages} * g.oobsize;
    req.usr_data = reinterpret_cast<uintptr_t>(data);
    req.usr_oob = reinterpret_cast<uintptr_t>(oob);
    req.mode = MTD_OPS_PLACE_OOB;
    return with_retries([&] { return or_errno(::ioctl(fd, MEMWRITE, &req)); });
}

}  // namespace

// A program failure (EIO) is the block's own fault; anything else is not.
MtdResult MtdDevice::write_failure(const char* label, int err) {
    events_->system_error(label, err);
    return err == EIO ? MtdResult::block_failed : MtdResult::refused;
}

MtdResult MtdDevice::write_run(uint32_t offset, const uint8_t* data, size_t length) {
    const char* label = "write";
    const int rc = with_retries([&] {
        if (::lseek(fd_.get(), offset, SEEK_SET) != static_cast<off_t>(offset)) {
            label = "lseek";
            return -errno;
        }
        const ssize_t n = ::write(fd_.get(), data, length);
        if (n == static_cast<ssize_t>(length)) return 0;
        // A short write sets no error of its own.
        return n >= 0 ? -ENOSPC : -errno;
    });
    return rc == 0 ? MtdResult::ok : write_failure(label, -rc);
}

MtdResult MtdDevice::write_page_with_oob_fallback(uint32_t offset, const uint8_t* data,
                                                  const uint8_t* oob) {
    // The OOB first: once the data is programmed with its ECC, the page can't
    // take more bits in the OOB's ECC bytes.
    mtd_oob_buf request{offset, geo_.oobsize, const_cast<uint8_t*>(oob)};
    const int rc =
        with_retries([&] { return or_errno(::ioctl(fd_.get(), MEMWRITEOOB, &request)); });
    if (rc < 0) return write_failure("MEMWRITEOOB", -rc);
    return write_run(offset, data, geo_.writesize);
}

MtdResult MtdDevice::write_run_with_oob(uint32_t offset, const uint8_t* data, const uint8_t* oob,
                                        uint32_t pages) {
    if (!memwrite_unknown_) {
        const int rc = memwrite(fd_.get(), geo_, offset, data, oob, pages);
        if (rc == 0) return MtdResult::ok;
        if (rc != -ENOTTY && rc != -EOPNOTSUPP) return write_failure("ioctl", -rc);
        memwrite_unknown_ = true;
    }
    for (uint32_t i = 0; i < pages; ++i) {
        const MtdResult rc = write_page_with_oob_fallback(offset + i * geo_.writesize,
                                                          data + size_t{i} * geo_.writesize,
                                                          oob + size_t{i} * geo_.oobsize);
        if (rc != MtdResult::ok) return rc;
    }
    return MtdResult::ok;
}

MtdResult MtdDevice::write_pages(uint32_t offset, const uint8_t* data, const uint8_t* oob,
                                 uint32_t pages) {
    const MtdGeometry& g = geo_;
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
        const MtdResult rc = oob ? write_run_with_oob(at, run, oob + size_t{i} * g.oobsize, end - i)
                                 : write_run(at, run, size_t{end - i} * g.writesize);
        if (rc != MtdResult::ok) return rc;
        i = end;
    }
    return MtdResult::ok;
}
