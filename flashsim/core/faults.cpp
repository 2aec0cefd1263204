/*
 * Keeps the list of injected faults and the list of blocks marked bad, each as a text file with
 * one entry per line. One table ties every fault kind to its name and to what its index counts,
 * and parsing, printing and range checks all draw on it. add_fault checks an entry against the
 * geometry and appends it in format_fault's spelling. read_faults parses such lines back, and
 * remove_fault finds an entry by comparing that same spelling, so the three must change together.
 */
#include "core/faults.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/partition.h"
#include "core/sys.h"

namespace flashsim::core {
namespace {
struct KindInfo {
    FaultKind kind;
    const char* name;
    FaultUnit unit;
};
// A kind's name is what users type and what the fault file stores, so renaming one makes existing
// files unreadable. The unit tells whether the index is a page, a block, a plain number or absent.
constexpr KindInfo kinds[] = {
    {FaultKind::bad, "bad", FaultUnit::block},
    {FaultKind::erase_fail, "erase-fail", FaultUnit::block},
    {FaultKind::program_fail, "program-fail", FaultUnit::page},
    {FaultKind::read_fail, "read-fail", FaultUnit::page},
    {FaultKind::read_short, "read-short", FaultUnit::page},
    {FaultKind::read_garbage, "read-garbage", FaultUnit::page},
    {FaultKind::oob_fail, "oob-fail", FaultUnit::page},
    {FaultKind::badblock_fail, "badblock-fail", FaultUnit::block},
    {FaultKind::getinfo_fail, "getinfo-fail", FaultUnit::device},
    {FaultKind::missing, "missing", FaultUnit::device},
    {FaultKind::zero_page, "zero-page", FaultUnit::device},
    {FaultKind::zero_block, "zero-block", FaultUnit::device},
    {FaultKind::bitflips, "bitflips", FaultUnit::page},
    {FaultKind::bitflip_threshold, "bitflip-threshold", FaultUnit::value},
    {FaultKind::ecc_fail, "ecc-fail", FaultUnit::page},
    {FaultKind::memread_unknown, "memread-unknown", FaultUnit::device},
    {FaultKind::memwrite_unknown, "memwrite-unknown", FaultUnit::device},
    {FaultKind::readonly, "readonly", FaultUnit::device},
    {FaultKind::cut, "cut", FaultUnit::value},
    {FaultKind::erase_errno, "erase-errno", FaultUnit::block},
    {FaultKind::program_errno, "program-errno", FaultUnit::page},
    {FaultKind::memwrite_errno, "memwrite-errno", FaultUnit::page},
    {FaultKind::badblock_errno, "badblock-errno", FaultUnit::block},
    {FaultKind::readback_ebadmsg, "readback-ebadmsg", FaultUnit::page},
    {FaultKind::markbad_fail_good, "markbad-fail-good", FaultUnit::block},
    {FaultKind::oob_readback, "oob-readback", FaultUnit::page},
    {FaultKind::memread_short, "memread-short", FaultUnit::page},
    {FaultKind::eccstats_fail, "eccstats-fail", FaultUnit::device},
};

// The kernel's ENOTSUPP, which user space has no name for.
constexpr uint32_t kernel_enotsupp = 524;

// The last line serves a kind that is not in the table, so a new FaultKind without an entry here
// would pass for "bad".
const KindInfo& info(FaultKind kind) {
    for (const KindInfo& k : kinds)
        if (k.kind == kind) return k;
    return kinds[0];
}

// Takes "mtd" and one to three digits. The length limit keeps the number at 999 or less, so the
// sum can't overflow, and the output is set only when the whole word has matched.
bool parse_mtd(const std::string& word, int* out) {
    if (word.size() < 4 || word.compare(0, 3, "mtd") != 0 || word.size() > 6) return false;
    int v = 0;
    for (size_t i = 3; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return false;
        v = v * 10 + (word[i] - '0');
    }
    *out = v;
    return true;
}
}  // namespace

const char* fault_name(FaultKind kind) {
    return info(kind).name;
}
FaultUnit fault_unit(FaultKind kind) {
    return info(kind).unit;
}

// For these kinds the second word is an errno name instead of a count, which changes how it is
// parsed, checked and printed.
bool fault_arg_is_errno(FaultKind kind) {
    return kind == FaultKind::erase_errno || kind == FaultKind::program_errno ||
           kind == FaultKind::memwrite_errno || kind == FaultKind::badblock_errno;
}

// format_fault prints a second word for just these kinds, so a kind that gains an argument must be
// listed here or its value is lost when the line is written.
bool fault_has_arg(FaultKind kind) {
    return kind == FaultKind::bitflips || fault_arg_is_errno(kind);
}

bool fault_fires_once(FaultKind kind) {
    return kind == FaultKind::cut || fault_arg_is_errno(kind);
}

// Looks the name up by asking the C library for the name of each number from 1 to 255. ENOTSUPP is
// handled first because its number, 524, is outside that range and the library does not know it.
bool parse_errno_name(const std::string& name, uint32_t* out) {
    if (name == "ENOTSUPP") {
        *out = kernel_enotsupp;
        return true;
    }
    if (name.size() < 2 || name[0] != 'E') return false;
    for (int e = 1; e < 256; ++e) {
        const char* n = ::strerrorname_np(e);
        if (n != nullptr && name == n) {
            *out = static_cast<uint32_t>(e);
            return true;
        }
    }
    return false;
}

// The inverse of parse_errno_name. A number without a name comes out as "errno N", and add_fault
// recognises exactly that prefix to refuse it.
std::string errno_text(uint32_t err) {
    if (err == kernel_enotsupp) return "ENOTSUPP";
    const char* n = err < 256 ? ::strerrorname_np(static_cast<int>(err)) : nullptr;
    return n != nullptr ? std::string(n) : "errno " + std::to_string(err);
}

bool parse_fault_kind(const std::string& name, FaultKind* out) {
    for (const KindInfo& k : kinds) {
        if (name == k.name) {
            *out = k.kind;
            return true;
        }
    }
    return false;
}

// Gives the line as it stands in the fault file, for example "mtd3 bitflips 7 2" for two flipped
// bits in page 7. Device kinds end after the name, as their index means nothing.
std::string format_fault(const Fault& f) {
    std::string s = "mtd" + std::to_string(f.mtd) + " " + fault_name(f.kind);
    if (fault_unit(f.kind) == FaultUnit::device) return s;
    s += " " + (f.index == every_block ? std::string("all") : std::to_string(f.index));
    if (fault_arg_is_errno(f.kind))
        s += " " + errno_text(f.arg);
    else if (fault_has_arg(f.kind))
        s += " " + std::to_string(f.arg);
    return s;
}

// A missing file is an empty list, not an error. At the first malformed line it returns -EINVAL,
// with the entries before that line already in the output.
int read_faults(const std::string& dir, std::vector<Fault>* out) {
    out->clear();
    std::string text;
    int rc = sys::read_file(faults_path(dir), &text);
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string mtd, kind, index, arg;
        if (!(words >> mtd) || mtd[0] == '#') continue;
        Fault f;
        if (!parse_mtd(mtd, &f.mtd) || !(words >> kind) || !parse_fault_kind(kind, &f.kind))
            return -EINVAL;
        // The index may be absent, and then Fault's own default stays. The failed read also makes
        // the next one fail, so a line without an index has no argument either.
        if (words >> index) {
            uint32_t v = 0;
            if (index == "all")
                f.index = every_block;
            else if (parse_size(index, &v))
                f.index = v;
            else
                return -EINVAL;
        }
        // The kind decides the parser: the last word of "mtd0 erase-errno 3 EIO" is looked up as a
        // name, that of "mtd0 bitflips 3 2" is read as a number.
        if (words >> arg &&
            !(fault_arg_is_errno(f.kind) ? parse_errno_name(arg, &f.arg) : parse_size(arg, &f.arg)))
            return -EINVAL;
        out->push_back(f);
    }
    return 0;
}

