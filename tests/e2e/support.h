#pragma once

#include <gtest/gtest.h>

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
                        std::vector<uint32_t> sizes = flashsim::default_layout());
    ~SimFixture();

    flashsim::Flash& flash() { return flash_; }
    const flashsim::Geometry& geo() const { return geo_; }
    std::string path(const std::string& name) const { return work_ + "/" + name; }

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

// The log lines (flashsim::Flash::log_lines) that contain `what`.
size_t count_lines(const std::vector<std::string>& lines, const std::string& what);

// How often `what` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& what);

// Lower-case hexadecimal without a prefix, as the tool prints offsets.
std::string hex(uint32_t v);

// Bytes [begin, end) of v.
Bytes slice(const Bytes& v, size_t begin, size_t end);

// The file a dump or plain read makes of a partition: every page below `size`
// outside bad blocks, as page data followed by OOB.
Bytes expected_records(const flashsim::Flash& flash, int mtd, uint32_t size,
                       const std::vector<uint32_t>& bad_blocks);
