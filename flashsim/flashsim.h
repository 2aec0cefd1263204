#pragma once

// Test-side access to a simulated NAND flash: create one in a directory, set
// it up, inject faults, run a program on it and look at what it left behind.
// Every failure throws std::runtime_error (std::invalid_argument for a bad
// argument).

#include <cstdint>
#include <string>
#include <vector>

namespace flashsim {

struct Geometry {
    uint32_t page, block, oob;
};

// 512 -> 512 B / 16 KiB / 16 B, 2048 -> 2 KiB / 128 KiB / 64 B,
// 4096 -> 4 KiB / 256 KiB / 128 B.
Geometry geometry_for_page(uint32_t page);

// The device's ten partitions /dev/mtd0../dev/mtd9 in bytes: 1 MiB, 512 KiB,
// 512 KiB, 512 KiB, 2 MiB, 2 MiB, 4 MiB, 4 MiB, 1 MiB, 1 MiB.
std::vector<uint32_t> default_layout();

// Index for Flash::fault("badblock-fail", ...) that makes every block fail.
constexpr uint32_t all_blocks = 0xFFFFFFFFu;

class Flash {
   public:
    // A fresh, all-erased flash; earlier state in `dir` is replaced.
    static Flash create(const std::string& dir, Geometry g,
                        std::vector<uint32_t> sizes = default_layout());
    static Flash open(const std::string& dir);

    const std::string& dir() const { return dir_; }
    Geometry geometry() const { return geometry_; }
    int partitions() const { return static_cast<int>(sizes_.size()); }
    uint32_t size(int mtd) const;

    std::vector<uint8_t> data(int mtd) const;            // whole partition, page data
    std::vector<uint8_t> oob(int mtd) const;             // OOB of every page, in page order
    std::vector<uint8_t> program_counts(int mtd) const;  // per page, since its block's erase
    std::vector<uint8_t> erase_counts(int mtd) const;    // per block

    // Programs bytes as the device would (ANDed in, one program counted per
    // page touched), for setting up a test. `offset` need not be aligned.
    void program(int mtd, uint32_t offset, const std::vector<uint8_t>& bytes);

    // Kinds: bad, erase-fail, program-fail, read-fail, read-short, read-garbage,
    // oob-fail, badblock-fail (block, or all_blocks), getinfo-fail, missing,
    // zero-page, zero-block. `index` is a block or page of the partition; the device-wide
    // kinds ignore it.
    void fault(int mtd, const std::string& kind, uint32_t index = 0);

    // Switches the call log on or off; log_lines() gives what it holds, one
    // call a line: "mtdN CALL ARGS -> RESULT", RESULT being the value returned
    // or "-1 ERRNO" (for example "mtd0 ioctl MEMERASE 0x0 0x20000 -> -1 EIO").
    void log(bool on);
    std::vector<std::string> log_lines() const;

   private:
    Flash() = default;
    std::vector<uint8_t> file(int mtd, const char* suffix) const;

    std::string dir_;
    Geometry geometry_{};
    std::vector<uint32_t> sizes_;
};

struct RunResult {
    int status;  // exit status 0..255; 128 + N for a program killed by signal N
    std::string out, err;
};

// Runs argv (argv[0] a path, or a name looked up in PATH) with the simulator
// preloaded on the flash in `dir`, in `cwd` when given, and collects its
// output.
RunResult run(const std::string& dir, const std::vector<std::string>& argv,
              const std::string& cwd = "");

}  // namespace flashsim
