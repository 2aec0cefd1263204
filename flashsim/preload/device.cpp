#include "preload/device.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/sys.h"

namespace flashsim {

using core::FaultKind;

namespace {

// State of one simulated device shared by all its descriptors in this process:
// the blocks programs marked bad (refreshed from the flash at every open) and
// the erases and page programs made so far, which power cuts count.
struct ProcessState {
    std::vector<uint32_t> marked;
    uint64_t operations = 0;
};

ProcessState& process_state(int mtd) {
    // Never freed: calls may still come in while the process exits.
    static auto* states = new std::unordered_map<int, ProcessState>;
    return (*states)[mtd];
}

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

bool known_mode(unsigned mode) {
    return mode == MTD_OPS_PLACE_OOB || mode == MTD_OPS_AUTO_OOB || mode == MTD_OPS_RAW;
}

// The request's mode, for the log, unless it is the usual MTD_OPS_PLACE_OOB.
std::string mode_text(unsigned mode) {
    if (mode == MTD_OPS_PLACE_OOB) return "";
    if (mode == MTD_OPS_AUTO_OOB) return " auto";
    if (mode == MTD_OPS_RAW) return " raw";
    return " mode " + std::to_string(mode);
}

bool is_ecc_result(int rc) {
    return rc == -EUCLEAN || rc == -EBADMSG;
}

}  // namespace

int mtd_number(const char* path) {
    if (path == nullptr || std::strncmp(path, "/dev/mtd", 8) != 0) return -1;
    const char* digits = path + 8;
    size_t n = std::strlen(digits);
    if (n == 0 || n > 6) return -1;
    // The kernel's nodes are /dev/mtd0, /dev/mtd1, ...: no /dev/mtd05.
    if (n > 1 && digits[0] == '0' && std::strspn(digits, "0123456789") == n) return no_such_mtd;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        v = v * 10 + (digits[i] - '0');
    }
    return v;
}

int Device::open(const std::string& dir, const core::Config& c, int mtd, int flags) {
    dir_ = dir;
    conf_ = c;
    layout_ = core::layout_of(c);
    mtd_ = mtd;
    accmode_ = flags & O_ACCMODE;
    std::vector<core::Fault> all;
    if (int rc = core::read_faults(dir, &all); rc < 0) return -EIO;
    for (const core::Fault& f : all)
        if (f.mtd == mtd) faults_.push_back(f);
    if (static_cast<size_t>(mtd) >= c.sizes.size() || has_fault(FaultKind::missing)) return -ENOENT;
    if ((flags & O_DIRECTORY) != 0) return -ENOTDIR;
    // As mtdchar_open for a partition without MTD_WRITEABLE.
    if (accmode_ != O_RDONLY && has_fault(FaultKind::readonly)) return -EACCES;
    std::vector<core::Marked> marked;
    if (core::read_marked(dir, &marked) < 0) return -EIO;
    ProcessState& state = process_state(mtd);
    state.marked.clear();
    for (const core::Marked& m : marked)
        if (m.mtd == mtd) state.marked.push_back(m.block);
    if (int rc = part_.open(dir, c, mtd); rc < 0) return -EIO;
    return 0;
}

const core::Fault* Device::find_fault(FaultKind kind, uint32_t index) const {
    for (const core::Fault& f : faults_) {
        if (f.kind != kind) continue;
        const core::FaultUnit unit = core::fault_unit(kind);
        if (unit == core::FaultUnit::device || unit == core::FaultUnit::value) return &f;
        if (f.index == index || f.index == core::every_block) return &f;
    }
    return nullptr;
}

int Device::take_once(FaultKind kind, uint64_t first, uint64_t last) {
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (it->kind != kind || it->index < first || it->index > last) {
            ++it;
            continue;
        }
        const core::Fault f = *it;
        it = faults_.erase(it);
        // Another descriptor, or another process, may have spent it already.
        const int rc = core::remove_fault(dir_, f);
        if (rc < 0) return -EIO;
        if (rc > 0) return -static_cast<int>(f.arg);
    }
    return 0;
}

int64_t Device::first_faulty_page(FaultKind kind, uint64_t first, uint64_t last) const {
    int64_t found = -1;
    for (const core::Fault& f : faults_)
        if (f.kind == kind && f.index >= first && f.index <= last && (found < 0 || f.index < found))
            found = f.index;
    return found;
}

