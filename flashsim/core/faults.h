#pragma once

// Faults to inject, kept in DIR/faults, one per line: "mtdN KIND [INDEX [ARG]]".
// INDEX is a block or page number counted from the start of the partition
// ("all" for every block, where the kind allows it), or the value of a device
// setting; ARG is the second word of the kinds that take one: the bit flips
// of `bitflips`, or an errno name ("EINTR", "ENOMEM", ...) for the kinds that
// fail a call once with it. Lines starting with '#' are comments.

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"

namespace flashsim::core {

enum class FaultKind {
    bad,                // block: marked bad (erase and program fail with EIO)
    erase_fail,         // block: erased, then MEMERASE fails with EIO (as nandsim's weakblocks);
                        // the block is not marked bad
    program_fail,       // page: programmed, then the write fails with EIO (as nandsim's
                        // weakpages)
    read_fail,          // page: a read that covers it fails with EIO
    read_short,         // page: a read that runs over the middle of the page stops there
    read_garbage,       // page: reads succeed but give every byte inverted (as nandsim's
                        // gravepages: ECC failures never reach read())
    oob_fail,           // page: MEMREADOOB that covers it fails with EIO
    badblock_fail,      // block (or all): MEMGETBADBLOCK fails with EIO
    getinfo_fail,       // device: MEMGETINFO fails with EIO
    missing,            // device: open fails with ENOENT
    zero_page,          // device: MEMGETINFO reports writesize 0
    zero_block,         // device: MEMGETINFO reports erasesize 0
    bitflips,           // page, ARG flips: every ECC read corrects ARG bit flips in its first step
    bitflip_threshold,  // value: the device's bitflip threshold (1 without it, as nandsim)
    ecc_fail,           // page: every step of the page is uncorrectable (two flipped bits each)
    memread_unknown,    // device: MEMREAD is an unknown request (ENOTTY), as on older kernels
    memwrite_unknown,   // device: MEMWRITE is an unknown request (ENOTTY)
    readonly,           // device: a partition the kernel made read-only: write opens fail EACCES
    cut,                // value N: power cut at the N-th erase or page program of the process
    // Once, with the errno in ARG, then taken out of the list; the cells are
    // left alone:
    erase_errno,        // block: the first MEMERASE whose range covers it
    program_errno,      // page: the first write()/pwrite() that covers it
    memwrite_errno,     // page: the first MEMWRITE that covers it
    badblock_errno,     // block: the first MEMGETBADBLOCK of it
    readback_ebadmsg,   // page: data and OOB intact, its ECC bytes damaged: every ECC read
                        // of it is uncorrectable
    markbad_fail_good,  // block: MEMSETBADBLOCK erases it, then fails with EIO, and the
                        // block is not marked (it still reads good)
    oob_readback,       // page: OOB reads give one byte of the free area inverted
    memread_short,      // page: a MEMREAD over it stops before it, answers EUCLEAN and
                        // hands back the shorter length
    eccstats_fail,      // device: ECCGETSTATS fails with EIO
};

enum class FaultUnit { block, page, device, value };

constexpr uint32_t every_block = 0xFFFFFFFFu;

struct Fault {
    int mtd = 0;
    FaultKind kind = FaultKind::bad;
    uint32_t index = 0;  // block or page; every_block for "all"; a setting's value
    uint32_t arg = 0;    // the flips of `bitflips`; the errno of the failing-once kinds
};

const char* fault_name(FaultKind kind);
bool parse_fault_kind(const std::string& name, FaultKind* out);
FaultUnit fault_unit(FaultKind kind);
// Whether the kind takes ARG after its INDEX, and whether that ARG is an errno.
bool fault_has_arg(FaultKind kind);
bool fault_arg_is_errno(FaultKind kind);
// Whether the fault fires once and is then taken out of the list.
bool fault_fires_once(FaultKind kind);
std::string format_fault(const Fault& f);

// "EINTR" -> EINTR (also "ENOTSUPP", the kernel's 524); false for a name
// that is not an errno. errno_text gives the name back ("errno N" if none).
bool parse_errno_name(const std::string& name, uint32_t* out);
std::string errno_text(uint32_t err);

int read_faults(const std::string& dir, std::vector<Fault>* out);  // 0 or -errno
// Takes the first line equal to `f` out of the fault list (a fault that fired
// once and is spent). 1 if it was there, 0 if not (spent already), or -errno.
int remove_fault(const std::string& dir, const Fault& f);

// Checks the fault against the configuration and appends it. A block marked
// bad is erased and gets the bad-block marker in its first page's OOB, as the
// kernel does when it marks a block. Returns 0, or -EINVAL with `why` set.
int add_fault(const std::string& dir, const Config& c, const Fault& f, std::string* why);

// Blocks that programs marked bad (MEMSETBADBLOCK), kept in DIR/marked as
// "mtdN BLOCK" lines in the order they were marked.
struct Marked {
    int mtd = 0;
    uint32_t block = 0;
};
int read_marked(const std::string& dir, std::vector<Marked>* out);  // 0 or -errno
int add_marked(const std::string& dir, const Marked& m);

// Position of the bad-block marker in a page's OOB: byte 5 on 512-byte pages,
// byte 0 on larger ones (8-bit bus).
uint32_t bad_marker_offset(const Config& c);
// The OOB byte an `oob-readback` page gives back inverted: the first byte of
// the first free region of the driver's layout (byte 8 of a 16-byte OOB, byte
// 2 of a larger one).
uint32_t oob_readback_byte(const Config& c);

}  // namespace flashsim::core