// Returns 1 if it took an entry out, 0 if there was none and -errno on failure, so a caller can
// tell whether the entry was still there to take.
int remove_fault(const std::string& dir, const Fault& f) {
    std::string text;
    if (int rc = sys::read_file(faults_path(dir), &text); rc < 0) return rc;
    // Whole lines are compared, so an entry must be spelt as format_fault writes it: "mtd0 cut
    // 0x10" is read as 16 but is not found here, since the line sought is "mtd0 cut 16".
    const std::string line = format_fault(f);
    std::string kept;
    bool removed = false;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        // Drops the first match and keeps the others, so a fault added twice has to be removed
        // twice.
        if (!removed && l == line) {
            removed = true;
            continue;
        }
        kept += l + "\n";
    }
    // Without a match the file is not rewritten.
    if (!removed) return 0;
    if (int rc = sys::write_file(faults_path(dir), kept); rc < 0) return rc;
    return 1;
}

// Follows read_faults in treating a missing file as empty and in stopping with -EINVAL at a
// malformed line, with the blocks before it already in the output.
int read_marked(const std::string& dir, std::vector<Marked>* out) {
    out->clear();
    std::string text;
    int rc = sys::read_file(marked_path(dir), &text);
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string mtd, block;
        if (!(words >> mtd) || mtd[0] == '#') continue;
        Marked m;
        if (!parse_mtd(mtd, &m.mtd) || !(words >> block) || !parse_size(block, &m.block))
            return -EINVAL;
        out->push_back(m);
    }
    return 0;
}

