#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mtd/mtd.h"
#include "mtd/retry.h"

namespace {

bool ecc_stats(int fd, mtd_ecc_stats& stats) {
    return ::ioctl(fd, ECCGETSTATS, &stats) == 0;
}

}  // namespace

void MtdDevice::page_uncorrectable(uint32_t page_offset, BlockRead& seen) {
    ++seen.uncorrectable_pages;
    seen.result = worse(seen.result, ReadResult::uncorrectable);
    if (reads_told_) events_->uncorrectable(page_offset);
}

void MtdDevice::pages_unreadable(uint32_t first, uint32_t pages, uint8_t* data, uint8_t* oob,
                                 BlockRead& seen) {
    seen.unreadable_pages += pages;
    seen.result = ReadResult::unreadable;
    std::memset(data + size_t{first} * geo_.writesize, 0xFF, size_t{pages} * geo_.writesize);
    if (oob) std::memset(oob + size_t{first} * geo_.oobsize, 0xFF, size_t{pages} * geo_.oobsize);
}

// One MEMREAD over `pages` pages, its corrections added to `seen`. Returns
// 0, -EBADMSG for an uncorrectable page (the data and OOB were delivered all
// the same), or another -errno when nothing can be trusted. MEMREAD answers EUCLEAN for any
// corrected bitflip; the kernel's threshold, which a block's worst ECC step
// must reach to tell of wear, is applied here.
int MtdDevice::memread(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
                       BlockRead& seen) {
    mtd_read_req req{};
    req.start = offset;
    req.len = uint64_t{pages} * geo_.writesize;
    req.usr_data = reinterpret_cast<uintptr_t>(data);
    if (oob) {
        req.ooblen = uint64_t{pages} * geo_.oobsize;
        req.usr_oob = reinterpret_cast<uintptr_t>(oob);
    }
    req.mode = MTD_OPS_PLACE_OOB;
    const int rc = with_retries([&] { return or_errno(::ioctl(fd_.get(), MEMREAD, &req)); });
    if (rc < 0 && rc != -EUCLEAN && rc != -EBADMSG) return rc;
    // The kernel hands back the lengths it delivered; a shorter answer left
    // the rest of the buffers as they were, and that is no read.
    if (req.len != uint64_t{pages} * geo_.writesize ||
        (oob && req.ooblen != uint64_t{pages} * geo_.oobsize)) {
        return -EIO;
    }
    seen.corrected += req.ecc_stats.corrected_bitflips;
    if (req.ecc_stats.max_bitflips > seen.max_bitflips)
        seen.max_bitflips = req.ecc_stats.max_bitflips;
    if (rc == -EUCLEAN && req.ecc_stats.max_bitflips >= bitflip_threshold()) seen.worn = true;
    return rc == -EBADMSG ? rc : 0;
}

// A block request that reported an uncorrectable page, or failed, is read
// again page by page to name the pages concerned and to save every other.
void MtdDevice::read_pages_one_by_one(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
                                      BlockRead& seen) {
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t at = offset + i * geo_.writesize;
        uint8_t* page_oob = oob ? oob + size_t{i} * geo_.oobsize : nullptr;
        const int rc = memread(at, 1, data + size_t{i} * geo_.writesize, page_oob, seen);
        if (rc == -EBADMSG) {
            page_uncorrectable(at, seen);
        } else if (rc < 0) {
            events_->system_error("ioctl", -rc);
            pages_unreadable(i, 1, data, oob, seen);
        }
    }
}

