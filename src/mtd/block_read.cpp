#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/progress.h"
#include "common/report.h"
#include "mtd/mtd.h"

namespace {

// Set for the rest of the run once the kernel turned MEMREAD down: kernels
// before 6.1 don't know it (ENOTTY), drivers without OOB reads refuse it
// (EOPNOTSUPP).
bool memread_unknown = false;

MtdReadCounts counts = {0, 0, 0};

// What the ECC engine said about a read.
struct EccResult {
    uint32_t corrected = 0;  // bitflips corrected
    bool worn = false;       // corrected at or above the kernel's threshold
};

// MEMREAD answers EUCLEAN for any corrected bitflip; the kernel's threshold,
// which a block's worst ECC step must reach to tell of wear, is applied here.
bool at_threshold(uint32_t max_bitflips) {
    return max_bitflips >= mtd_bitflip_threshold();
}

void say_uncorrectable(uint32_t page_offset) {
    ++counts.uncorrectable_pages;
    progress_clear();
    std::printf("uncorrectable ECC error at 0x%x\n", page_offset);
}

void say_corrected(const EccResult& ecc, uint32_t offset) {
    if (!ecc.worn) return;
    progress_clear();
    std::printf("%u bitflips corrected at 0x%x\n", ecc.corrected, offset);
}

void mark_unreadable(uint32_t first, uint32_t pages, uint8_t* data, uint8_t* oob) {
    counts.unreadable_pages += pages;
    std::memset(data + size_t{first} * mtd_geometry.writesize, 0xFF,
                size_t{pages} * mtd_geometry.writesize);
    if (oob) {
        std::memset(oob + size_t{first} * mtd_geometry.oobsize, 0xFF,
                    size_t{pages} * mtd_geometry.oobsize);
    }
}

// One MEMREAD over `pages` pages. Returns 0, EUCLEAN or EBADMSG (the data and
// OOB were delivered), or -errno when nothing can be trusted.
int memread(int fd, uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob, EccResult& ecc) {
    mtd_read_req req{};
    req.start = offset;
    req.len = uint64_t{pages} * mtd_geometry.writesize;
    req.usr_data = reinterpret_cast<uintptr_t>(data);
    if (oob) {
        req.ooblen = uint64_t{pages} * mtd_geometry.oobsize;
        req.usr_oob = reinterpret_cast<uintptr_t>(oob);
    }
    req.mode = MTD_OPS_PLACE_OOB;
    const int rc = ::ioctl(fd, MEMREAD, &req);
    const int err = rc == 0 ? 0 : errno;
    ecc.corrected += req.ecc_stats.corrected_bitflips;
    if (err == EUCLEAN && at_threshold(req.ecc_stats.max_bitflips)) ecc.worn = true;
    if (err == 0 || err == EUCLEAN || err == EBADMSG) return err == EBADMSG ? EBADMSG : 0;
    return -err;
}

// A block request that reported an uncorrectable page, or failed, is read
// again page by page to name the pages concerned and to save every other.
int read_pages_one_by_one(int fd, uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
                          EccResult& ecc) {
    int result = 0;
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t at = offset + i * mtd_geometry.writesize;
        uint8_t* page_oob = oob ? oob + size_t{i} * mtd_geometry.oobsize : nullptr;
        const int rc = memread(fd, at, 1, data + size_t{i} * mtd_geometry.writesize, page_oob, ecc);
        if (rc == EBADMSG) {
            say_uncorrectable(at);
            if (result == 0) result = 1;
        } else if (rc < 0) {
            errno = -rc;
            report("ioctl");
            mark_unreadable(i, 1, data, oob);
            result = -1;
        }
    }
    return result;
}

bool ecc_stats(int fd, mtd_ecc_stats& stats) {
    return ::ioctl(fd, ECCGETSTATS, &stats) == 0;
}

