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

class Device {
   public:
    // Opens partition `mtd` of the flash in `dir` with the open(2) flags given.
    int open(const std::string& dir, const core::Config& c, int mtd, int flags);

    ssize_t read(void* buf, size_t count, uint64_t* pos);
    ssize_t write(const void* buf, size_t count, uint64_t* pos);
    int64_t lseek(int64_t offset, int whence);
    int ioctl(unsigned long request, void* arg, std::string* what);

    uint64_t* position() { return &pos_; }
    int mtd() const { return mtd_; }

   private:
    bool has_fault(core::FaultKind kind, uint32_t index = 0) const;
    // The first page in [first, last] with the fault, or -1.
    int64_t first_faulty_page(core::FaultKind kind, uint64_t first, uint64_t last) const;
    bool block_is_bad(uint32_t block) const { return has_fault(core::FaultKind::bad, block); }

    int get_info(void* arg);
    int get_bad_block(void* arg, std::string* what);
    int erase(void* arg, std::string* what);
    int read_oob(void* arg, std::string* what);

    core::Config conf_;
    core::Partition part_;
    std::vector<core::Fault> faults_;
    int mtd_ = -1;
    int accmode_ = 0;
    uint64_t pos_ = 0;
};

// "/dev/mtdN" with N decimal: the device number; otherwise -1.
int mtd_number(const char* path);

}  // namespace flashsim