// Appends without looking for the block first, so marking it twice leaves two lines.
int add_marked(const std::string& dir, const Marked& m) {
    return sys::append_file(marked_path(dir),
                            "mtd" + std::to_string(m.mtd) + " " + std::to_string(m.block) + "\n");
}

// On small pages the marker is OOB byte 5, which the 16-byte Hamming layout leaves out of its ECC
// bytes; on larger pages it is byte 0.
uint32_t bad_marker_offset(const Config& c) {
    return c.page > 512 ? 0 : 5;
}

// The first free byte is 8 with the 16-byte Hamming layout and 2 with the others, so it meets
// neither ECC bytes nor the marker. The 2 also serves a layout without free regions.
uint32_t oob_readback_byte(const Config& c) {
    const EccLayout layout = layout_of(c);
    return layout.free.empty() ? 2 : layout.free[0].offset;
}

// Does all its checks before it changes anything, so a refused fault leaves no trace. Every
// refusal fills *why; if the append at the end fails, *why stays as the caller passed it and the
// return code has to tell.
int add_fault(const std::string& dir, const Config& c, const Fault& f, std::string* why) {
    if (f.mtd < 0 || static_cast<size_t>(f.mtd) >= c.sizes.size()) {
        *why = "no partition mtd" + std::to_string(f.mtd);
        return -EINVAL;
    }
    uint32_t size = c.sizes[static_cast<size_t>(f.mtd)];
    FaultUnit unit = fault_unit(f.kind);
    // Has a meaning for page and block kinds only; the range check below skips the others.
    uint32_t limit = unit == FaultUnit::page ? size / c.page : size / c.block;
    // Has to come before the range check, which lets every_block through.
    if (f.index == every_block && f.kind != FaultKind::badblock_fail) {
        *why = std::string("\"all\" applies to badblock-fail only");
        return -EINVAL;
    }
    if (unit == FaultUnit::value) {
        if (f.kind == FaultKind::cut && f.index == 0) {
            *why = "cut counts from 1";
            return -EINVAL;
        }
        if (f.index == every_block) {
            *why = std::string(fault_name(f.kind)) + " takes a number";
            return -EINVAL;
        }
        // Value kinds leave here because their index is a number, not a place in the partition:
        // "cut 5000" is fine on a partition of 8 blocks.
        return sys::append_file(faults_path(dir), format_fault(f) + "\n");
    }
    if (f.kind == FaultKind::bitflips && f.arg == 0) {
        *why = "bitflips takes a page and a count of at least 1";
        return -EINVAL;
    }
    // An errno without a name would be written as "errno N", two words that read_faults could not
    // parse back, and one such line makes the whole list unreadable. rfind with position 0 tests
    // for the prefix.
    if (fault_arg_is_errno(f.kind) && (f.arg == 0 || errno_text(f.arg).rfind("errno ", 0) == 0)) {
        *why = std::string(fault_name(f.kind)) + " takes " +
               (unit == FaultUnit::page ? "a page" : "a block") + " and an errno name";
        return -EINVAL;
    }
    // Indices count from 0: a 1 MiB partition with 128 KiB blocks has a limit of 8, so block 7 is
    // the last one accepted.
    if (unit != FaultUnit::device && f.index != every_block && f.index >= limit) {
        *why = std::string(unit == FaultUnit::page ? "page " : "block ") + std::to_string(f.index) +
               " is past the end of mtd" + std::to_string(f.mtd) + " (" + std::to_string(limit) +
               (unit == FaultUnit::page ? " pages)" : " blocks)");
        return -EINVAL;
    }
    // This kind also changes the partition's stored contents, through mark_bad. That comes before
    // the append, so if it fails no fault is listed for a block that was not marked.
    if (f.kind == FaultKind::bad) {
        Partition part;
        int rc = part.open(dir, c, f.mtd);
        if (rc == 0) rc = part.mark_bad(f.index);
        if (rc < 0) {
            *why = "cannot update mtd" + std::to_string(f.mtd) + " contents";
            return rc;
        }
    }
    return sys::append_file(faults_path(dir), format_fault(f) + "\n");
}

}  // namespace flashsim::core
