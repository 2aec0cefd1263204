#pragma once

// One open simulated MTD character device: the calls a program makes on its
// descriptor, answered as the kernel's MTD character device over raw NAND
// answers them. Every method returns its result, or -errno.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/faults.h"
#include "core/partition.h"

namespace flashsim {

// The kernel's ENOTSUPP (524), which it hands out for a read mode it does not
// know. User space has no name for it.
constexpr int enotsupp = 524;

class Device {
   public:
    // Opens partition `mtd` of the flash in `dir` with the open(2) flags given.
    int open(const std::string& dir, const core::Config& c, int mtd, int flags);
    void set_log(bool on) { log_ = on; }

    ssize_t read(void* buf, size_t count, uint64_t* pos);
    ssize_t write(const void* buf, size_t count, uint64_t* pos);
    int64_t lseek(int64_t offset, int whence);
    int ioctl(unsigned long request, void* arg, std::string* what);

    uint64_t* position() { return &pos_; }
    int mtd() const { return mtd_; }

   private:
    // What the ECC made of one driver-level read (one mtd_read_oob call).
    struct ReadStats {
        uint32_t corrected = 0, failed = 0, max_bitflips = 0;
    };
    // One driver-level transfer: where, how much, and the caller's buffers.
    struct Ops {
        uint64_t at = 0;
        size_t len = 0, ooblen = 0;
        uint32_t ooboffs = 0;
        unsigned mode = 0;
        uint8_t* data = nullptr;
        uint8_t* oob = nullptr;
        size_t retlen = 0, oobretlen = 0;
    };

    const core::Fault* find_fault(core::FaultKind kind, uint32_t index = 0) const;
    bool has_fault(core::FaultKind kind, uint32_t index = 0) const {
        return find_fault(kind, index) != nullptr;
    }
    // A fault that fails a call once: the first of `kind` with an index in
    // [first, last] still in the fault list is taken out of it (and out of
    // this descriptor's copy), and its errno returned negated; 0 if none.
    int take_once(core::FaultKind kind, uint64_t first, uint64_t last);
    // The first page in [first, last] with the fault, or -1.
    int64_t first_faulty_page(core::FaultKind kind, uint64_t first, uint64_t last) const;
    bool block_is_bad(uint32_t block) const;
    uint32_t bad_block_count() const;
    uint32_t bitflip_threshold() const;

    // OOB bytes a page offers in `mode`, and where they start: the whole OOB,
    // or the free bytes of the Hamming layout for MTD_OPS_AUTO_OOB.
    uint32_t oob_avail(unsigned mode) const;
    uint32_t oob_free_offset(unsigned mode) const;

    // The driver's read and write of data and/or OOB (mtd_read_oob and
    // mtd_write_oob over the NAND core): 0, -EUCLEAN, -EBADMSG or -errno.
    int read_ops(Ops* ops, ReadStats* stats);
    int write_ops(Ops* ops);
    // One page's data as the chip and its ECC deliver it: cell faults applied,
    // ECC events counted unless `raw`.
    // A page's OOB bytes as the chip gives them back (`oob-readback` applied).
    int read_oob_cells(uint32_t page, uint32_t column, uint8_t* buf, size_t len);
    int read_page(uint32_t page, uint32_t col, uint32_t len, uint8_t* out, bool raw,
                  bool whole_page, ReadStats* stats);
    // One page program: data at `col` and OOB at `oob_col`, either may be empty.
    // With `ecc` (every mode but MTD_OPS_RAW) a data program puts the
    // driver's ECC bytes into the OOB, whatever the caller gave there.
    int program_page(uint32_t page, uint32_t col, const uint8_t* data, size_t len,
                     const uint8_t* oob, uint32_t oob_col, size_t ooblen, bool ecc);
    int erase_block(uint32_t block);
    // Counts one erase or page program; the power-cut fault due now, or null.
    const core::Fault* next_operation();
    [[noreturn]] void power_cut(const core::Fault& f, const char* what, uint64_t offset);

    int get_info(void* arg);
    int get_bad_block(void* arg, std::string* what);
    int set_bad_block(void* arg, std::string* what);
    int erase(void* arg, std::string* what);
    int read_oob(void* arg, std::string* what);
    int write_oob(void* arg, std::string* what);
    int mem_read(void* arg, std::string* what);
    int mem_write(void* arg, std::string* what);
    int ecc_stats(void* arg, std::string* what);
    int ecc_layout(void* arg, std::string* what);

    std::string dir_;
    core::Config conf_;
    core::EccLayout layout_;
    core::Partition part_;
    std::vector<core::Fault> faults_;
    int mtd_ = -1;
    int accmode_ = 0;
    bool log_ = false;
    uint64_t pos_ = 0;
};

// "/dev/mtdN" with N decimal: the device number; no_such_mtd for a device
// name the kernel never gives (digits with a leading zero); otherwise -1.
constexpr int no_such_mtd = -2;
int mtd_number(const char* path);

}  // namespace flashsim
