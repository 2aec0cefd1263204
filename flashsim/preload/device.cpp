#include "preload/device.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace flashsim {

using core::FaultKind;

int mtd_number(const char* path) {
    if (path == nullptr || std::strncmp(path, "/dev/mtd", 8) != 0) return -1;
    const char* digits = path + 8;
    size_t n = std::strlen(digits);
    if (n == 0 || n > 6) return -1;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        v = v * 10 + (digits[i] - '0');
    }
    return v;
}

int Device::open(const std::string& dir, const core::Config& c, int mtd, int flags) {
    conf_ = c;
    mtd_ = mtd;
    accmode_ = flags & O_ACCMODE;
    std::vector<core::Fault> all;
    if (int rc = core::read_faults(dir, &all); rc < 0) return -EIO;
    for (const core::Fault& f : all)
        if (f.mtd == mtd) faults_.push_back(f);
    if (static_cast<size_t>(mtd) >= c.sizes.size() || has_fault(FaultKind::missing)) return -ENOENT;
    if ((flags & O_DIRECTORY) != 0) return -ENOTDIR;
    if (int rc = part_.open(dir, c, mtd); rc < 0) return -EIO;
    return 0;
}

bool Device::has_fault(FaultKind kind, uint32_t index) const {
    for (const core::Fault& f : faults_) {
        if (f.kind != kind) continue;
        if (core::fault_unit(kind) == core::FaultUnit::device) return true;
        if (f.index == index || f.index == core::every_block) return true;
    }
    return false;
}

int64_t Device::first_faulty_page(FaultKind kind, uint64_t first, uint64_t last) const {
    int64_t found = -1;
    for (const core::Fault& f : faults_)
        if (f.kind == kind && f.index >= first && f.index <= last && (found < 0 || f.index < found))
            found = f.index;
    return found;
}

// Reads stop at the end of the device; a read that covers a failing page fails
// whole, since the kernel hands back nothing from a read that reported an error.
ssize_t Device::read(void* buf, size_t count, uint64_t* pos) {
    if (accmode_ == O_WRONLY) return -EBADF;
    const uint64_t size = part_.size();
    if (*pos >= size) return 0;
    count = static_cast<size_t>(std::min<uint64_t>(count, size - *pos));
    if (count == 0) return 0;
    if (buf == nullptr) return -EFAULT;
    const uint64_t first = *pos / conf_.page, last = (*pos + count - 1) / conf_.page;
    if (first_faulty_page(FaultKind::read_fail, first, last) >= 0) return -EIO;
    // A short page cuts a read that runs over its middle there.
    for (const core::Fault& f : faults_) {
        if (f.kind != FaultKind::read_short) continue;
        const uint64_t middle = uint64_t{f.index} * conf_.page + conf_.page / 2;
        if (middle > *pos && middle < *pos + count) count = static_cast<size_t>(middle - *pos);
    }
    if (int rc = part_.read(*pos, static_cast<uint8_t*>(buf), count); rc < 0) return rc;
    // Garbage comes back as success, as from a page whose ECC failed.
    for (const core::Fault& f : faults_) {
        if (f.kind != FaultKind::read_garbage) continue;
        const uint64_t from = std::max<uint64_t>(*pos, uint64_t{f.index} * conf_.page);
        const uint64_t to = std::min<uint64_t>(*pos + count, uint64_t{f.index + 1} * conf_.page);
        for (uint64_t at = from; at < to; ++at) static_cast<uint8_t*>(buf)[at - *pos] ^= 0xFF;
    }
    *pos += count;
    return static_cast<ssize_t>(count);
}

// A write must start and end on a sub-page boundary. Pages are programmed one
// after another; the first that can't be programmed ends the write with EIO,
// and the pages before it stay programmed.
ssize_t Device::write(const void* buf, size_t count, uint64_t* pos) {
    if (accmode_ == O_RDONLY) return -EBADF;
    const uint64_t size = part_.size();
    if (*pos >= size) return -ENOSPC;
    count = static_cast<size_t>(std::min<uint64_t>(count, size - *pos));
    if (count == 0) return 0;
    if (*pos % conf_.subpage != 0 || count % conf_.subpage != 0) return -EINVAL;
    if (buf == nullptr) return -EFAULT;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    uint64_t at = *pos;
    const uint64_t end = *pos + count;
    while (at < end) {
        const uint64_t page = at / conf_.page;
        const uint64_t piece = std::min<uint64_t>(end, (page + 1) * conf_.page) - at;
        if (block_is_bad(static_cast<uint32_t>(at / conf_.block))) return -EIO;
        if (int rc = part_.program(at, bytes + (at - *pos), static_cast<size_t>(piece)); rc < 0)
            return rc;
        // Like nandsim's weak pages: the page takes the data, and the program
        // is reported as failed all the same.
        if (has_fault(FaultKind::program_fail, static_cast<uint32_t>(page))) return -EIO;
        at += piece;
    }
    *pos = end;
    return static_cast<ssize_t>(count);
}

// As the kernel's fixed-size seek: any position from 0 to the size, the size
// itself included, and SEEK_DATA / SEEK_HOLE as on a file without holes.
int64_t Device::lseek(int64_t offset, int whence) {
    const auto size = static_cast<int64_t>(part_.size());
    int64_t target = 0;
    switch (whence) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            if (offset == 0) return static_cast<int64_t>(pos_);
            target = static_cast<int64_t>(pos_) + offset;
            break;
        case SEEK_END:
            target = size + offset;
            break;
        case SEEK_DATA:
            if (offset < 0 || offset >= size) return -ENXIO;
            target = offset;
            break;
        case SEEK_HOLE:
            if (offset < 0 || offset >= size) return -ENXIO;
            target = size;
            break;
        default:
            return -EINVAL;
    }
    if (target < 0 || target > size) return -EINVAL;
    pos_ = static_cast<uint64_t>(target);
    return target;
}

