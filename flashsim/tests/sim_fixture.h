#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "flashsim/flashsim.h"
#include "runs.h"

namespace flashsim::testing {

// A scratch directory of this test's own.
inline std::string scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    // The process id keeps parallel runs of the same test (other build trees,
    // other checkouts) apart.
    return ::testing::TempDir() + "flashsim_" + name + "." + std::to_string(::getpid());
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string hex_of(size_t count, unsigned byte) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", byte & 0xFF);
    std::string s;
    for (size_t i = 0; i < count; ++i) s += b;
    return s;
}

// Bytes as the probe prints them (runs.h).
inline std::string runs_of(const std::vector<uint8_t>& bytes) {
    return runs(bytes.data(), bytes.size());
}

// Bytes written as the probe prints them ("22*40 ff 00*3"), where a word
// {cells:PAGE:FROM:LEN} stands for LEN bytes of PAGE's OOB from FROM as the
// cells of partition `mtd` hold them (the driver's ECC bytes, say), printed
// again as runs. Words are a byte in hex, or a byte and a count.
inline std::string oob_runs(const std::string& runs, const Flash& flash, int mtd) {
    std::vector<uint8_t> bytes, cells;
    std::istringstream words(runs);
    for (std::string w; words >> w;) {
        if (w.rfind("{cells:", 0) == 0) {
            unsigned page = 0, from = 0, len = 0;
            std::sscanf(w.c_str(), "{cells:%u:%u:%u}", &page, &from, &len);
            if (cells.empty()) cells = flash.oob(mtd);
            const size_t at = size_t{page} * flash.geometry().oob + from;
            bytes.insert(bytes.end(), cells.begin() + static_cast<long>(at),
                         cells.begin() + static_cast<long>(at + len));
            continue;
        }
        const size_t star = w.find('*');
        const auto byte = static_cast<uint8_t>(std::stoul(w.substr(0, star), nullptr, 16));
        const size_t count = star == std::string::npos ? 1 : std::stoul(w.substr(star + 1));
        bytes.insert(bytes.end(), count, byte);
    }
    return runs_of(bytes);
}

// A MEMREAD line of the probe whose OOB (after " oob ") holds {cells:...}
// words, with them filled in; other lines as they are.
inline std::string with_cells(const std::string& line, const Flash& flash, int mtd) {
    const size_t at = line.rfind(" oob ");
    if (line.find("{cells:") == std::string::npos || at == std::string::npos) return line;
    return line.substr(0, at + 5) + oob_runs(line.substr(at + 5), flash, mtd);
}

inline std::vector<std::string> with_cells(std::vector<std::string> lines, const Flash& flash,
                                           int mtd) {
    for (std::string& l : lines) l = with_cells(l, flash, mtd);
    return lines;
}

// Removes the test's scratch directory when the test passed; a failed test
// leaves it for a look.
class ScratchTest : public ::testing::Test {
   protected:
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(scratch_dir());
    }
};

// A fresh flash in the scratch directory, and the probe to drive it.
class SimTest : public ScratchTest {
   protected:
    explicit SimTest(Geometry g = geometry_for_page(2048),
                     std::vector<uint32_t> sizes = default_layout())
        : flash_(Flash::create(scratch_dir(), g, std::move(sizes))) {}

    // Runs the probe's steps under the simulator; its lines of output.
    std::vector<std::string> probe(std::vector<std::string> steps,
                                   const char* program = FLASHSIM_PROBE) {
        steps.insert(steps.begin(), program);
        RunResult r = run(flash_.dir(), steps);
        EXPECT_EQ(r.status, 0) << r.err;
        return lines_of(r.out);
    }

    // The one line a probe of `steps` on a device opened read-write prints last.
    std::string last(const std::string& device, std::vector<std::string> steps) {
        steps.insert(steps.begin(), {"open", device, "rw"});
        std::vector<std::string> out = probe(steps);
        return out.empty() ? "" : out.back();
    }

    Flash flash_;
};

}  // namespace flashsim::testing
