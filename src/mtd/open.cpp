/*
 * Brings a device into use and answers questions about it from the kernel. open() works on a local
 * descriptor through lock, geometry and buffer, and hands it to the object only when all have
 * succeeded. The bitflip threshold and the OOB layout are fetched at first use and kept until the
 * next open() resets them. The sysfs lookup needs only a path, so it also works without an open
 * device.
 */
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mtd/geometry.h"
#include "mtd/mtd.h"

// Without waiting: a second writer is refused at once rather than queued
// behind a job that may run for minutes, and before it touches anything.
MtdOpen MtdDevice::take_lock(int fd, MtdAccess access, const char* path) {
    const int how = (access == MTD_WRITE ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (::flock(fd, how) != 0) {
        // A signal says nothing about who holds the lock, so ask again.
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            events_->busy(path);
            return MtdOpen::busy;
        }
        events_->system_error("flock", errno);
        return MtdOpen::failed;
    }
    return MtdOpen::opened;
}

MtdOpen MtdDevice::open(const char* path, MtdAccess access, uint32_t whole_pages) {
    events_->opening(path);
    // Drops the earlier descriptor first: its flock would otherwise make this object's own second
    // open of the same device look busy. After a failure below the object is therefore closed,
    // though path_ and geo_ still hold the earlier device's values.
    fd_.reset();
    const int flags = access == MTD_WRITE ? (O_RDWR | O_SYNC) : O_RDONLY;
    // Owned locally, so each early return below closes it and gives up the lock with it.
    UniqueFd fd(::open(path, flags | O_CLOEXEC));
    if (!fd.valid()) {
        events_->system_error("open", errno);
        return MtdOpen::failed;
    }
    const MtdOpen locked = take_lock(fd.get(), access, path);
    if (locked != MtdOpen::opened) return locked;
    mtd_info_user info{};
    if (::ioctl(fd.get(), MEMGETINFO, &info) != 0) {
        events_->system_error("ioctl", errno);
        return MtdOpen::failed;
    }
    const MtdGeometry g{info.size, info.erasesize, info.writesize, info.oobsize};
    // A 5 GiB partition cut to 32 bits would pass as 1 GiB; the seek shows its real length.
    int64_t true_size = ::lseek(fd.get(), 0, SEEK_END);
    if (true_size < 0) true_size = info.size;
    if (const GeometryProblem problem = geometry_problem(g, true_size, whole_pages);
        problem.found()) {
        events_->unusable_geometry(path, problem.text);
        return MtdOpen::failed;
    }
    // One byte per block, 1024 for 128 MiB in 128 KiB blocks. blocks() divides by erasesize, which
    // the geometry check has just shown not to be 0.
    answers_ = HeapBuffer(g.blocks());
    if (!answers_.valid()) {
        events_->system_error("malloc", ENOMEM);
        return MtdOpen::failed;
    }
    answers_.fill(0);  // unknown
    geo_ = g;
    std::snprintf(path_, sizeof path_, "%s", path);
    query_failures_ = 0;
    memread_unknown_ = memwrite_unknown_ = ecc_unknown_told_ = false;
    threshold_ = 0;
    layout_ = Layout::unknown;
    retired_ = 0;
    // The cast is a move. It comes last, so is_open() turns true only when the state above belongs
    // to this device.
    fd_ = static_cast<UniqueFd&&>(fd);
    return MtdOpen::opened;
}

bool MtdDevice::sysfs_attribute_of(const char* path, const char* attribute, char* text,
                                   size_t size) {
    // "/dev/mtd3" gives "mtd3"; a path without a slash is taken whole.
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    char file[128];
    const int n = std::snprintf(file, sizeof file, "/sys/class/mtd/%s/%s", name, attribute);
    // A cut path could name another attribute, and a size of 0 would make size - 1 below wrap
    // around.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof file || size == 0) return false;
    UniqueFd fd(::open(file, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    const ssize_t got = ::read(fd.get(), text, size - 1);
    if (got <= 0) return false;
    size_t len = static_cast<size_t>(got);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    text[len] = '\0';
    // An attribute holding nothing but a line end counts as not given.
    return len > 0;
}

// 1 when the attribute is missing or unreadable.
uint32_t MtdDevice::bitflip_threshold() {
    if (threshold_ == 0) {
        char text[16];
        const unsigned long value = sysfs_attribute("bitflip_threshold", text, sizeof text)
                                        ? std::strtoul(text, nullptr, 10)
                                        : 0;
        // Never stores 0, which marks the threshold as not yet asked for; text that is no number
        // parses as 0 and becomes 1 too.
        threshold_ = value == 0 || value > UINT32_MAX ? 1 : static_cast<uint32_t>(value);
    }
    return threshold_;
}

const uint8_t* MtdDevice::user_oob_bytes() {
    if (layout_ == Layout::unknown) {
        // Set before trying, so a failure is remembered and not asked about or told again until
        // the next open().
        layout_ = Layout::none;
        nand_ecclayout_user layout{};
        user_oob_ = HeapBuffer(geo_.oobsize);
        if (!user_oob_.valid()) {
            events_->system_error("malloc", ENOMEM);
        } else if (::ioctl(fd_.get(), ECCGETLAYOUT, &layout) == 0) {
            // The ioctl gives at most eight free regions (and cuts the ECC
            // positions at 64): a byte it doesn't list is taken as the
            // driver's, which only means it is not compared.
            user_oob_.fill(0);
            for (const nand_oobfree& f : layout.oobfree) {
                // A region at offset 2 of length 38 flags bytes 2 to 39. The 64-bit sum can't
                // wrap, and oobsize bounds the writes whatever the driver reports.
                for (uint64_t i = f.offset; i < uint64_t{f.offset} + f.length && i < geo_.oobsize;
                     ++i) {
                    user_oob_.data()[i] = 1;
                }
            }
            layout_ = Layout::known;
        }
    }
    return layout_ == Layout::known ? user_oob_.data() : nullptr;
}
