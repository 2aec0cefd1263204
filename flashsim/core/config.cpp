/*
 * Describes a simulated chip and lays it out on disk. A Config starts from a page-size preset or
 * from the parsed flash.conf, and config_problem is the one gate for it: both reading a
 * configuration and creating a flash go through it. After that gate, other code may divide by the
 * page and block sizes and ask for the ECC layout without checking again. The path functions are
 * the one place where state file names are formed.
 */
#include "core/config.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "core/partition.h"
#include "core/sys.h"

namespace flashsim::core {

// Assigns the whole Config, so partitions and ECC kind set earlier are reset to none and Hamming.
// On an unknown page size the output is left as it was.
bool preset_for_page(uint32_t page, Config* out) {
    switch (page) {
        case 512:
            *out = Config{512, 16 * 1024, 16, 0, {}};
            break;
        case 2048:
            *out = Config{2048, 128 * 1024, 64, 0, {}};
            break;
        case 4096:
            *out = Config{4096, 256 * 1024, 128, 0, {}};
            break;
        default:
            return false;
    }
    out->subpage = subpage_for(page);
    return true;
}

// Gives 256 for 512-byte pages, 512 for 2048 and 1024 for 4096.
uint32_t subpage_for(uint32_t page) {
    return page <= 512 ? page / 2 : page / 4;
}

// Each size is a multiple of 256 KiB, the largest preset block, so the table fits all three
// presets.
std::vector<uint32_t> default_sizes() {
    constexpr uint32_t K = 1024, M = 1024 * 1024;
    return {1 * M, 512 * K, 512 * K, 512 * K, 2 * M, 2 * M, 4 * M, 4 * M, 1 * M, 1 * M};
}

namespace {
// v & (v - 1) clears the lowest set bit, which leaves 0 when there was just one: 8 & 7 is 0, 6 & 5
// is 4. Zero would pass that test too, hence the first half.
bool power_of_two(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}
}  // namespace

// The order matters: page and block are known to be nonzero before anything divides by them. The
// messages are string literals, so the caller frees nothing.
const char* config_problem(const Config& c) {
    if (!power_of_two(c.page)) return "page size is not a power of two";
    if (!power_of_two(c.block) || c.block < c.page)
        return "block size is not a power of two of at least a page";
    if (c.oob == 0) return "OOB size is 0";
    // Both are powers of two by now, so being no larger than the page is enough to divide it.
    if (!power_of_two(c.subpage) || c.subpage > c.page)
        return "sub-page size does not divide the page";
    if (c.sizes.empty()) return "no partitions";
    EccLayout layout;
    if (const char* why = ecc_layout(c.page, c.oob, c.ecc, &layout)) return why;
    for (uint32_t s : c.sizes) {
        if (s == 0 || s % c.block != 0) return "a partition size is not a whole number of blocks";
    }
    return nullptr;
}

// Drops ecc_layout's verdict: for a Config that config_problem would refuse, the result can be the
// default layout, with no ECC positions.
EccLayout layout_of(const Config& c) {
    EccLayout layout;
    ecc_layout(c.page, c.oob, c.ecc, &layout);
    return layout;
}

std::string conf_path(const std::string& dir) {
    return dir + "/flash.conf";
}
std::string part_path(const std::string& dir, int mtd, const char* suffix) {
    return dir + "/mtd" + std::to_string(mtd) + suffix;
}
std::string faults_path(const std::string& dir) {
    return dir + "/faults";
}
std::string log_path(const std::string& dir) {
    return dir + "/log";
}
std::string log_switch_path(const std::string& dir) {
    return dir + "/log.on";
}
std::string sleep_switch_path(const std::string& dir) {
    return dir + "/sleep.skip";
}
std::string marked_path(const std::string& dir) {
    return dir + "/marked";
}

// create_flash clears surplus partitions by this list, so a new kind of per-partition file has to
// be added here or it stays behind.
const char* const part_suffixes[8] = {".data", ".oob", ".prog", ".erase",
                                      ".torn", ".ecc", ".ops",  ".lock"};

bool parse_size(const std::string& text, uint32_t* out) {
    // strtoull accepts a sign and would wrap "-1" round to a huge value.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure. Base 0 below reads "0x8000" as hexadecimal and "010" as octal 8.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str()) return false;
    std::string suffix(end);
    if (suffix == "K" || suffix == "k")
        v *= 1024;
    else if (suffix == "M" || suffix == "m")
        v *= 1024 * 1024;
    else if (!suffix.empty())
        return false;
    // Tested after the suffix is applied: "4095M" fits, while "4096M" is 2^32, one more than 32
    // bits hold.
    if (v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Fills a local Config and copies it out at the end, so a failure leaves the caller's untouched. A
// repeated key overrides the earlier line, except "part", where each line adds a partition.
int read_config(const std::string& dir, Config* out) {
    std::string text;
    if (int rc = sys::read_file(conf_path(dir), &text); rc < 0) return rc;
    Config c;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key) || key[0] == '#') continue;
        // Handled ahead of the rest because its value is a name, which parse_size would refuse.
        if (key == "ecc") {
            if (!(words >> value) || !parse_ecc(value, &c.ecc)) return -EINVAL;
            continue;
        }
        uint32_t v = 0;
        if (!(words >> value) || !parse_size(value, &v)) return -EINVAL;
        if (key == "page")
            c.page = v;
        else if (key == "block")
            c.block = v;
        else if (key == "oob")
            c.oob = v;
        else if (key == "subpage")
            c.subpage = v;
        else if (key == "part")
            c.sizes.push_back(v);
        else
            return -EINVAL;
    }
    // Waits until all lines are read, since the page size may stand below any other key.
    if (c.subpage == 0) c.subpage = subpage_for(c.page);
    if (config_problem(c)) return -EINVAL;
    *out = c;
    return 0;
}