bool Device::block_is_bad(uint32_t block) const {
    if (has_fault(FaultKind::bad, block)) return true;
    const std::vector<uint32_t>& marked = process_state(mtd_).marked;
    return std::find(marked.begin(), marked.end(), block) != marked.end();
}

uint32_t Device::bad_block_count() const {
    uint32_t n = 0;
    for (uint32_t b = 0; b < part_.blocks(); ++b) n += block_is_bad(b) ? 1 : 0;
    return n;
}

uint32_t Device::bitflip_threshold() const {
    const core::Fault* f = find_fault(FaultKind::bitflip_threshold);
    return f ? f->index : core::default_bitflip_threshold(layout_.strength);
}

// The free OOB bytes of the driver's layout, for MTD_OPS_AUTO_OOB: one run on
// every layout the simulator knows (Hamming's second region is empty).
uint32_t Device::oob_free_offset(unsigned mode) const {
    if (mode != MTD_OPS_AUTO_OOB || layout_.free.empty()) return 0;
    return layout_.free[0].offset;
}

uint32_t Device::oob_avail(unsigned mode) const {
    if (mode != MTD_OPS_AUTO_OOB) return conf_.oob;
    return layout_.free_bytes();
}

// The first byte of the first free OOB region (neither the bad-block marker
// nor an ECC byte) reads back inverted on an `oob-readback` page.
int Device::read_oob_cells(uint32_t page, uint32_t column, uint8_t* buf, size_t len) {
    if (int rc = part_.read_oob(page, column, buf, len); rc < 0) return rc;
    if (has_fault(FaultKind::oob_readback, page)) {
        const uint32_t at = core::oob_readback_byte(conf_);
        if (at >= column && at < column + len) buf[at - column] ^= 0xFF;
    }
    return 0;
}

// The cells may hold flips that the ECC corrects (`bitflips`: a page's first
// such fault in its first step, each further one in the next step; on a BCH
// chip more than its strength in a step make that step uncorrectable), flips
// it cannot correct (`ecc-fail` and pages a power cut tore: one bit more than
// the strength at the start of every step) or garbage it cannot see
// (`read-garbage`: every byte inverted). A raw read shows the cells as they
// are; an ECC read corrects what it can and counts the steps it read, which
// on large pages are only those the read touches (the kernel's sub-page
// reads) unless the whole page is read.
int Device::read_page(uint32_t page, uint32_t col, uint32_t len, uint8_t* out, bool raw,
                      bool whole_page, ReadStats* stats) {
    if (int rc = part_.read(uint64_t{page} * conf_.page + col, out, len); rc < 0) return rc;
    uint8_t torn = 0;
    if (int rc = part_.torn(page, 1, &torn); rc < 0) return rc;
    const bool dead = torn != 0 || has_fault(FaultKind::ecc_fail, page);
    // Damaged ECC bytes alone: the data is right, the ECC can't tell.
    const bool ecc_broken = dead || has_fault(FaultKind::readback_ebadmsg, page);
    const uint32_t step = layout_.step, strength = layout_.strength;
    const uint32_t steps = std::max<uint32_t>(conf_.page / step, 1);
    std::vector<uint32_t> flips;  // per step, from the first
    for (const core::Fault& f : faults_)
        if (f.kind == FaultKind::bitflips && f.index == page && flips.size() < steps)
            flips.push_back(f.arg);
    // Hamming keeps counting any number of flips as corrected, as an ECC
    // strong enough would report them; BCH gives up past its strength.
    auto fails = [&](uint32_t n) { return conf_.ecc != core::EccKind::hamming && n > strength; };
    auto flip_bits = [&](uint32_t from, uint32_t count) {
        for (uint32_t k = 0; k < count && k < step * 8; ++k) {
            const uint32_t at = from + k / 8;
            if (at >= col && at < col + len) out[at - col] ^= static_cast<uint8_t>(1u << (k % 8));
        }
    };
    if (has_fault(FaultKind::read_garbage, page))
        for (uint32_t i = 0; i < len; ++i) out[i] ^= 0xFF;
    if (dead) {
        for (uint32_t s = 0; s < steps; ++s) flip_bits(s * step, strength + 1);
    } else {
        for (uint32_t s = 0; s < flips.size(); ++s)
            if (raw || fails(flips[s])) flip_bits(s * step, flips[s]);
    }
    if (raw) return 0;
    uint32_t first_step = 0, last_step = steps - 1;
    if (!whole_page && conf_.page > 512 && len > 0) {
        first_step = col / step;
        last_step = (col + len - 1) / step;
    }
    if (ecc_broken) {
        stats->failed += last_step - first_step + 1;
        return 0;
    }
    for (uint32_t s = first_step; s <= last_step && s < flips.size(); ++s) {
        if (fails(flips[s])) {
            stats->failed += 1;
        } else {
            stats->corrected += flips[s];
            stats->max_bitflips = std::max(stats->max_bitflips, flips[s]);
        }
    }
    return 0;
}

