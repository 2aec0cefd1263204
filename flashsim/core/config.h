#pragma once

// The simulated chip's geometry and partition table, kept in DIR/flash.conf:
//
//   page 2048        bytes of data per page
//   block 131072     bytes of data per erase block
//   oob 64           out-of-band bytes per page
//   subpage 512      smallest unit a write may be aligned to (offset and length)
//   ecc hamming      the driver's ECC: hamming, bch4 or bch8 (core/ecc.h);
//                    hamming when the line is missing
//   part 1048576     one line per partition, /dev/mtd0 first, size in bytes
//
// Each partition N keeps its contents beside it: mtdN.data (page data),
// mtdN.oob (OOB of every page, in page order), mtdN.prog (one byte per page:
// programs since its block's last erase, saturating at 255) and mtdN.erase
// (one byte per block: erases done, saturating). Beside these: mtdN.torn (one
// byte per page, 1 for a page a power cut left half made, until its block's next
// erase), mtdN.ecc (the ECC counters as text, "corrected N" and "failed N"),
// mtdN.ops (the erases and page programs programs made on it, decimal),
// mtdN.lock (empty: the real file behind a program's descriptor, so flock(2)
// works per device) and DIR/marked (blocks programs marked bad, "mtdN BLOCK").

#include <cstdint>
#include <string>
#include <vector>

#include "core/ecc.h"

namespace flashsim::core {

struct Config {
    uint32_t page = 0;
    uint32_t block = 0;
    uint32_t oob = 0;
    uint32_t subpage = 0;
    std::vector<uint32_t> sizes;
    EccKind ecc = EccKind::hamming;
};

// The layout of the configuration's ECC (its geometry has been checked).
EccLayout layout_of(const Config& c);

// The three chips the tool meets: 512 B / 16 KiB / 16 B, 2 KiB / 128 KiB / 64 B
// and 4 KiB / 256 KiB / 128 B. False for any other page size.
bool preset_for_page(uint32_t page, Config* out);

// The sub-page size the kernel derives for these chips with software Hamming
// ECC (256-byte steps): half a 512-byte page, a quarter of a larger one.
uint32_t subpage_for(uint32_t page);

// The device's ten partitions, in bytes.
std::vector<uint32_t> default_sizes();

// Why the configuration can't describe a chip, or nullptr.
const char* config_problem(const Config& c);

int read_config(const std::string& dir, Config* out);  // 0 or -errno (-EINVAL: malformed)
int write_config(const std::string& dir, const Config& c);

// A size in bytes with an optional K or M suffix ("512K", "0x8000", "1M").
bool parse_size(const std::string& text, uint32_t* out);

// Paths of the state files.
std::string conf_path(const std::string& dir);
std::string part_path(const std::string& dir, int mtd, const char* suffix);  // ".data" etc.
std::string faults_path(const std::string& dir);
std::string log_path(const std::string& dir);
std::string log_switch_path(const std::string& dir);
std::string sleep_switch_path(const std::string& dir);
std::string marked_path(const std::string& dir);

// Every per-partition file suffix, for clearing out a layout.
extern const char* const part_suffixes[8];

// Writes a fresh, all-erased flash: configuration, contents, zero counts and an
// empty fault list. Any earlier state in the directory is replaced.
int create_flash(const std::string& dir, const Config& c);

}  // namespace flashsim::core