// The same figures without MEMREAD: the data by read(), the OOB by
// MEMREADOOB, and the ECC counters before and after each page.
void MtdDevice::read_pages_fallback(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
                                    BlockRead& seen) {
    const int fd = fd_.get();
    const uint32_t page = geo_.writesize;
    seen.max_bitflips_unknown = true;
    if (::lseek(fd, offset, SEEK_SET) != static_cast<off_t>(offset)) {
        events_->system_error("lseek", errno);
        pages_unreadable(0, pages, data, oob, seen);
        return;
    }
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t at = offset + i * page;
        mtd_ecc_stats before{}, after{};
        const bool counted = ecc_stats(fd, before);
        const int count_errno = counted ? 0 : errno;
        uint8_t* dest = data + size_t{i} * page;
        const ssize_t got = ::read(fd, dest, page);
        if (got != static_cast<ssize_t>(page)) {
            // A short read sets no error of its own.
            events_->system_error("read", got >= 0 ? EIO : errno);
            pages_unreadable(i, 1, data, oob, seen);
            // The position after a failed read is unknown.
            if (::lseek(fd, at + page, SEEK_SET) < 0) return;
            continue;
        }
        if (oob) {
            mtd_oob_buf request{at, geo_.oobsize, oob + size_t{i} * geo_.oobsize};
            if (::ioctl(fd, MEMREADOOB, &request) != 0) {
                events_->system_error("MEMREADOOB", errno);
                std::memset(request.ptr, 0xFF, geo_.oobsize);
                seen.result = ReadResult::unreadable;
            }
        }
        if (counted && ecc_stats(fd, after)) {
            if (after.failed != before.failed) page_uncorrectable(at, seen);
            // Without MEMREAD only the page's sum is known, which is at
            // least its worst step's count.
            const uint32_t corrected = after.corrected - before.corrected;
            seen.corrected += corrected;
            if (corrected > 0 && corrected >= bitflip_threshold()) seen.worn = true;
        } else {
            // Without the counters a page's ECC failure would pass for a
            // clean read.
            if (!ecc_unknown_told_) events_->system_error("ioctl", counted ? errno : count_errno);
            ecc_unknown_told_ = true;
            seen.ecc_unknown = true;
        }
    }
}

bool MtdDevice::ecc_counters(uint32_t* corrected, uint32_t* failed) const {
    mtd_ecc_stats stats{};
    if (!ecc_stats(fd_.get(), stats)) return false;
    *corrected = stats.corrected;
    *failed = stats.failed;
    return true;
}

BlockRead MtdDevice::read_block_part(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob) {
    BlockRead seen;
    if (memread_unknown_) {
        read_pages_fallback(offset, pages, data, oob, seen);
        return seen;
    }
    const int rc = memread(offset, pages, data, oob, seen);
    if (rc == -ENOTTY || rc == -EOPNOTSUPP) {
        memread_unknown_ = true;
        seen = BlockRead{};
        read_pages_fallback(offset, pages, data, oob, seen);
    } else if (rc != 0) {
        // The counts of the page-by-page pass replace the block's.
        seen = BlockRead{};
        read_pages_one_by_one(offset, pages, data, oob, seen);
    }
    return seen;
}

void MtdDevice::tell_wear(uint32_t block, const BlockRead& whole) {
    if (whole.worn && reads_told_) events_->worn(whole.corrected, block);
}

BlockRead MtdDevice::read_block(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob) {
    const BlockRead seen = read_block_part(offset, pages, data, oob);
    tell_wear(offset, seen);
    return seen;
}

BlockRead MtdDevice::read_blocks(uint32_t offset, uint32_t pages, uint8_t* data, uint8_t* oob,
                                 BlockRead* each) {
    const uint32_t per_block = geo_.pages_per_block();
    if (!memread_unknown_ && pages > per_block) {
        BlockRead all;
        const int rc = memread(offset, pages, data, oob, all);
        if (rc == 0 && !all.worn) {
            if (each) {
                for (uint32_t done = 0; done < pages; done += per_block)
                    each[done / per_block] = BlockRead{};
            }
            return all;
        }
        if (rc == -ENOTTY || rc == -EOPNOTSUPP) memread_unknown_ = true;
        // The figures belong to single blocks: a request that has something
        // to tell (or failed, or isn't known) is read again block by block.
    }
    BlockRead sum;
    for (uint32_t done = 0; done < pages; done += per_block) {
        const uint32_t n = pages - done < per_block ? pages - done : per_block;
        const BlockRead one =
            read_block(offset + done * geo_.writesize, n, data + size_t{done} * geo_.writesize,
                       oob ? oob + size_t{done} * geo_.oobsize : nullptr);
        if (each) each[done / per_block] = one;
        sum.add(one);
    }
    return sum;
}