// As mtd_read_oob with nand_read_oob under it: the request is checked against
// the device, an unknown mode refused, then pages are read one by one, their
// OOB following them for a data read. The ECC counters move as the driver's
// do; max_bitflips is only reported for a read without uncorrectable steps.
int Device::read_ops(Ops* ops, ReadStats* stats) {
    ops->retlen = ops->oobretlen = 0;
    if (ops->data == nullptr) ops->len = 0;
    if (ops->oob == nullptr) ops->ooblen = 0;
    if (ops->at + ops->len > part_.size()) return -EINVAL;
    const uint32_t avail = oob_avail(ops->mode);
    if (ops->ooblen != 0) {
        if (ops->ooboffs >= avail) return -EINVAL;
        const uint64_t max_oob =
            uint64_t{part_.pages() - static_cast<uint32_t>(ops->at / conf_.page)} * avail -
            ops->ooboffs;
        if (ops->ooblen > max_oob) return -EINVAL;
    }
    *stats = {};
    if (!known_mode(ops->mode)) return -enotsupp;
    const bool raw = ops->mode == MTD_OPS_RAW;
    const uint32_t oob_from = oob_free_offset(ops->mode) + ops->ooboffs;
    ReadStats s;
    int rc = 0;
    auto page = static_cast<uint32_t>(ops->at / conf_.page);
    if (ops->data == nullptr) {
        size_t left = ops->ooblen;
        for (; left > 0 && rc == 0; ++page) {
            if (has_fault(FaultKind::oob_fail, page)) {
                rc = -EIO;
                break;
            }
            const size_t n = std::min<size_t>(avail - ops->ooboffs, left);
            rc = read_oob_cells(page, oob_from, ops->oob + (ops->ooblen - left), n);
            if (rc == 0) left -= n;
        }
        ops->oobretlen = ops->ooblen - left;
        return rc;
    }
    auto col = static_cast<uint32_t>(ops->at % conf_.page);
    size_t left = ops->len, oob_left = ops->ooblen;
    while (left > 0) {
        const auto bytes = static_cast<uint32_t>(std::min<size_t>(conf_.page - col, left));
        if (has_fault(FaultKind::read_fail, page)) {
            rc = -EIO;
            break;
        }
        const bool whole = ops->oob != nullptr || bytes == conf_.page;
        rc = read_page(page, col, bytes, ops->data + (ops->len - left), raw, whole, &s);
        if (rc < 0) break;
        const size_t n = std::min<size_t>(oob_left, avail);
        if (n > 0) {
            if (has_fault(FaultKind::oob_fail, page)) {
                rc = -EIO;
                break;
            }
            rc = read_oob_cells(page, oob_from, ops->oob + (ops->ooblen - oob_left), n);
            if (rc < 0) break;
            oob_left -= n;
        }
        left -= bytes;
        col = 0;
        ++page;
    }
    ops->retlen = ops->len - left;
    if (ops->oob != nullptr) ops->oobretlen = ops->ooblen - oob_left;
    if (int err = part_.add_ecc({s.corrected, s.failed}); err < 0 && rc == 0) rc = err;
    stats->corrected = s.corrected;
    stats->failed = s.failed;
    if (rc < 0) return rc;
    if (s.failed > 0) return -EBADMSG;
    stats->max_bitflips = s.max_bitflips;
    return s.max_bitflips >= bitflip_threshold() ? -EUCLEAN : 0;
}

