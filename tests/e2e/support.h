#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "flashsim/flashsim.h"
#include "layout/layout.h"

using Bytes = std::vector<uint8_t>;

// A fresh simulated flash with the device's ten partitions in a temporary
// directory, and a working directory for the tool's files.
class SimFixture {
   public:
    explicit SimFixture(uint32_t page = 2048,
                        std::vector<uint32_t> sizes = flashsim::default_layout(),
                        flashsim::Ecc ecc = flashsim::Ecc::hamming);
    // A chip of any geometry the simulator takes (blocks of 1 MiB, say).
    SimFixture(flashsim::Geometry g, std::vector<uint32_t> sizes);
    ~SimFixture();

    flashsim::Flash& flash() { return flash_; }
    const flashsim::Geometry& geo() const { return geo_; }
    std::string path(const std::string& name) const { return work_ + "/" + name; }
    const std::string& work() const { return work_; }

    // Runs nandtool with the arguments, in the working directory. Every run
    // (these two and Spawned) fails the test when the output has a success
    // line ("Update success", "Restore success", "Verify success") and the
    // status is not 0.
    flashsim::RunResult tool(const std::vector<std::string>& args);
    // The same with standard error joined to standard output in `out`, in the
    // order the lines were written.
    flashsim::RunResult tool_merged(const std::vector<std::string>& args);

   private:
    std::string root_;
    std::string work_;
    flashsim::Geometry geo_;
    flashsim::Flash flash_;
};

// Runs argv under the simulator on the flash in `flash_dir` (flashsim::run)
// with the check that SimFixture::tool makes: for a run of the tool that
// SimFixture doesn't start itself (under flock, through a shell).
flashsim::RunResult checked_run(const std::string& flash_dir, const std::vector<std::string>& argv,
                                const std::string& cwd);
// Fails the test when the run printed a success line and its status is not 0.
void expect_success_only_with_status_0(const flashsim::RunResult& r);

Bytes random_bytes(size_t n, uint32_t seed);
void write_file(const std::string& path, const Bytes& data);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);

// Fails the test when any page of any partition was programmed twice without
// an erase between.
void expect_no_double_program(const flashsim::Flash& flash);

// Untouched flash. A partition is untouched when none of its blocks was
// erased and none of its pages programmed since the flash was made (set-up
// through Flash::program counts as programmed, so a test that sets the flash
// up compares with a snapshot instead).

// No block of partition `mtd` erased, no page programmed, in bytes
// [begin, end) of it.
void expect_untouched(const flashsim::Flash& flash, int mtd, uint32_t begin = 0,
                      uint32_t end = UINT32_MAX);
// Every partition but `except` untouched.
void expect_untouched_except(const flashsim::Flash& flash, int except);
// Every partition untouched.
inline void expect_flash_untouched(const flashsim::Flash& flash) {
    expect_untouched_except(flash, -1);
}

// What a run can change on the flash: every partition's page data, OOB bytes,
// erase and program counts, and the blocks marked bad.
struct FlashSnapshot {
    std::vector<Bytes> data, oob, erases, programs;
    std::vector<std::vector<uint32_t>> marked;
    bool operator==(const FlashSnapshot&) const = default;
};
FlashSnapshot snapshot(const flashsim::Flash& flash);
// Every partition but `except` as it stood in `before` (all of them with no
// `except`).
void expect_unchanged_except(const flashsim::Flash& flash, const FlashSnapshot& before,
                             int except = -1);

// Whether the call log (which must be on) holds an erase, a program or a
// bad-block mark on any device.
bool wrote_anything(const flashsim::Flash& flash);

// Where a plain write puts the image: page after page from offset 0, skipping
// the `bad` blocks, the last page padded with 0xFF. The partition's expected
// page data (0xFF elsewhere).
Bytes expected_flash(uint32_t part, const flashsim::Geometry& g, const Bytes& image,
                     const std::vector<uint32_t>& bad);

// Starts the simulator's call log afresh, so that it holds the next run alone.
void fresh_log(flashsim::Flash& flash);

// The lines (flashsim::Flash::log_lines, say) that contain `what`.
size_t count_lines(const std::vector<std::string>& lines, const std::string& what);

// How often `what` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& what);

// Lower-case hexadecimal without a prefix, as the tool prints offsets.
std::string hex(uint32_t v);

// Bytes [begin, end) of v.
Bytes slice(const Bytes& v, size_t begin, size_t end);

// The 128 KiB of boot code of a boot image as it must stand on flash: every
// group of four bytes after the 3-byte header reversed.
Bytes swapped_code(const Bytes& image);

// The file a dump or plain read makes of a partition: every page below `size`
// outside bad blocks, as page data followed by OOB.
Bytes expected_records(const flashsim::Flash& flash, int mtd, uint32_t size,
                       const std::vector<uint32_t>& bad_blocks);

// nandtool started in the background under the simulator, for tests that act
// on it while it runs (signals, a second command on the same device).
class Spawned {
   public:
    // `stdout_closed`: the tool's standard output is a pipe whose reading end
    // is already closed, as a console that went away.
    Spawned(SimFixture& sim, const std::vector<std::string>& args, bool stdout_closed = false);
    ~Spawned();
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard output up to and including the next newline.
    std::string read_line();
    // Closes the reading end of standard output (the console goes away).
    void close_stdout();
    // Collects the rest of the output and the exit status.
    flashsim::RunResult wait();

   private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string early_;  // what read_line read beyond its line
    bool waited_ = false;
};

// The simulator's call log as a FIFO with the smallest pipe the kernel allows:
// a tool under test can never get more than 4 KiB of log lines ahead of the
// test, so that the test can act at a known point of the tool's run. The gate
// must be opened before the tool starts and drained (drain_in_background or
// next_line) for the tool to go on.
class LogGate {
   public:
    explicit LogGate(flashsim::Flash& flash);
    ~LogGate();
    LogGate(const LogGate&) = delete;
    LogGate& operator=(const LogGate&) = delete;

    // The next log line, waiting for it; without its newline.
    std::string next_line();
    // Reads the lines that follow in a thread of its own until finish().
    void drain_in_background();
    // Stops the drain and gives every line read since the gate opened.
    std::vector<std::string> finish();

   private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> lines_;
    std::thread drain_;
};
