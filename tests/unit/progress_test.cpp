/*
 * Runs progress_format over a table of inputs and compares the whole line and the returned length
 * with literal text. Each row becomes one named test, and they all go through the same body. The
 * rows cover sizes and percentages first, then the rate, a null label and capacities too small for
 * the line.
 */
#include "common/progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct FormatCase {
    const char* name;
    const char* label;
    uint64_t done;
    uint64_t total;
    uint64_t elapsed_ms;
    // Counts the terminating null, so 21 leaves room for 20 characters. It must stay below the 160
    // bytes of the test's buffer, because the byte at this index is read back.
    size_t cap;
    const char* expected;
};

// Keeps test names readable and stable.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgressFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ProgressFormat, Line) {
    const FormatCase& c = GetParam();
    char out[160];
    // The fill makes a missing terminator or a write at out[cap] visible.
    std::memset(out, 'x', sizeof out);
    size_t len = progress_format(out, c.cap, c.label, c.done, c.total, c.elapsed_ms);
    EXPECT_EQ(std::string(out), c.expected);
    // For a cut line this is the length of what was kept, not of the full line.
    EXPECT_EQ(len, std::strlen(c.expected));
    // Nothing is written past the capacity given.
    EXPECT_EQ(out[c.cap], 'x');
}

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

// Values round down: 1023 of 4096 is 24.97% and prints 24%. The rate appears from 500 ms on, where
// 1 MiB gives 2.0 MiB/s; at 499 ms it is absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressFormat,
    ::testing::Values(
        FormatCase{"Start", "erase /dev/mtd6", 0, 16 * MiB, 0, 100,
                   "erase /dev/mtd6  0 B / 16.0 MiB    0%"},
        FormatCase{"BytesBelowOneKiB", "read", 1023, 4096, 0, 100, "read  1023 B / 4.0 KiB   24%"},
        FormatCase{"TenthsRoundDown", "write", 3 * MiB + MiB / 2 + 1, 16 * MiB, 0, 100,
                   "write  3.5 MiB / 16.0 MiB   21%"},
        FormatCase{"NotYetHundredPercent", "write", 16 * MiB - 1, 16 * MiB, 0, 100,
                   "write  15.9 MiB / 16.0 MiB   99%"},
        FormatCase{"Done", "dump", 16 * MiB, 16 * MiB, 0, 100, "dump  16.0 MiB / 16.0 MiB  100%"},
        FormatCase{"PastTheTotalStaysAtHundred", "dump", 17 * MiB, 16 * MiB, 0, 100,
                   "dump  17.0 MiB / 16.0 MiB  100%"},
        FormatCase{"EmptyJob", "write", 0, 0, 0, 100, "write  0 B / 0 B  100%"},
        FormatCase{"GiB", "dump", 3 * GiB / 2, 2 * GiB, 0, 100, "dump  1.5 GiB / 2.0 GiB   75%"},
        FormatCase{"NoRateTooEarly", "erase", MiB, 2 * MiB, 499, 100,
                   "erase  1.0 MiB / 2.0 MiB   50%"},
        FormatCase{"Rate", "erase", MiB, 2 * MiB, 500, 100,
                   "erase  1.0 MiB / 2.0 MiB   50%  2.0 MiB/s"},
        FormatCase{"SlowRate", "write", 300 * KiB, 8 * MiB, 3000, 100,
                   "write  300.0 KiB / 8.0 MiB    3%  100.0 KiB/s"},
        FormatCase{"RateInBytes", "write", 900, 8 * MiB, 1000, 100,
                   "write  900 B / 8.0 MiB    0%  900 B/s"},
        FormatCase{"NullLabel", nullptr, 0, KiB, 0, 100, "  0 B / 1.0 KiB    0%"},
        FormatCase{"CutToNarrowTerminal", "erase /dev/mtd6", MiB, 2 * MiB, 1000, 21,
                   "erase /dev/mtd6  1.0"},
        FormatCase{"CutInsideRate", "erase", MiB, 2 * MiB, 1000, 36,
                   "erase  1.0 MiB / 2.0 MiB   50%  1.0"},
        FormatCase{"RoomForNothing", "erase", MiB, 2 * MiB, 1000, 1, ""}),
    [](const ::testing::TestParamInfo<FormatCase>& param_info) { return param_info.param.name; });

}  // namespace
