/*
 * Gives a handle on a simulated flash kept in a directory. The handle holds the absolute path, the
 * geometry and the partition sizes. Cell contents, counters, faults and the log are read from the
 * directory on each call, so they show what other processes have done since. Core and sys calls
 * report failure as a negative errno, which becomes a runtime_error, while unusable arguments
 * raise invalid_argument.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "core/config.h"
#include "core/faults.h"
#include "core/launch.h"
#include "core/partition.h"
#include "core/sys.h"
#include "flashsim/flashsim.h"

namespace flashsim {
namespace {
// Takes the negative errno as returned and negates it for strerror, so callers must have tested rc
// < 0 first.
[[noreturn]] void fail(const std::string& what, int rc) {
    throw std::runtime_error("flashsim: " + what + ": " + std::strerror(-rc));
}

// Whatever is neither bch4 nor bch8 becomes Hamming, without an error. A new mode has to be added
// both here and in ecc_of, or a flash would reopen with a different mode from the one it was
// created with.
core::EccKind ecc_kind(Ecc e) {
    return e == Ecc::bch4   ? core::EccKind::bch4
           : e == Ecc::bch8 ? core::EccKind::bch8
                            : core::EccKind::hamming;
}

Ecc ecc_of(core::EccKind k) {
    return k == core::EccKind::bch4   ? Ecc::bch4
           : k == core::EccKind::bch8 ? Ecc::bch8
                                      : Ecc::hamming;
}

core::Config config_of(Geometry g, std::vector<uint32_t> sizes) {
    // The initialisers are positional and must follow the member order of core::Config.
    core::Config c{g.page,           g.block,        g.oob, core::subpage_for(g.page),
                   std::move(sizes), ecc_kind(g.ecc)};
    // A null result means the config is usable. Checking before create_flash runs means a bad
    // geometry or size list throws with nothing created.
    if (const char* why = core::config_problem(c))
        throw std::invalid_argument(std::string("flashsim: ") + why);
    return c;
}
}  // namespace

Geometry geometry_for_page(uint32_t page, Ecc ecc) {
    core::Config c;
    if (!core::preset_for_page(page, &c))
        throw std::invalid_argument("flashsim: no geometry with " + std::to_string(page) +
                                    "-byte pages");
    // The ECC mode comes from the caller; the preset supplies only the page, block and OOB sizes.
    return {c.page, c.block, c.oob, ecc};
}

std::vector<uint32_t> default_layout() {
    return core::default_sizes();
}

Flash Flash::create(const std::string& dir, Geometry g, std::vector<uint32_t> sizes) {
    core::Config c = config_of(g, std::move(sizes));
    std::string abs = core::absolute(dir);
    if (int rc = core::create_flash(abs, c); rc < 0) fail("create " + abs, rc);
    // Reading the stored config back makes the handle describe what is on disk rather than repeat
    // the arguments.
    return open(abs);
}

Flash Flash::open(const std::string& dir) {
    Flash f;
    // An absolute path keeps the handle on the same flash if the process later changes its working
    // directory.
    f.dir_ = core::absolute(dir);
    core::Config c;
    if (int rc = core::read_config(f.dir_, &c); rc < 0) fail("open " + f.dir_, rc);
    f.geometry_ = {c.page, c.block, c.oob, ecc_of(c.ecc)};
    f.sizes_ = c.sizes;
    return f;
}

uint32_t Flash::size(int mtd) const {
    // Negative numbers have to be refused before the cast below, which would turn -1 into a huge
    // index.
    if (mtd < 0 || mtd >= partitions())
        throw std::invalid_argument("flashsim: no partition mtd" + std::to_string(mtd));
    return sizes_[static_cast<size_t>(mtd)];
}

std::vector<uint8_t> Flash::file(int mtd, const char* suffix) const {
    // Called for its range check alone, so a wrong number gives invalid_argument instead of a file
    // error.
    size(mtd);
    std::string text;
    std::string path = core::part_path(dir_, mtd, suffix);
    if (int rc = sys::read_file(path, &text); rc < 0) fail(path, rc);
    // Despite the braces, the string iterators select the vector's range constructor, and each
    // char becomes one byte.
    return {text.begin(), text.end()};
}

std::vector<uint8_t> Flash::data(int mtd) const {
    return file(mtd, ".data");
}
std::vector<uint8_t> Flash::oob(int mtd) const {
    return file(mtd, ".oob");
}
std::vector<uint8_t> Flash::program_counts(int mtd) const {
    return file(mtd, ".prog");
}
std::vector<uint8_t> Flash::erase_counts(int mtd) const {
    return file(mtd, ".erase");
}

void Flash::program(int mtd, uint32_t offset, const std::vector<uint8_t>& bytes) {
    // The sum is taken in 64 bits: in 32, offset 0xFFFFFFFF plus 2 bytes would wrap to 1 and pass.
    // The call to size() also rejects a bad mtd.
    if (uint64_t{offset} + bytes.size() > size(mtd))
        throw std::invalid_argument("flashsim: program past the end of mtd" + std::to_string(mtd));
    core::Config c;
    if (int rc = core::read_config(dir_, &c); rc < 0) fail("open " + dir_, rc);
    core::Partition part;
    if (int rc = part.open(dir_, c, mtd); rc < 0) fail("open mtd" + std::to_string(mtd), rc);
    const core::EccLayout layout = core::layout_of(c);
    // One buffer serves every page. Refilling it with 0xFF in the loop drops the previous page's
    // ECC bytes, and 0xFF leaves NAND cells as they are, since programming only clears bits.
    std::vector<uint8_t> oob(c.oob);
    uint64_t at = offset;
    const uint64_t end = uint64_t{offset} + bytes.size();
    while (at < end) {
        // Cuts at the next page boundary or at the end, whichever is nearer. With 2048-byte pages,
        // 2000 bytes at offset 3000 go as 1096 bytes up to 4096, then 904 up to 5000. Empty input
        // never enters the loop.
        uint64_t piece = std::min<uint64_t>(end, (at / c.page + 1) * c.page) - at;
        const uint8_t* data = bytes.data() + (at - offset);
        const auto page = static_cast<uint32_t>(at / c.page);
        // As an ECC-mode write: the driver's ECC bytes go into the OOB.
        std::fill(oob.begin(), oob.end(), 0xFF);
        core::place_ecc(layout, c.page, static_cast<uint32_t>(at % c.page), data,
                        static_cast<uint32_t>(piece), oob.data());
        // The OOB is written only once the data has gone in. A failure throws at once, and pages
        // finished earlier stay programmed.
        int rc = part.program(at, data, piece);
        if (rc == 0) rc = part.program_oob(page, 0, oob.data(), oob.size());
        if (rc < 0) fail("program mtd" + std::to_string(mtd), rc);
        at += piece;
    }
}

void Flash::fault(int mtd, const std::string& kind, uint32_t index, uint32_t arg) {
    core::Fault f;
    f.mtd = mtd;
    f.index = index;
    f.arg = arg;
    if (!core::parse_fault_kind(kind, &f.kind))
        throw std::invalid_argument("flashsim: unknown fault " + kind);
    // A device-wide fault has no index and some kinds take no argument, so stray values are zeroed
    // before they reach add_fault.
    if (core::fault_unit(f.kind) == core::FaultUnit::device) f.index = 0;
    if (!core::fault_has_arg(f.kind)) f.arg = 0;
    core::Config c;
    if (int rc = core::read_config(dir_, &c); rc < 0) fail("open " + dir_, rc);
    std::string why;
    // A filled why explains what is wrong with the request and becomes invalid_argument; otherwise
    // only the error code is left to report.
    if (int rc = core::add_fault(dir_, c, f, &why); rc < 0) {
        if (!why.empty()) throw std::invalid_argument("flashsim: " + why);
        fail("fault", rc);
    }
}

std::vector<std::string> Flash::fault_lines() const {
    std::string text;
    // A missing file is an error here, whereas log_lines takes a missing log as an empty one.
    if (int rc = sys::read_file(core::faults_path(dir_), &text); rc < 0) fail("faults", rc);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

EccStats Flash::ecc_stats(int mtd) const {
    size(mtd);
    core::EccCounters c;
    if (int rc = core::read_ecc(dir_, mtd, &c); rc < 0) fail("ECC counters", rc);
    std::vector<core::Fault> faults;
    if (int rc = core::read_faults(dir_, &faults); rc < 0) fail("faults", rc);
    std::vector<uint32_t> bad = marked_blocks(mtd);
    for (const core::Fault& f : faults)
        if (f.mtd == mtd && f.kind == core::FaultKind::bad) bad.push_back(f.index);
    // A block may be both marked and named by a bad fault, but must count once. Sorting comes
    // first because unique drops only neighbouring duplicates: marks 3 and 7 with a fault on 3
    // give 3, 7, 3, then 3, 3, 7, and a count of 2.
    std::sort(bad.begin(), bad.end());
    bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
    return {c.corrected, c.failed, static_cast<uint32_t>(bad.size())};
}

std::vector<uint32_t> Flash::marked_blocks(int mtd) const {
    size(mtd);
    std::vector<core::Marked> all;
    if (int rc = core::read_marked(dir_, &all); rc < 0) fail("marked blocks", rc);
    std::vector<uint32_t> blocks;
    for (const core::Marked& m : all)
        if (m.mtd == mtd) blocks.push_back(m.block);
    return blocks;
}

void Flash::tear(int mtd, uint32_t page) {
    // Pages count from 0 within the partition: 2097152 bytes in 2048-byte pages allow 0 to 1023.
    if (uint64_t{page} >= size(mtd) / geometry_.page)
        throw std::invalid_argument("flashsim: no page " + std::to_string(page) + " in mtd" +
                                    std::to_string(mtd));
    core::Config c;
    if (int rc = core::read_config(dir_, &c); rc < 0) fail("open " + dir_, rc);
    core::Partition part;
    if (int rc = part.open(dir_, c, mtd); rc < 0) fail("open mtd" + std::to_string(mtd), rc);
    if (int rc = part.set_torn(page); rc < 0) fail("tear mtd" + std::to_string(mtd), rc);
}

std::vector<uint8_t> Flash::torn_pages(int mtd) const {
    std::vector<uint8_t> torn = file(mtd, ".torn");
    // Gives exactly one entry per page: a shorter file is padded with 0 and a longer one is cut.
    torn.resize(size(mtd) / geometry_.page, 0);
    return torn;
}

uint64_t Flash::operations(int mtd) const {
    size(mtd);
    uint64_t n = 0;
    if (int rc = core::read_operations(dir_, mtd, &n); rc < 0) fail("operations", rc);
    return n;
}

uint64_t Flash::markbad_calls(int mtd) const {
    size(mtd);
    core::OpCounts n;
    if (int rc = core::read_op_counts(dir_, mtd, &n); rc < 0) fail("operations", rc);
    return n.markbad;
}

void Flash::log(bool on) {
    // The switch is the file's presence, so an empty file turns logging on and removing it turns
    // logging off.
    int rc = on ? sys::write_file(core::log_switch_path(dir_), "")
                : sys::unlink(core::log_switch_path(dir_));
    if (rc < 0) fail("log", rc);
}

void Flash::skip_sleeps(bool skip) {
    int rc = skip ? sys::write_file(core::sleep_switch_path(dir_), "")
                  : sys::unlink(core::sleep_switch_path(dir_));
    if (rc < 0) fail("skip_sleeps", rc);
}

std::vector<std::string> Flash::log_lines() const {
    std::string text;
    int rc = sys::read_file(core::log_path(dir_), &text);
    // No log file just means that nothing has been logged yet.
    if (rc == -ENOENT) return {};
    if (rc < 0) fail("log", rc);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace flashsim
