// Drives the progress display the way a long flash job does, so that a test
// can watch it in a real terminal. It moves on from one stage to the next
// only when the test creates a file, so the test never races the display:
//   <gate>.1  print a message in the middle of the job
//   <gate>.2  finish the job
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "common/progress.h"

namespace {

constexpr uint64_t kTotal = 64 * 1024 * 1024;
constexpr uint64_t kStep = 256 * 1024;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void nap() {
    timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

// Keeps the job moving, without reaching `limit`, until the gate opens.
uint64_t run_until(ProgressLine& line, const std::string& gate, uint64_t done, uint64_t limit) {
    while (!exists(gate)) {
        if (done + kStep < limit) done += kStep;
        line.update(done);
        nap();
    }
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s GATE\n", argv[0]);
        return 2;
    }
    const std::string gate = argv[1];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::puts("driver started");
    ProgressLine line;
    line.begin("erase /dev/mtd6", kTotal);
    uint64_t done = run_until(line, gate + ".1", 0, kTotal / 2);
    line.clear();
    std::printf("0x%x is a bad block.\n", 0x40000u);
    run_until(line, gate + ".2", done, kTotal);
    line.update(kTotal);
    line.end();
    std::puts("driver finished");
    return 0;
}
