#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mtd/internals.h"
#include "mtd/mtd.h"

namespace {

// Set for the rest of the device's use once the kernel turned MEMREAD down:
// kernels before 6.1 don't know it (ENOTTY), drivers without OOB reads refuse
// it (EOPNOTSUPP).
bool& memread_unknown(MtdDevice& dev) { return MtdInternals::memread_unknown(dev); }

// What the ECC engine said about a read.
struct EccResult {
    uint32_t corrected = 0;     // bitflips corrected
    uint32_t max_bitflips = 0;  // the most one step needed
    bool worn = false;          // corrected at or above the kernel's threshold
};

// MEMREAD answers EUCLEAN for any corrected bitflip; the kernel's threshold,
// which a block's worst ECC step must reach to tell of wear, is applied here.
bool at_threshold(MtdDevice& dev, uint32_t max_bitflips) {
    return max_bitflips >= dev.bitflip_threshold();
}

void say_uncorrectable(MtdDevice& dev, uint32_t page_offset) {
    ++MtdInternals::counts(dev).uncorrectable_pages;
    dev.events().uncorrectable(page_offset);
}

void say_corrected(MtdDevice& dev, const EccResult& ecc, uint32_t offset) {
    if (!ecc.worn) return;
    ++MtdInternals::counts(dev).worn_blocks;
    dev.events().worn(ecc.corrected, offset);
}

void mark_unreadable(MtdDevice& dev, uint32_t first, uint32_t pages, uint8_t* data, uint8_t* oob) {
    const MtdGeometry& g = dev.geometry();
    MtdInternals::counts(dev).unreadable_pages += pages;
    std::memset(data + size_t{first} * g.writesize, 0xFF, size_t{pages} * g.writesize);
    if (oob) std::memset(oob + size_t{first} * g.oobsize, 0xFF, size_t{pages} * g.oobsize);
}

// One MEMREAD over `pages` pages. Returns 0, EUCLEAN or EBADMSG (the data and
// OOB were delivered), or -errno when nothing can be trusted.
int memread(MtdDevice& dev, uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
            EccResult& ecc) {
    const MtdGeometry& g = dev.geometry();
    mtd_read_req req{};
    req.start = offset;
    req.len = uint64_t{pages} * g.writesize;
    req.usr_data = reinterpret_cast<uintptr_t>(data);
    if (oob) {
        req.ooblen = uint64_t{pages} * g.oobsize;
        req.usr_oob = reinterpret_cast<uintptr_t>(oob);
    }
    req.mode = MTD_OPS_PLACE_OOB;
    int rc = -1;
    for (int tries = 0; tries < MTD_TRIES; ++tries) {
        rc = ::ioctl(dev.fd(), MEMREAD, &req);
        if (rc == 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    const int err = rc == 0 ? 0 : errno;
    if (err != 0 && err != EUCLEAN && err != EBADMSG) return -err;
    // The kernel hands back the lengths it delivered; a shorter answer left
    // the rest of the buffers as they were, and that is no read.
    if (req.len != uint64_t{pages} * g.writesize || (oob && req.ooblen != uint64_t{pages} * g.oobsize)) {
        return -EIO;
    }
    ecc.corrected += req.ecc_stats.corrected_bitflips;
    if (req.ecc_stats.max_bitflips > ecc.max_bitflips) ecc.max_bitflips = req.ecc_stats.max_bitflips;
    if (err == EUCLEAN && at_threshold(dev, req.ecc_stats.max_bitflips)) ecc.worn = true;
    return err == EBADMSG ? EBADMSG : 0;
}

// A block request that reported an uncorrectable page, or failed, is read
// again page by page to name the pages concerned and to save every other.
ReadResult read_pages_one_by_one(MtdDevice& dev, uint32_t offset, uint32_t pages, uint8_t* data,
                                 uint8_t* oob, EccResult& ecc) {
    const MtdGeometry& g = dev.geometry();
    ReadResult result = ReadResult::clean;
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t at = offset + i * g.writesize;
        uint8_t* page_oob = oob ? oob + size_t{i} * g.oobsize : nullptr;
        const int rc = memread(dev, at, 1, data + size_t{i} * g.writesize, page_oob, ecc);
        if (rc == EBADMSG) {
            say_uncorrectable(dev, at);
            result = worse(result, ReadResult::uncorrectable);
        } else if (rc < 0) {
            dev.events().system_error("ioctl", -rc);
            mark_unreadable(dev, i, 1, data, oob);
            result = ReadResult::unreadable;
        }
    }
    return result;
}

bool ecc_stats(MtdDevice& dev, mtd_ecc_stats& stats) {
    return ::ioctl(dev.fd(), ECCGETSTATS, &stats) == 0;
}

// Without the counters a page's ECC failure would pass for a clean read.
void ecc_not_counted(MtdDevice& dev, int err) {
    MtdReadCounts& counts = MtdInternals::counts(dev);
    if (!counts.ecc_unknown) dev.events().system_error("ioctl", err);
    counts.ecc_unknown = true;
}

// The same figures without MEMREAD: the data by read(), the OOB by
// MEMREADOOB, and the ECC counters before and after each page.
ReadResult read_pages_fallback(MtdDevice& dev, uint32_t offset, uint32_t pages, uint8_t* data,
                               uint8_t* oob, EccResult& ecc) {
    const MtdGeometry& g = dev.geometry();
    const int fd = dev.fd();
    const uint32_t page = g.writesize;
    MtdInternals::counts(dev).max_bitflips_unknown = true;
    if (::lseek(fd, offset, SEEK_SET) != static_cast<off_t>(offset)) {
        dev.events().system_error("lseek", errno);
        mark_unreadable(dev, 0, pages, data, oob);
        return ReadResult::unreadable;
    }
    ReadResult result = ReadResult::clean;
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t at = offset + i * page;
        mtd_ecc_stats before{}, after{};
        const bool counted = ecc_stats(dev, before);
        const int count_errno = counted ? 0 : errno;
        uint8_t* dest = data + size_t{i} * page;
        const ssize_t got = ::read(fd, dest, page);
        if (got != static_cast<ssize_t>(page)) {
            // A short read sets no error of its own.
            dev.events().system_error("read", got >= 0 ? EIO : errno);
            mark_unreadable(dev, i, 1, data, oob);
            result = ReadResult::unreadable;
            // The position after a failed read is unknown.
            if (::lseek(fd, at + page, SEEK_SET) < 0) return result;
            continue;
        }
        if (oob) {
            mtd_oob_buf request{at, g.oobsize, oob + size_t{i} * g.oobsize};
            if (::ioctl(fd, MEMREADOOB, &request) != 0) {
                dev.events().system_error("MEMREADOOB", errno);
                std::memset(request.ptr, 0xFF, g.oobsize);
                result = ReadResult::unreadable;
            }
        }
        if (counted && ecc_stats(dev, after)) {
            if (after.failed != before.failed) {
                say_uncorrectable(dev, at);
                result = worse(result, ReadResult::uncorrectable);
            }
            // Without MEMREAD only the page's sum is known, which is at
            // least its worst step's count.
            const uint32_t corrected = after.corrected - before.corrected;
            ecc.corrected += corrected;
            if (corrected > 0 && at_threshold(dev, corrected)) ecc.worn = true;
        } else {
            ecc_not_counted(dev, counted ? errno : count_errno);
        }
    }
    return result;
}

// The totals of the device kept for its owner.
void count_ecc(MtdDevice& dev, const EccResult& ecc) {
    MtdReadCounts& counts = MtdInternals::counts(dev);
    counts.corrected_bitflips += ecc.corrected;
    if (ecc.max_bitflips > counts.max_bitflips) counts.max_bitflips = ecc.max_bitflips;
}

}  // namespace

