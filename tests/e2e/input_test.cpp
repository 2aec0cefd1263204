// The image of a plain write is read to exactly the size that was checked:
// a file that shrinks during the write fails it, one that grows adds nothing.
// The tool is held still (SIGSTOP) at its first program, known from the
// simulator's gated log, while the test changes the file.

#include <signal.h>
#include <unistd.h>

#include "support.h"

namespace {

// Runs `write mtd6 img` on 16 KiB blocks, stops it at its first program,
// lets `change` alter the image, and lets it finish.
flashsim::RunResult write_while_changing(SimFixture& sim, void (*change)(const std::string& path)) {
    LogGate gate(sim.flash());
    Spawned tool(sim, {"write", "mtd6", "img"});
    while (gate.next_line().find(" write ") == std::string::npos) {
    }
    if (::kill(tool.pid(), SIGSTOP) != 0) ADD_FAILURE() << "SIGSTOP failed";
    // The tool is at most the gate's 4 KiB of log (some 35 blocks) past its
    // first program.
    change(sim.path("img"));
    gate.drain_in_background();
    if (::kill(tool.pid(), SIGCONT) != 0) ADD_FAILURE() << "SIGCONT failed";
    auto r = tool.wait();
    gate.finish();
    return r;
}

constexpr uint32_t kBlock = 16 * 1024;  // with 512-byte pages
constexpr size_t kImage = 200 * kBlock;

TEST(ImageChangesDuringTheWrite, FileThatShrinksIsAFailure) {
    SimFixture sim(512);
    write_file(sim.path("img"), random_bytes(kImage, 1));
    auto r = write_while_changing(sim, [](const std::string& path) {
        if (::truncate(path.c_str(), kImage / 2) != 0) ADD_FAILURE() << "truncate failed";
    });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "read img failed: Input/output error\n");
    EXPECT_TRUE(r.out.ends_with("operation failed\n")) << r.out;
    EXPECT_EQ(r.out.find("Update success"), std::string::npos);
}

TEST(ImageChangesDuringTheWrite, BytesPastTheCheckedSizeAreNotWritten) {
    SimFixture sim(512);
    const Bytes image = random_bytes(kImage + 100, 2);
    write_file(sim.path("img"), image);
    auto r = write_while_changing(sim, [](const std::string& path) {
        Bytes grown = read_file(path);
        const Bytes more = random_bytes(10 * kBlock, 3);
        grown.insert(grown.end(), more.begin(), more.end());
        write_file(path, grown);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Update success\n")) << r.out;
    EXPECT_NE(r.out.find("write file size: " + std::to_string(image.size()) + ","),
              std::string::npos);
    EXPECT_EQ(sim.flash().data(6), expected_flash(sim.flash().size(6), sim.geo(), image, {}));
}

}  // namespace