int write_config(const std::string& dir, const Config& c) {
    std::ostringstream text;
    text << "# simulated NAND flash: geometry in bytes, then one partition per line from mtd0\n"
         << "page " << c.page << "\nblock " << c.block << "\noob " << c.oob << "\nsubpage "
         << c.subpage << "\necc " << ecc_name(c.ecc) << "\n";
    for (uint32_t s : c.sizes) text << "part " << s << "\n";
    return sys::write_file(conf_path(dir), text.str());
}

// The configuration is checked before the disk is touched, so a refused one leaves an existing
// flash intact. A later error returns at once and leaves what was already written.
int create_flash(const std::string& dir, const Config& c) {
    if (config_problem(c)) return -EINVAL;
    if (int rc = sys::make_dirs(dir); rc < 0) return rc;
    // Drop the partitions of an earlier, larger layout so none is left behind.
    for (int mtd = static_cast<int>(c.sizes.size()); sys::exists(part_path(dir, mtd, ".data"));
         ++mtd)
        for (const char* s : part_suffixes) sys::unlink(part_path(dir, mtd, s));
    if (int rc = write_config(dir, c); rc < 0) return rc;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        int mtd = static_cast<int>(i);
        uint64_t pages = c.sizes[i] / c.page, blocks = c.sizes[i] / c.block;
        // Erased flash reads as all ones, hence 0xFF for data and OOB and 0 for the counters. Each
        // step runs only if the one before succeeded, so rc keeps the first error.
        int rc = sys::fill_file(part_path(dir, mtd, ".data"), c.sizes[i], 0xFF);
        if (rc == 0) rc = sys::fill_file(part_path(dir, mtd, ".oob"), pages * c.oob, 0xFF);
        if (rc == 0) rc = sys::fill_file(part_path(dir, mtd, ".prog"), pages, 0);
        if (rc == 0) rc = sys::fill_file(part_path(dir, mtd, ".erase"), blocks, 0);
        if (rc == 0) rc = sys::fill_file(part_path(dir, mtd, ".torn"), pages, 0);
        if (rc == 0) rc = sys::write_file(part_path(dir, mtd, ".ecc"), "corrected 0\nfailed 0\n");
        if (rc == 0) rc = sys::write_file(part_path(dir, mtd, ".ops"), op_counts_text({}));
        if (rc == 0) rc = sys::write_file(part_path(dir, mtd, ".lock"), "");
        if (rc < 0) return rc;
    }
    if (int rc = sys::write_file(faults_path(dir), ""); rc < 0) return rc;
    if (int rc = sys::write_file(marked_path(dir), ""); rc < 0) return rc;
    sys::unlink(log_path(dir));
    sys::unlink(sleep_switch_path(dir));
    return sys::unlink(log_switch_path(dir));
}

}  // namespace flashsim::core