// The same figures without MEMREAD: the data by read(), the OOB by
// MEMREADOOB, and the ECC counters before and after each page.
int read_pages_fallback(int fd, uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
                        EccResult& ecc) {
    const uint32_t page = mtd_geometry.writesize;
    if (::lseek(fd, offset, SEEK_SET) != static_cast<off_t>(offset)) {
        report("lseek");
        mark_unreadable(0, pages, data, oob);
        return -1;
    }
    int result = 0;
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t at = offset + i * page;
        mtd_ecc_stats before{}, after{};
        const bool counted = ecc_stats(fd, before);
        uint8_t* dest = data + size_t{i} * page;
        const ssize_t got = ::read(fd, dest, page);
        if (got != static_cast<ssize_t>(page)) {
            if (got >= 0) errno = EIO;  // a short read sets no error of its own
            report("read");
            mark_unreadable(i, 1, data, oob);
            result = -1;
            // The position after a failed read is unknown.
            if (::lseek(fd, at + page, SEEK_SET) < 0) return -1;
            continue;
        }
        if (oob) {
            mtd_oob_buf request{at, mtd_geometry.oobsize, oob + size_t{i} * mtd_geometry.oobsize};
            if (::ioctl(fd, MEMREADOOB, &request) != 0) {
                report("MEMREADOOB");
                std::memset(request.ptr, 0xFF, mtd_geometry.oobsize);
                result = -1;
            }
        }
        if (counted && ecc_stats(fd, after)) {
            if (after.failed != before.failed) {
                say_uncorrectable(at);
                if (result == 0) result = 1;
            }
            // Without MEMREAD only the page's sum is known, which is at
            // least its worst step's count.
            const uint32_t corrected = after.corrected - before.corrected;
            ecc.corrected += corrected;
            if (corrected > 0 && at_threshold(corrected)) ecc.worn = true;
        }
    }
    return result;
}

}  // namespace

int mtd_read_block(int fd, uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob) {
    EccResult ecc;
    int result = 0;
    if (memread_unknown) {
        result = read_pages_fallback(fd, offset, pages, data, oob, ecc);
    } else {
        const int rc = memread(fd, offset, pages, data, oob, ecc);
        if (rc == -ENOTTY || rc == -EOPNOTSUPP) {
            memread_unknown = true;
            ecc = EccResult{};
            result = read_pages_fallback(fd, offset, pages, data, oob, ecc);
        } else if (rc != 0) {
            // The counts of the page-by-page pass replace the block's.
            ecc = EccResult{};
            result = read_pages_one_by_one(fd, offset, pages, data, oob, ecc);
        }
    }
    counts.corrected_bitflips += ecc.corrected;
    say_corrected(ecc, offset);
    return result;
}

int mtd_read_blocks(int fd, uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob) {
    const uint32_t per_block = mtd_geometry.erasesize / mtd_geometry.writesize;
    if (!memread_unknown && pages > per_block) {
        EccResult ecc;
        const int rc = memread(fd, offset, pages, data, oob, ecc);
        if (rc == 0 && !ecc.worn) {
            counts.corrected_bitflips += ecc.corrected;
            return 0;
        }
        if (rc == -ENOTTY || rc == -EOPNOTSUPP) memread_unknown = true;
        // The figures belong to single blocks: a request that has something
        // to tell (or failed, or isn't known) is read again block by block.
    }
    int result = 0;
    for (uint32_t done = 0; done < pages; done += per_block) {
        const uint32_t n = pages - done < per_block ? pages - done : per_block;
        const int rc = mtd_read_block(fd, offset + done * mtd_geometry.writesize, n,
                                      data + size_t{done} * mtd_geometry.writesize,
                                      oob ? oob + size_t{done} * mtd_geometry.oobsize : nullptr);
        if (rc < 0 || (rc > 0 && result == 0)) result = rc;
    }
    return result;
}

MtdReadCounts mtd_read_counts() {
    return counts;
}
