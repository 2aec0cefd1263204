// metrics: the health scan of info as Prometheus' text exposition format.
// The text is built in memory and written at the end, so standard output
// gets the whole exposition or nothing.

#include <cstdio>
#include <cstdlib>

#include "common/file_io.h"
#include "common/interrupt.h"
#include "common/output_file.h"
#include "common/report.h"
#include "common/stdio_file.h"
#include "health/commands.h"
#include "health/exposition.h"
#include "health/partition_health.h"
#include "layout/layout.h"

namespace {

// The text in memory, released on every way out.
struct MemoryText {
    char* text = nullptr;
    size_t size = 0;
    ~MemoryText() { std::free(text); }
};

// Writes the exposition whole to standard output: failed (reported) when it
// can't be built or written.
Outcome write_exposition(const PartitionHealth* parts, int count, const StandardOutput& standard) {
    MemoryText mem;
    {
        StdioFile out(open_memstream(&mem.text, &mem.size));
        if (!out.valid()) {
            report("open_memstream");
            return Outcome::failed;
        }
        put_exposition(out.get(), parts, count);
        if (std::ferror(out.get()) || out.reset() != 0) {
            report("metrics");
            return Outcome::failed;
        }
    }
    if (write_all(standard.fd(), reinterpret_cast<const uint8_t*>(mem.text), mem.size) < 0) {
        report("standard output");
        return Outcome::failed;
    }
    return Outcome::done;
}

// 0 every partition scanned whole and clean; 1 something needs attention or
// was not scanned; 255 no exposition (interrupted, out of memory, standard
// output failed), so that a collector's script has one test for a whole file.
CommandStatus metrics_of(const char* const* paths, int count, StandardOutput& standard) {
    // The exposition is the only thing on standard output: every line of
    // the console goes to standard error from here on.
    if (standard.move_console() < 0) {
        report("standard output");
        return CommandStatus::refused;
    }
    PartitionHealth parts[PARTITION_COUNT];
    bool clean = true;
    for (int i = 0; i < count; ++i) {
        if (interrupted()) break;
        if (check_partition(paths[i], parts[i]) == Outcome::failed) return CommandStatus::refused;
        clean &= parts[i].clean();
    }
    if (report_interrupted()) return CommandStatus::refused;
    if (write_exposition(parts, count, standard) == Outcome::failed) return CommandStatus::refused;
    return clean ? CommandStatus::done : CommandStatus::incomplete;
}

}  // namespace

CommandStatus run_metrics(const char* device_path, StandardOutput& standard) {
    const char* paths[] = {device_path};
    return metrics_of(paths, 1, standard);
}

CommandStatus run_metrics_all(StandardOutput& standard) {
    const char* paths[PARTITION_COUNT];
    for (int n = 0; n < PARTITION_COUNT; ++n) paths[n] = kLayout[n].device;
    return metrics_of(paths, PARTITION_COUNT, standard);
}