const core::Fault* Device::next_operation() {
    const uint64_t n = ++process_state(mtd_).operations;
    part_.add_operation();
    for (const core::Fault& f : faults_)
        if (f.kind == FaultKind::cut && f.index == n) return &f;
    return nullptr;
}

// The fault is spent before the process dies, so that a rerun goes through.
void Device::power_cut(const core::Fault& f, const char* what, uint64_t offset) {
    if (log_)
        sys::append_file(core::log_path(dir_), "mtd" + std::to_string(mtd_) + " cut " + what + " " +
                                                   hex(offset) + " -> SIGKILL\n");
    core::remove_fault(dir_, f);
    ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGKILL);
    for (;;) ::pause();
}

// A bad block refuses the program with EIO. A power cut leaves the page with
// half its data and no OOB, torn. A failing page takes the data, then reports
// EIO, as nandsim's weak pages.
int Device::program_page(uint32_t page, uint32_t col, const uint8_t* data, size_t len,
                         const uint8_t* oob, uint32_t oob_col, size_t ooblen, bool ecc) {
    const uint32_t pages_per_block = conf_.block / conf_.page;
    if (block_is_bad(page / pages_per_block)) return -EIO;
    const uint64_t at = uint64_t{page} * conf_.page + col;
    if (const core::Fault* cut = next_operation()) {
        part_.program_data(at, data, len / 2);
        part_.set_torn(page);
        part_.count_program(page);
        power_cut(*cut, "program", at);
    }
    if (len > 0)
        if (int rc = part_.program_data(at, data, len); rc < 0) return rc;
    if (ecc && len > 0) {
        // The driver's page buffer: the caller's OOB bytes, then its ECC
        // bytes over them.
        std::vector<uint8_t> whole(conf_.oob, 0xFF);
        if (ooblen > 0) std::memcpy(whole.data() + oob_col, oob, ooblen);
        core::place_ecc(layout_, conf_.page, col, data, static_cast<uint32_t>(len), whole.data());
        if (int rc = part_.program_oob(page, 0, whole.data(), whole.size()); rc < 0) return rc;
    } else if (ooblen > 0) {
        if (int rc = part_.program_oob(page, oob_col, oob, ooblen); rc < 0) return rc;
    }
    if (int rc = part_.count_program(page); rc < 0) return rc;
    if (has_fault(FaultKind::program_fail, page)) return -EIO;
    return 0;
}

// Erases one good block; a power cut leaves it half erased. A failing block is
// erased, then reports EIO, as nandsim's weak blocks.
int Device::erase_block(uint32_t block) {
    if (const core::Fault* cut = next_operation()) {
        part_.tear_erase(block);
        power_cut(*cut, "erase", uint64_t{block} * conf_.block);
    }
    if (int rc = part_.erase_block(block); rc < 0) return rc;
    if (has_fault(FaultKind::erase_fail, block)) return -EIO;
    return 0;
}