bool mtd_ecc_counters(MtdDevice& dev, uint32_t* corrected, uint32_t* failed) {
    mtd_ecc_stats stats{};
    if (!ecc_stats(dev, stats)) return false;
    *corrected = stats.corrected;
    *failed = stats.failed;
    return true;
}

namespace {

// One block's read, or a part of it, with the ECC's findings added to `ecc`
// rather than told.
ReadResult read_block_quietly(MtdDevice& dev, uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
                              EccResult& ecc) {
    ReadResult result = ReadResult::clean;
    if (memread_unknown(dev)) {
        result = read_pages_fallback(dev, offset, pages, data, oob, ecc);
    } else {
        const int rc = memread(dev, offset, pages, data, oob, ecc);
        if (rc == -ENOTTY || rc == -EOPNOTSUPP) {
            memread_unknown(dev) = true;
            ecc = EccResult{};
            result = read_pages_fallback(dev, offset, pages, data, oob, ecc);
        } else if (rc != 0) {
            // The counts of the page-by-page pass replace the block's.
            ecc = EccResult{};
            result = read_pages_one_by_one(dev, offset, pages, data, oob, ecc);
        }
    }
    return result;
}

}  // namespace

ReadResult mtd_read_block(MtdDevice& dev, uint32_t offset, uint32_t pages, uint8_t* data,
                          uint8_t* oob) {
    EccResult ecc;
    const ReadResult result = read_block_quietly(dev, offset, pages, data, oob, ecc);
    count_ecc(dev, ecc);
    say_corrected(dev, ecc, offset);
    return result;
}