int Device::ioctl(unsigned long request, void* arg, std::string* what) {
    switch (request) {
        case MEMGETINFO:
            *what = "MEMGETINFO";
            return get_info(arg);
        case MEMGETBADBLOCK:
            return get_bad_block(arg, what);
        case MEMERASE:
            return erase(arg, what);
        case MEMREADOOB:
            return read_oob(arg, what);
        default: {
            char name[32];
            std::snprintf(name, sizeof name, "0x%lx", request);
            *what = name;
            return -ENOTTY;
        }
    }
}

int Device::get_info(void* arg) {
    if (has_fault(FaultKind::getinfo_fail)) return -EIO;
    if (arg == nullptr) return -EFAULT;
    mtd_info_user info{};
    info.type = MTD_NANDFLASH;
    info.flags = MTD_CAP_NANDFLASH;
    info.size = part_.size();
    info.erasesize = has_fault(FaultKind::zero_block) ? 0 : conf_.block;
    info.writesize = has_fault(FaultKind::zero_page) ? 0 : conf_.page;
    info.oobsize = conf_.oob;
    std::memcpy(arg, &info, sizeof info);
    return 0;
}

int Device::get_bad_block(void* arg, std::string* what) {
    *what = "MEMGETBADBLOCK";
    if (arg == nullptr) return -EFAULT;
    loff_t offset = 0;
    std::memcpy(&offset, arg, sizeof offset);
    char b[32];
    std::snprintf(b, sizeof b, " 0x%llx", static_cast<unsigned long long>(offset));
    *what += b;
    if (offset < 0 || static_cast<uint64_t>(offset) >= part_.size()) return -EINVAL;
    const auto block = static_cast<uint32_t>(static_cast<uint64_t>(offset) / conf_.block);
    if (has_fault(FaultKind::badblock_fail, block)) return -EIO;
    return block_is_bad(block) ? 1 : 0;
}

// The kernel checks the range against the device first, lets an empty range
// through, then wants whole blocks. It erases block by block and stops at the
// first bad or failing block; the blocks before it stay erased.
int Device::erase(void* arg, std::string* what) {
    *what = "MEMERASE";
    if (accmode_ == O_RDONLY) return -EPERM;
    if (arg == nullptr) return -EFAULT;
    erase_info_user request{};
    std::memcpy(&request, arg, sizeof request);
    char b[48];
    std::snprintf(b, sizeof b, " 0x%x 0x%x", request.start, request.length);
    *what += b;
    const uint64_t size = part_.size(), start = request.start, length = request.length;
    if (start >= size || length > size - start) return -EINVAL;
    if (length == 0) return 0;
    if (start % conf_.block != 0 || length % conf_.block != 0) return -EINVAL;
    for (uint64_t at = start; at < start + length; at += conf_.block) {
        const auto block = static_cast<uint32_t>(at / conf_.block);
        if (block_is_bad(block)) return -EIO;
        if (int rc = part_.erase_block(block); rc < 0) return rc;
        // Like nandsim's weak blocks: erased, and reported as failed.
        if (has_fault(FaultKind::erase_fail, block)) return -EIO;
    }
    return 0;
}

// MEMREADOOB: `start` names the page, and its offset within the page names
// the first OOB byte. A length beyond one page's OOB runs on into the OOB of
// the following pages. The count read is written back into `length`.
int Device::read_oob(void* arg, std::string* what) {
    *what = "MEMREADOOB";
    if (arg == nullptr) return -EFAULT;
    mtd_oob_buf request{};
    std::memcpy(&request, arg, sizeof request);
    char b[48];
    std::snprintf(b, sizeof b, " 0x%x %u", request.start, request.length);
    *what += b;
    const uint32_t length = request.length, page_size = conf_.page, oob = conf_.oob;
    if (length > 4096) return -EINVAL;
    const uint32_t column = request.start & (page_size - 1);
    const uint64_t page_start = request.start & ~uint64_t{page_size - 1};
    // Unsigned as in the kernel: a column past the OOB gets by this test and
    // fails the next one, which reports a count.
    if (column != 0 && length > oob - column) return -EINVAL;
    // From here on the kernel reports the count read back even on failure.
    uint32_t done = 0;
    int rc = 0;
    const uint64_t pages_left =
        page_start > part_.size() ? 0 : part_.pages() - page_start / page_size;
    if (page_start > part_.size()) {
        rc = -EINVAL;
    } else if (length != 0) {
        if (column >= oob || length > pages_left * oob - column) {
            rc = -EINVAL;
        } else if (request.ptr == nullptr) {
            rc = -EFAULT;
        } else {
            auto page = static_cast<uint32_t>(page_start / page_size);
            uint32_t col = column;
            while (done < length) {
                if (has_fault(FaultKind::oob_fail, page)) {
                    rc = -EIO;
                    break;
                }
                const uint32_t piece = std::min(length - done, oob - col);
                if ((rc = part_.read_oob(page, col, request.ptr + done, piece)) < 0) break;
                done += piece;
                col = 0;
                ++page;
            }
        }
    }
    auto* user = static_cast<mtd_oob_buf*>(arg);
    std::memcpy(&user->length, &done, sizeof done);
    return rc;
}

}  // namespace flashsim