// As mtd_write_oob with nand_write_oob under it. An unknown mode writes
// nothing and reports success, as the kernel's does.
int Device::write_ops(Ops* ops) {
    ops->retlen = ops->oobretlen = 0;
    if (ops->data == nullptr) ops->len = 0;
    if (ops->oob == nullptr) ops->ooblen = 0;
    if (ops->at + ops->len > part_.size()) return -EINVAL;
    const uint32_t avail = oob_avail(ops->mode);
    if (ops->ooblen != 0) {
        if (ops->ooboffs >= avail) return -EINVAL;
        const uint64_t max_oob =
            uint64_t{part_.pages() - static_cast<uint32_t>(ops->at / conf_.page)} * avail -
            ops->ooboffs;
        if (ops->ooblen > max_oob) return -EINVAL;
    }
    if (!known_mode(ops->mode)) return 0;
    const uint32_t oob_from = oob_free_offset(ops->mode) + ops->ooboffs;
    auto page = static_cast<uint32_t>(ops->at / conf_.page);
    if (ops->data == nullptr) {
        // One page's OOB, from its column.
        if (ops->ooboffs + ops->ooblen > avail) return -EINVAL;
        if (page >= part_.pages()) return -EINVAL;
        if (int rc = program_page(page, 0, nullptr, 0, ops->oob, oob_from, ops->ooblen, false);
            rc < 0)
            return rc;
        ops->oobretlen = ops->ooblen;
        return 0;
    }
    if (ops->len == 0) return 0;
    if (ops->at % conf_.subpage != 0 || ops->len % conf_.subpage != 0) return -EINVAL;
    auto col = static_cast<uint32_t>(ops->at % conf_.page);
    size_t left = ops->len, oob_left = ops->ooblen;
    int rc = 0;
    while (left > 0) {
        const auto bytes = static_cast<uint32_t>(std::min<size_t>(conf_.page - col, left));
        const size_t n = ops->oob != nullptr ? std::min<size_t>(oob_left, avail) : 0;
        rc = program_page(page, col, ops->data + (ops->len - left), bytes,
                          ops->oob + (ops->ooblen - oob_left), oob_from, n,
                          ops->mode != MTD_OPS_RAW);
        if (rc < 0) break;
        oob_left -= n;
        left -= bytes;
        col = 0;
        ++page;
    }
    ops->retlen = ops->len - left;
    if (ops->oob != nullptr) ops->oobretlen = ops->ooblen;
    return rc;
}

// Reads stop at the end of the device; a read that covers a failing page fails
// whole, since the kernel hands back nothing from a read that reported an error.
// ECC results never reach read(): the data comes back, corrected or not.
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
    Ops ops;
    ops.at = *pos;
    ops.len = count;
    ops.data = static_cast<uint8_t*>(buf);
    ReadStats stats;
    if (int rc = read_ops(&ops, &stats); rc < 0 && !is_ecc_result(rc)) return rc;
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
    if (int rc = take_once(FaultKind::program_errno, at / conf_.page, (end - 1) / conf_.page);
        rc < 0)
        return rc;
    while (at < end) {
        const uint64_t page = at / conf_.page;
        const uint64_t piece = std::min<uint64_t>(end, (page + 1) * conf_.page) - at;
        if (int rc =
                program_page(static_cast<uint32_t>(page), static_cast<uint32_t>(at % conf_.page),
                             bytes + (at - *pos), static_cast<size_t>(piece), nullptr, 0, 0, true);
            rc < 0)
            return rc;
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
    // As mtdchar_ioctl: requests that change the flash need a descriptor open
    // for writing.
    const bool writable = accmode_ != O_RDONLY;
    switch (request) {
        case MEMGETINFO:
            *what = "MEMGETINFO";
            return get_info(arg);
        case MEMGETBADBLOCK:
            return get_bad_block(arg, what);
        case MEMSETBADBLOCK:
            // Counted whatever it answers, so a test can tell that none was made.
            part_.add_markbad_call();
            if (!writable) *what = "MEMSETBADBLOCK";
            return writable ? set_bad_block(arg, what) : -EPERM;
        case MEMERASE:
            return erase(arg, what);
        case MEMREADOOB:
            return read_oob(arg, what);
        case MEMWRITEOOB:
            if (!writable) *what = "MEMWRITEOOB";
            return writable ? write_oob(arg, what) : -EPERM;
        case MEMREAD:
            return mem_read(arg, what);
        case MEMWRITE:
            if (has_fault(FaultKind::memwrite_unknown)) break;
            if (!writable) *what = "MEMWRITE";
            return writable ? mem_write(arg, what) : -EPERM;
        case ECCGETSTATS:
            return ecc_stats(arg, what);
        case ECCGETLAYOUT:
            return ecc_layout(arg, what);
        default:
            break;
    }
    char name[32];
    std::snprintf(name, sizeof name, "0x%lx", request);
    *what = request == MEMWRITE ? "MEMWRITE" : name;
    return -ENOTTY;
}

int Device::get_info(void* arg) {
    if (has_fault(FaultKind::getinfo_fail)) return -EIO;
    if (arg == nullptr) return -EFAULT;
    mtd_info_user info{};
    info.type = MTD_NANDFLASH;
    // A partition the kernel made read-only lacks MTD_WRITEABLE.
    info.flags = has_fault(FaultKind::readonly) ? 0 : MTD_CAP_NANDFLASH;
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
    if (int rc = take_once(FaultKind::badblock_errno, block, block); rc < 0) return rc;
    if (has_fault(FaultKind::badblock_fail, block)) return -EIO;
    return block_is_bad(block) ? 1 : 0;
}