ReadResult BlockRunRead::read(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob) {
    EccResult ecc;
    const ReadResult result = read_block_quietly(dev_, offset, pages, data, oob, ecc);
    corrected_ += ecc.corrected;
    if (ecc.max_bitflips > max_bitflips_) max_bitflips_ = ecc.max_bitflips;
    worn_ = worn_ || ecc.worn;
    return result;
}

bool BlockRunRead::finish() {
    EccResult ecc;
    ecc.corrected = corrected_;
    ecc.max_bitflips = max_bitflips_;
    ecc.worn = worn_;
    count_ecc(dev_, ecc);
    say_corrected(dev_, ecc, block_);
    const bool worn = worn_;
    corrected_ = 0;
    max_bitflips_ = 0;
    worn_ = false;
    return worn;
}

ReadResult mtd_read_blocks(MtdDevice& dev, uint32_t offset, uint32_t pages, uint8_t* data,
                           uint8_t* oob, BlockRead* each) {
    const MtdGeometry& g = dev.geometry();
    const uint32_t per_block = g.pages_per_block();
    if (!memread_unknown(dev) && pages > per_block) {
        EccResult ecc;
        const int rc = memread(dev, offset, pages, data, oob, ecc);
        if (rc == 0 && !ecc.worn) {
            count_ecc(dev, ecc);
            return ReadResult::clean;
        }
        if (rc == -ENOTTY || rc == -EOPNOTSUPP) memread_unknown(dev) = true;
        // The figures belong to single blocks: a request that has something
        // to tell (or failed, or isn't known) is read again block by block.
    }
    ReadResult result = ReadResult::clean;
    for (uint32_t done = 0; done < pages; done += per_block) {
        const uint32_t n = pages - done < per_block ? pages - done : per_block;
        const uint32_t worn_before = dev.read_counts().worn_blocks;
        const ReadResult one = mtd_read_block(dev, offset + done * g.writesize, n,
                                              data + size_t{done} * g.writesize,
                                              oob ? oob + size_t{done} * g.oobsize : nullptr);
        if (each) each[done / per_block] = BlockRead{one, dev.read_counts().worn_blocks != worn_before};
        result = worse(result, one);
    }
    return result;
}
