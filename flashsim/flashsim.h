#pragma once

// Test-side access to a simulated NAND flash: create one in a directory, set
// it up, inject faults, run a program on it and look at what it left behind.
// Every failure throws std::runtime_error (std::invalid_argument for a bad
// argument).

#include <cstdint>
#include <string>
#include <vector>

namespace flashsim {

// The driver's ECC, and so the OOB layout: software Hamming (1 bit per
// 256-byte step), BCH with 4 or 8 bits per 512-byte step (2 KiB and 4 KiB
// pages only, as nandsim's bch=4 and bch=8).
enum class Ecc { hamming, bch4, bch8 };

struct Geometry {
    uint32_t page, block, oob;
    Ecc ecc = Ecc::hamming;
};

// 512 -> 512 B / 16 KiB / 16 B, 2048 -> 2 KiB / 128 KiB / 64 B,
// 4096 -> 4 KiB / 256 KiB / 128 B, with the ECC given.
Geometry geometry_for_page(uint32_t page, Ecc ecc = Ecc::hamming);

// The device's ten partitions /dev/mtd0../dev/mtd9 in bytes: 1 MiB, 512 KiB,
// 512 KiB, 512 KiB, 2 MiB, 2 MiB, 4 MiB, 4 MiB, 1 MiB, 1 MiB.
std::vector<uint32_t> default_layout();

// Index for Flash::fault("badblock-fail", ...) that makes every block fail.
constexpr uint32_t all_blocks = 0xFFFFFFFFu;

// The ECC counters of a partition as ECCGETSTATS reports them: bit flips
// corrected and steps found uncorrectable by every read so far (they persist
// in the flash directory), and the bad blocks (faults and marked ones).
struct EccStats {
    uint32_t corrected = 0, failed = 0, badblocks = 0;
};

class Flash {
   public:
    // A fresh, all-erased flash; earlier state in `dir` is replaced. A layout
    // the kernel would refuse (BCH on 512-byte pages) throws
    // std::invalid_argument.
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
    // page touched, the driver's ECC bytes put into the OOB of the steps
    // programmed), for setting up a test. `offset` need not be aligned.
    void program(int mtd, uint32_t offset, const std::vector<uint8_t>& bytes);

    // Kinds: bad, erase-fail, program-fail, read-fail, read-short, read-garbage,
    // oob-fail, badblock-fail (block, or all_blocks), getinfo-fail, missing,
    // zero-page, zero-block; bitflips (page, `arg` flips), ecc-fail (page),
    // bitflip-threshold (`index` is the threshold), memread-unknown,
    // memwrite-unknown, readonly, cut (`index` is N: the N-th erase or page
    // program of a process on the device); erase-errno (block), program-errno
    // and memwrite-errno (page), badblock-errno (block), each with `arg` the
    // errno the call fails with once (EINTR, ENOMEM, ...); readback-ebadmsg
    // (page), markbad-fail-good (block), oob-readback (page), memread-short
    // (page), eccstats-fail. `index` is a
    // block or page of the partition or a setting's value; the device-wide
    // kinds ignore it.
    void fault(int mtd, const std::string& kind, uint32_t index = 0, uint32_t arg = 0);
    // The fault list as its file holds it, one "mtdN KIND [INDEX [ARG]]" a line
    // (a power cut that fired is gone from it).
    std::vector<std::string> fault_lines() const;

    EccStats ecc_stats(int mtd) const;
    // Blocks programs marked bad with MEMSETBADBLOCK, in the order marked.
    std::vector<uint32_t> marked_blocks(int mtd) const;
    // Marks a page torn as a power cut leaves it, for setting up a test: its
    // cells stay as they are, and it reads uncorrectable until its block's
    // next erase.
    void tear(int mtd, uint32_t page);
    // Per page: 1 where a power cut left the page torn (until its block's erase).
    std::vector<uint8_t> torn_pages(int mtd) const;
    // Erases and page programs that programs made on the partition since the
    // flash was created (set-up through program() not counted): run a command
    // and take the difference to learn how many a power cut can hit.
    uint64_t operations(int mtd) const;
    // MEMSETBADBLOCK calls programs made on the partition since the flash was
    // created, whatever they answered (refused ones too).
    uint64_t markbad_calls(int mtd) const;

    // Switches the call log on or off; log_lines() gives what it holds, one
    // call a line: "mtdN CALL ARGS -> RESULT", RESULT being the value returned
    // or "-1 ERRNO" (for example "mtd0 ioctl MEMERASE 0x0 0x20000 -> -1 EIO").
    void log(bool on);
    std::vector<std::string> log_lines() const;

    // With `skip` on, every sleep of a program run on the flash (nanosleep,
    // clock_nanosleep) returns at once as though its time had passed: a
    // command that waits for a lock reaches the end of its wait without the
    // test waiting that long. Off when the flash is made.
    void skip_sleeps(bool skip);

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