// As nand_block_markbad: a block already bad stays as it is; otherwise it is
// erased (a failed erase does not stop it), the marker goes into its first
// page's OOB, and the block counts as bad from then on, also when the marker
// could not be programmed (the kernel's table is updated all the same). A
// `markbad-fail-good` block is a chip without a table whose marker can't be
// programmed: erased, EIO, and it still reads good.
int Device::set_bad_block(void* arg, std::string* what) {
    *what = "MEMSETBADBLOCK";
    if (arg == nullptr) return -EFAULT;
    loff_t offset = 0;
    std::memcpy(&offset, arg, sizeof offset);
    *what += " " + hex(static_cast<uint64_t>(offset));
    if (offset < 0 || static_cast<uint64_t>(offset) >= part_.size()) return -EINVAL;
    const auto block = static_cast<uint32_t>(static_cast<uint64_t>(offset) / conf_.block);
    if (has_fault(FaultKind::badblock_fail, block)) return -EIO;
    if (block_is_bad(block)) return 0;
    erase_block(block);
    if (has_fault(FaultKind::markbad_fail_good, block)) return -EIO;
    const uint8_t marker = 0;
    const uint32_t first_page = block * (conf_.block / conf_.page);
    int rc =
        program_page(first_page, 0, nullptr, 0, &marker, core::bad_marker_offset(conf_), 1, false);
    if (int err = core::add_marked(dir_, {mtd_, block}); err < 0 && rc == 0) rc = err;
    process_state(mtd_).marked.push_back(block);
    return rc;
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
    if (int rc = take_once(FaultKind::erase_errno, start / conf_.block,
                           (start + length - 1) / conf_.block);
        rc < 0)
        return rc;
    for (uint64_t at = start; at < start + length; at += conf_.block) {
        const auto block = static_cast<uint32_t>(at / conf_.block);
        if (block_is_bad(block)) return -EIO;
        if (int rc = erase_block(block); rc < 0) return rc;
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
                if ((rc = read_oob_cells(page, col, request.ptr + done, piece)) < 0) break;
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

// MEMWRITEOOB: one page's OOB from the column `start` names, as
// mtdchar_writeoob; the count written goes back into `length`.
int Device::write_oob(void* arg, std::string* what) {
    *what = "MEMWRITEOOB";
    if (arg == nullptr) return -EFAULT;
    mtd_oob_buf request{};
    std::memcpy(&request, arg, sizeof request);
    char b[48];
    std::snprintf(b, sizeof b, " 0x%x %u", request.start, request.length);
    *what += b;
    if (request.length > 4096) return -EINVAL;
    const uint32_t column = request.start & (conf_.page - 1);
    if (column != 0 && request.length > conf_.oob - column) return -EINVAL;
    if (request.ptr == nullptr && request.length > 0) return -EFAULT;
    // An empty write still programs the page, with nothing but 0xFF.
    const uint8_t none = 0xFF;
    Ops ops;
    ops.at = request.start & ~uint64_t{conf_.page - 1};
    ops.ooblen = request.length;
    ops.ooboffs = column;
    ops.oob = request.length > 0 ? request.ptr : const_cast<uint8_t*>(&none);
    int rc = write_ops(&ops);
    const auto written = static_cast<uint32_t>(ops.oobretlen);
    std::memcpy(&static_cast<mtd_oob_buf*>(arg)->length, &written, sizeof written);
    return rc;
}

// MEMREAD, as mtdchar_read_ioctl: the request is served in pieces of at most
// one erase block (ending on a page boundary), each a driver read of its own;
// ECC results don't stop it, other errors do. The counts done and the ECC
// summary go back into the request; the result is EBADMSG for any
// uncorrectable step, else EUCLEAN for any corrected bit flip.
int Device::mem_read(void* arg, std::string* what) {
    *what = "MEMREAD";
    if (arg == nullptr) return -EFAULT;
    mtd_read_req req{};
    std::memcpy(&req, arg, sizeof req);
    *what += " " + hex(req.start) + " " + std::to_string(req.len) + " " +
             std::to_string(req.ooblen) + mode_text(req.mode);
    if (has_fault(FaultKind::memread_unknown)) return -ENOTTY;
    const uint64_t orig_len = req.len, orig_ooblen = req.ooblen;
    auto* usr_data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(req.usr_data));
    auto* usr_oob = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(req.usr_oob));
    if (usr_data == nullptr) req.len = 0;
    if (usr_oob == nullptr) req.ooblen = 0;
    req.ecc_stats = {};
    req.len &= 0xFFFFFFFFu;
    req.ooblen &= 0xFFFFFFFFu;
    int rc = 0;
    if (req.start > part_.size() || req.len > part_.size() - req.start) {
        rc = -EINVAL;
    } else {
        const size_t data_room = static_cast<size_t>(std::min<uint64_t>(req.len, conf_.block));
        const size_t oob_room = static_cast<size_t>(std::min<uint64_t>(req.ooblen, conf_.block));
        std::vector<uint8_t> data(data_room), oob(oob_room);
        // A `memread-short` page ends the request's data before it.
        uint64_t stop = UINT64_MAX;
        if (usr_data != nullptr && req.len > 0) {
            const int64_t at = first_faulty_page(FaultKind::memread_short, req.start / conf_.page,
                                                 (req.start + req.len - 1) / conf_.page);
            if (at >= 0) stop = std::max<uint64_t>(uint64_t(at) * conf_.page, req.start);
        }
        while (req.len > 0 || (usr_data == nullptr && req.ooblen > 0)) {
            Ops ops;
            ops.at = req.start;
            ops.mode = req.mode;
            ops.len = static_cast<size_t>(std::min<uint64_t>(req.len, data_room));
            ops.ooblen = static_cast<size_t>(std::min<uint64_t>(req.ooblen, oob_room));
            ops.data = data_room > 0 ? data.data() : nullptr;
            ops.oob = oob_room > 0 ? oob.data() : nullptr;
            if (ops.len == conf_.block) ops.len -= (req.start + ops.len) % conf_.page;
            if (stop != UINT64_MAX) {
                ops.len = static_cast<size_t>(std::min<uint64_t>(ops.len, stop - req.start));
                const uint64_t pages = (ops.len + conf_.page - 1) / conf_.page;
                ops.ooblen = static_cast<size_t>(
                    std::min<uint64_t>(ops.ooblen, pages * oob_avail(req.mode)));
                if (ops.len == 0) {
                    rc = -EUCLEAN;
                    break;
                }
            }
            ReadStats stats;
            rc = read_ops(&ops, &stats);
            req.ecc_stats.uncorrectable_errors += stats.failed;
            req.ecc_stats.corrected_bitflips += stats.corrected;
            req.ecc_stats.max_bitflips = std::max(req.ecc_stats.max_bitflips, stats.max_bitflips);
            if (rc < 0 && !is_ecc_result(rc)) break;
            if (ops.retlen > 0) std::memcpy(usr_data, data.data(), ops.retlen);
            if (ops.oobretlen > 0) std::memcpy(usr_oob, oob.data(), ops.oobretlen);
            req.start += ops.retlen;
            req.len -= ops.retlen;
            usr_data += ops.retlen;
            req.ooblen -= ops.oobretlen;
            usr_oob += ops.oobretlen;
        }
        if (stop != UINT64_MAX && rc == 0) rc = -EUCLEAN;
        if (rc == 0 || rc == -EUCLEAN) {
            if (req.ecc_stats.uncorrectable_errors > 0)
                rc = -EBADMSG;
            else if (req.ecc_stats.corrected_bitflips > 0)
                rc = -EUCLEAN;
        }
    }
    req.len = orig_len - req.len;
    req.ooblen = orig_ooblen - req.ooblen;
    std::memcpy(arg, &req, sizeof req);
    return rc;
}

