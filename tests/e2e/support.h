#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <thread>

#include <cstdint>
#include <string>
#include <vector>

#include "flashsim/flashsim.h"

using Bytes = std::vector<uint8_t>;

// A fresh simulated flash with the device's ten partitions in a temporary
// directory, and a working directory for the tool's files.
class SimFixture {
public:
    explicit SimFixture(uint32_t page = 2048,
                        std::vector<uint32_t> sizes = flashsim::default_layout(),
                        flashsim::Ecc ecc = flashsim::Ecc::hamming);
    ~SimFixture();

    flashsim::Flash& flash() { return flash_; }
    const flashsim::Geometry& geo() const { return geo_; }
    std::string path(const std::string& name) const { return work_ + "/" + name; }
    const std::string& work() const { return work_; }

    // Runs nandtool with the arguments, in the working directory.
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

Bytes random_bytes(size_t n, uint32_t seed);
void write_file(const std::string& path, const Bytes& data);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);

// Fails the test when any page of any partition was programmed twice without
// an erase between.
void expect_no_double_program(const flashsim::Flash& flash);

// Where a plain write puts the image: page after page from offset 0, skipping
// the `bad` blocks, the last page padded with 0xFF. The partition's expected
// page data (0xFF elsewhere).
Bytes expected_flash(uint32_t part, const flashsim::Geometry& g, const Bytes& image,
                     const std::vector<uint32_t>& bad);

// The log lines (flashsim::Flash::log_lines) that contain `what`.
// Starts the simulator's call log afresh, so that it holds the next run alone.
void fresh_log(flashsim::Flash& flash);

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
