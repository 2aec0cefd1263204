#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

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