// MEMWRITE, as mtdchar_write_ioctl: pieces of at most one erase block, each
// taking the OOB of its own pages; the first failure ends it. Nothing is
// written back into the request. The kernel loops for ever on a mode it does
// not know (its driver writes nothing and reports success); the simulator
// answers ENOTSUPP there instead.
int Device::mem_write(void* arg, std::string* what) {
    *what = "MEMWRITE";
    if (arg == nullptr) return -EFAULT;
    mtd_write_req req{};
    std::memcpy(&req, arg, sizeof req);
    *what += " " + hex(req.start) + " " + std::to_string(req.len) + " " +
             std::to_string(req.ooblen) + mode_text(req.mode);
    auto* usr_data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(req.usr_data));
    auto* usr_oob = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(req.usr_oob));
    if (usr_data == nullptr) req.len = 0;
    if (usr_oob == nullptr) req.ooblen = 0;
    req.len &= 0xFFFFFFFFu;
    req.ooblen &= 0xFFFFFFFFu;
    if (req.start > part_.size() || req.len > part_.size() - req.start) return -EINVAL;
    if (req.len > 0 || req.ooblen > 0) {
        const uint64_t first = req.start / conf_.page;
        const uint64_t last = req.len > 0 ? (req.start + req.len - 1) / conf_.page : first;
        if (int rc = take_once(FaultKind::memwrite_errno, first, last); rc < 0) return rc;
    }
    const size_t data_room = static_cast<size_t>(std::min<uint64_t>(req.len, conf_.block));
    const size_t oob_room = static_cast<size_t>(std::min<uint64_t>(req.ooblen, conf_.block));
    int rc = 0;
    while (req.len > 0 || (usr_data == nullptr && req.ooblen > 0)) {
        Ops ops;
        ops.at = req.start;
        ops.mode = req.mode;
        ops.len = static_cast<size_t>(std::min<uint64_t>(req.len, data_room));
        ops.ooblen = static_cast<size_t>(std::min<uint64_t>(req.ooblen, oob_room));
        ops.data = data_room > 0 ? usr_data : nullptr;
        ops.oob = oob_room > 0 ? usr_oob : nullptr;
        if (ops.len == conf_.block) ops.len -= (req.start + ops.len) % conf_.page;
        // A data write takes the OOB of the pages it writes, and no more.
        if (ops.len > 0 && ops.ooblen > 0) {
            const uint64_t pages =
                (req.start + ops.len - 1) / conf_.page - req.start / conf_.page + 1;
            ops.ooblen =
                static_cast<size_t>(std::min<uint64_t>(ops.ooblen, pages * oob_avail(req.mode)));
        }
        if (!known_mode(req.mode)) return -enotsupp;
        rc = write_ops(&ops);
        if (rc < 0) break;
        req.start += ops.retlen;
        req.len -= ops.retlen;
        usr_data += ops.retlen;
        req.ooblen -= ops.oobretlen;
        usr_oob += ops.oobretlen;
    }
    return rc;
}

