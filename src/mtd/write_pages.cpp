#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "common/report.h"
#include "mtd/mtd.h"

namespace {

// Set for the rest of the run once the kernel turned MEMWRITE down.
bool memwrite_unknown = false;

bool all_ff(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0xFF) return false;
    }
    return true;
}

// Programming a page of 0xFF would still write ECC bytes into its OOB and use
// up the page: flash file systems expect pages they never wrote to be truly
// erased, so such pages are not programmed.
bool page_is_empty(const uint8_t* data, const uint8_t* oob, uint32_t i) {
    if (!all_ff(data + size_t{i} * mtd_geometry.writesize, mtd_geometry.writesize)) return false;
    return !oob || all_ff(oob + size_t{i} * mtd_geometry.oobsize, mtd_geometry.oobsize);
}

// -1 for a program failure (EIO), the block's own fault; -2 for anything else.
int failure(const char* label) {
    const int err = errno;
    report(label);
    return err == EIO ? -1 : -2;
}

int write_run(int fd, uint32_t offset, const uint8_t* data, size_t length) {
    if (::lseek(fd, offset, SEEK_SET) != static_cast<off_t>(offset)) return failure("lseek");
    const ssize_t n = ::write(fd, data, length);
    if (n == static_cast<ssize_t>(length)) return 0;
    if (n >= 0) errno = ENOSPC;
    return failure("write");
}

int write_page_with_oob(int fd, uint32_t offset, const uint8_t* data, const uint8_t* oob) {
    if (!memwrite_unknown) {
        mtd_write_req req{};
        req.start = offset;
        req.len = mtd_geometry.writesize;
        req.ooblen = mtd_geometry.oobsize;
        req.usr_data = reinterpret_cast<uintptr_t>(data);
        req.usr_oob = reinterpret_cast<uintptr_t>(oob);
        req.mode = MTD_OPS_PLACE_OOB;
        if (::ioctl(fd, MEMWRITE, &req) == 0) return 0;
        if (errno != ENOTTY && errno != EOPNOTSUPP) return failure("ioctl");
        memwrite_unknown = true;
    }
    // The OOB first: once the data is programmed with its ECC, the page can't
    // take more bits in the OOB's ECC bytes.
    mtd_oob_buf request{offset, mtd_geometry.oobsize, const_cast<uint8_t*>(oob)};
    if (::ioctl(fd, MEMWRITEOOB, &request) != 0) return failure("MEMWRITEOOB");
    return write_run(fd, offset, data, mtd_geometry.writesize);
}

}  // namespace

int mtd_write_pages(int fd, uint32_t offset, const uint8_t* data, const uint8_t* oob,
                    uint32_t pages) {
    const uint32_t page = mtd_geometry.writesize;
    uint32_t i = 0;
    while (i < pages) {
        if (page_is_empty(data, oob, i)) {
            ++i;
            continue;
        }
        if (oob) {
            const int rc = write_page_with_oob(fd, offset + i * page, data + size_t{i} * page,
                                               oob + size_t{i} * mtd_geometry.oobsize);
            if (rc < 0) return rc;
            ++i;
            continue;
        }
        uint32_t end = i + 1;
        while (end < pages && !page_is_empty(data, nullptr, end)) ++end;
        const int rc = write_run(fd, offset + i * page, data + size_t{i} * page,
                                 size_t{end - i} * page);
        if (rc < 0) return rc;
        i = end;
    }
    return 0;
}