int Device::ecc_stats(void* arg, std::string* what) {
    *what = "ECCGETSTATS";
    if (has_fault(FaultKind::eccstats_fail)) return -EIO;
    if (arg == nullptr) return -EFAULT;
    core::EccCounters counters;
    if (int rc = part_.ecc(&counters); rc < 0) return -EIO;
    mtd_ecc_stats stats{};
    stats.corrected = counters.corrected;
    stats.failed = counters.failed;
    stats.badblocks = bad_block_count();
    stats.bbtblocks = 0;
    std::memcpy(arg, &stats, sizeof stats);
    return 0;
}

// ECCGETLAYOUT, as mtdchar's shrink_ecclayout: the ECC positions, cut off at
// 64 entries (eccbytes counts the ones given), and the free regions.
int Device::ecc_layout(void* arg, std::string* what) {
    *what = "ECCGETLAYOUT";
    if (arg == nullptr) return -EFAULT;
    nand_ecclayout_user out{};
    for (uint32_t pos : layout_.eccpos) {
        if (out.eccbytes >= MTD_MAX_ECCPOS_ENTRIES) break;
        out.eccpos[out.eccbytes++] = pos;
    }
    for (size_t i = 0; i < layout_.free.size() && i < MTD_MAX_OOBFREE_ENTRIES; ++i) {
        out.oobfree[i].offset = layout_.free[i].offset;
        out.oobfree[i].length = layout_.free[i].length;
        out.oobavail += layout_.free[i].length;
    }
    std::memcpy(arg, &out, sizeof out);
    return 0;
}

}  // namespace flashsim
