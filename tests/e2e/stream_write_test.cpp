// A plain write from a stream (standard input or a named FIFO) with its
// SHA-256: written block by block as it arrives, its digest known only at its
// end. Every shape a writer can give the stream, with the digest right and
// wrong, on a partition with a bad block and a block that fails to program.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "support.h"

namespace {

// Small partitions: mtd4 has 8 blocks of 128 KiB (2 KiB pages).
std::vector<uint32_t> layout() {
    return {512 << 10, 256 << 10, 256 << 10, 512 << 10, 1 << 20};
}
constexpr uint32_t kPart = 1 << 20;
constexpr uint32_t kBlock = 128 << 10;
constexpr uint32_t kPage = 2048;
constexpr size_t kAll = SIZE_MAX;

std::string sha256_of(SimFixture& sim, const Bytes& data) {
    write_file(sim.path("digest.in"), data);
    auto r = flashsim::run(sim.flash().dir(), {"sh", "-c", "sha256sum digest.in | cut -c1-64"},
                           sim.work());
    return r.out.substr(0, 64);
}

// The same digest with its last byte changed, nothing else.
std::string last_byte_changed(std::string digest) {
    digest[63] = digest[63] == '0' ? '1' : '0';
    return digest;
}

// How the writer hands the stream over.
struct Shape {
    size_t stop = kAll;               // bytes sent before the writer closes
    size_t few_bytes_for = 0;         // the first bytes go 1 to 7 at a time
    std::vector<size_t> pauses = {};  // offsets where the writer is silent a while
};

// Writes `data` into the FIFO at `path` as `shape` says. The open waits (a
// while) for the reader; a reader that stopped reading ends the feed.
void feed(const std::string& path, const Bytes& data, const Shape& shape) {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 2000; ++tries) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);  // blocking from here on
    const size_t end = std::min(shape.stop, data.size());
    size_t sent = 0;
    while (sent < end) {
        size_t piece = sent < shape.few_bytes_for ? 1 + sent % 7 : 4096;
        for (size_t p : shape.pauses)
            if (p > sent) piece = std::min(piece, p - sent);
        piece = std::min(piece, end - sent);
        const ssize_t n = ::write(fd, data.data() + sent, piece);
        if (n <= 0) break;  // EPIPE: the reader is gone
        sent += static_cast<size_t>(n);
        // Each piece alone in the pipe, so the reader gets it alone.
        if (sent < shape.few_bytes_for) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::find(shape.pauses.begin(), shape.pauses.end(), sent) != shape.pauses.end()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    ::close(fd);
}

// A stream write of `data`, as standard input (`named` false) or as the named
// FIFO "fifo", fed in a thread of its own.
flashsim::RunResult stream_write(SimFixture& sim, const std::string& device, const Bytes& data,
                                 const Shape& shape, const std::string& digest, bool named) {
    ::signal(SIGPIPE, SIG_IGN);  // the tool may stop reading before the feed ends
    const std::string fifo = sim.path("fifo");
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::thread feeder(feed, fifo, data, shape);
    const std::string script = named ? "exec \"$0\" write " + device + " fifo " + digest
                                     : "exec \"$0\" write " + device + " - " + digest + " < fifo";
    auto r = checked_run(sim.flash().dir(), {"sh", "-c", script, NANDTOOL_PATH}, sim.work());
    feeder.join();
    return r;
}

// The partition's page data with the blocks in `bad` set to 0xFF, so that
// what a failing block kept doesn't count.
Bytes without(Bytes data, const std::vector<uint32_t>& bad) {
    for (uint32_t b : bad) std::fill_n(data.begin() + size_t{b} * kBlock, kBlock, 0xFF);
    return data;
}

enum class Ends { written, digest_differs, larger, out_of_good_blocks };

struct StreamCase {
    const char* name;
    size_t size;  // of the image the digest is made of
    Shape shape;
    bool faults;  // block 1 bad, the first page of block 3 fails to program
    Ends ends;    // with the right digest
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

// With both faults the good blocks hold six blocks' worth.
constexpr size_t kGood = 6 * size_t{kBlock};

std::vector<StreamCase> stream_cases() {
    return {
        {"whole_blocks", 3 * kBlock, {}, true, Ends::written},
        {"partial_last_page", 2 * kBlock + 3 * kPage + 10, {}, true, Ends::written},
        {"empty", 0, {}, true, Ends::written},
        {"exactly_the_partition", kPart, {}, false, Ends::written},
        {"one_byte_over", kPart + 1, {}, false, Ends::larger},
        {"exactly_the_good_blocks", kGood, {}, true, Ends::written},
        {"one_byte_over_the_good_blocks", kGood + 1, {}, true, Ends::out_of_good_blocks},
        {"pausing", 3 * kBlock + 100, {kAll, 0, {kBlock / 2, 2 * kBlock}}, true, Ends::written},
        {"closed_early", 3 * kBlock + 5, {kBlock + 777}, true, Ends::digest_differs},
        {"a_few_bytes_at_a_time", kBlock + 2 * kPage + 3, {kAll, 600}, true, Ends::written},
    };
}

// Digest right or wrong, stream given as "-" or by the FIFO's name.
using StreamParam = std::tuple<StreamCase, bool, bool>;
class StreamWrite : public ::testing::TestWithParam<StreamParam> {};

TEST_P(StreamWrite, WritesAsItArrivesAndTrustsOnlyTheWholeImage) {
    const auto& [c, right, named] = GetParam();
    SimFixture sim(kPage, layout());
    auto& flash = sim.flash();
    const auto g = sim.geo();
    // An older image fills the partition: the write must replace all of it.
    flash.program(4, 0, random_bytes(kPart, 1));
    if (c.faults) {
        flash.fault(4, "bad", 1);
        flash.fault(4, "program-fail", 3 * (kBlock / kPage));
    }
    const FlashSnapshot before = snapshot(flash);
    const Bytes image = random_bytes(c.size, 2);
    std::string digest = sha256_of(sim, image);
    if (!right) digest = last_byte_changed(digest);
    const std::string name = named ? "fifo" : "-";

    auto r = stream_write(sim, "mtd4", image, c.shape, digest, named);

    const size_t sent = std::min(c.shape.stop, c.size);
    EXPECT_TRUE(r.out.starts_with("MTD device /dev/mtd4\nWrite Other block\nmtd_open: /dev/mtd4\n"))
        << r.out;
    EXPECT_NE(r.out.find("write stream: " + std::to_string(sent) +
                         " bytes, mtdsize: " + std::to_string(kPart) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("write file size"), std::string::npos) << r.out;
    Ends ends = c.ends;
    if (!right && ends == Ends::written) ends = Ends::digest_differs;
    const bool larger = ends == Ends::larger;
    EXPECT_EQ(r.out.find(name + " is larger than the partition\n") != std::string::npos, larger)
        << r.out;
    EXPECT_EQ(r.out.find(name + " does not match its SHA-256\n") != std::string::npos,
              ends == Ends::digest_differs)
        << r.out;
    EXPECT_EQ(r.out.find("reached the end of this mtd partition\n") != std::string::npos,
              ends == Ends::out_of_good_blocks)
        << r.out;
    // Only what the chip failed on is retired; the image moves on past it.
    const bool reaches_block_3 = sent > 2 * kBlock;
    EXPECT_EQ(flash.marked_blocks(4),
              c.faults && reaches_block_3 ? std::vector<uint32_t>{3} : std::vector<uint32_t>{});
    std::vector<uint32_t> bad;
    if (c.faults) bad = reaches_block_3 ? std::vector<uint32_t>{1, 3} : std::vector<uint32_t>{1};
    if (ends == Ends::written) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("Update success\n")) << r.out;
        EXPECT_EQ(without(flash.data(4), {1, 3}),
                  without(expected_flash(kPart, g, image, bad), {1, 3}));
        // The failing block's own reports, and nothing else.
        if (!(c.faults && reaches_block_3)) {
            EXPECT_EQ(r.err, "");
        }
    } else {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("operation failed\n")) << r.out;
    }
    if (ends == Ends::digest_differs) {
        // What came was written, nothing past it erased: the blocks the
        // stream never reached still hold the older image.
        size_t reached = 0;
        for (size_t placed = 0; placed < (sent + kBlock - 1) / kBlock; ++reached)
            if (std::find(bad.begin(), bad.end(), reached) == bad.end()) ++placed;
        if (sent == 0) {
            expect_unchanged_except(flash, before);
        } else {
            EXPECT_EQ(slice(flash.data(4), reached * kBlock, kPart),
                      slice(before.data[4], reached * kBlock, kPart));
        }
    }
    expect_no_double_program(flash);
    expect_untouched_except(flash, 4);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StreamWrite,
                         ::testing::Combine(::testing::ValuesIn(stream_cases()), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<StreamParam>& p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) ? "_right" : "_wrong") +
                                    (std::get<2>(p.param) ? "_fifo" : "_stdin");
                         });

// A second stream of the same image leaves every block alone, erases
// nothing, and succeeds.
TEST(StreamWriteAgain, LeavesTheBlocksThatHoldTheImageAlone) {
    SimFixture sim(kPage, layout());
    auto& flash = sim.flash();
    flash.fault(4, "bad", 1);
    const Bytes image = random_bytes(2 * kBlock + 10, 3);
    const std::string digest = sha256_of(sim, image);
    ASSERT_EQ(stream_write(sim, "mtd4", image, {}, digest, false).status, 0);
    fresh_log(flash);
    auto again = stream_write(sim, "/dev/mtd4", image, {}, digest, false);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(
        again.out.ends_with("write stream: " + std::to_string(image.size()) +
                            " bytes, mtdsize: 1048576\n3 of 3 blocks already held the image\n"
                            "Update success\n"))
        << again.out;
    EXPECT_EQ(count_lines(flash.log_lines(), "MEMERASE"), 0u);
    EXPECT_EQ(count_lines(flash.log_lines(), "MEMWRITE"), 0u);
}

// /dev/stdin that is a pipe is a stream by its own name.
TEST(StreamWriteByName, DevStdinThatIsAPipe) {
    SimFixture sim(kPage, layout());
    const Bytes image = random_bytes(kBlock + 1, 5);
    const std::string digest = sha256_of(sim, image);
    write_file(sim.path("img"), image);
    for (const std::string& d : {digest, last_byte_changed(digest)}) {
        auto r = checked_run(
            sim.flash().dir(),
            {"sh", "-c", "cat img | \"$0\" write mtd4 /dev/stdin " + d, NANDTOOL_PATH}, sim.work());
        const bool right = d == digest;
        EXPECT_EQ(r.status, right ? 0 : 1) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(
            "write stream: " + std::to_string(kBlock + 1) + " bytes, mtdsize: 1048576\n" +
            (right ? "Update success\n"
                   : "/dev/stdin does not match its SHA-256\n2 of 2 blocks already held the "
                     "image\noperation failed\n")))
            << r.out;
    }
}

// The refusals that come before anything is touched: no digest (a stream
// can't be checked before the erase), a stream into the boot partition, a
// directory, standard input closed (its descriptor then is no other file's),
// open for writing only (nothing would ever come) or a FIFO open for reading
// and writing, by any name (its own write end would keep its end from ever
// coming).
TEST(StreamWriteRefused, BeforeTheFlashIsTouched) {
    SimFixture sim(kPage, layout());
    ASSERT_EQ(::mkfifo(sim.path("fifo").c_str(), 0600), 0);
    const std::string digest(64, 'a');
    struct Case {
        std::string script, line;
        bool on_stderr = false;
    };
    for (const Case& c :
         {Case{"echo x | \"$0\" write mtd4 -", "- is not a regular file\n"},
          Case{"\"$0\" write mtd4 fifo", "fifo is not a regular file\n"},
          Case{"echo x | \"$0\" write mtd0 - " + digest, "- is not a regular file\n"},
          Case{"\"$0\" write mtd0 fifo " + digest, "fifo is not a regular file\n"},
          Case{"\"$0\" write mtd4 /tmp " + digest, "/tmp is not a regular file\n"},
          Case{"\"$0\" write mtd4 - " + digest + " <&-", "open - failed: Bad file descriptor\n",
               true},
          Case{"\"$0\" write mtd4 - " + digest + " 0>stdin.out",
               "open - failed: Bad file descriptor\n", true},
          Case{"\"$0\" write mtd4 - " + digest + " 0<>fifo", "open - failed: Bad file descriptor\n",
               true},
          Case{"\"$0\" write mtd4 /dev/stdin " + digest + " 0<>fifo",
               "open /dev/stdin failed: Bad file descriptor\n", true},
          Case{"\"$0\" write mtd4 fifo " + digest + " 0<>fifo",
               "open fifo failed: Bad file descriptor\n", true}}) {
        SCOPED_TRACE(c.script);
        auto r = checked_run(sim.flash().dir(),
                             {"sh", "-c", "timeout 20 " + c.script, NANDTOOL_PATH}, sim.work());
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE((c.on_stderr ? r.err : r.out).ends_with(c.line)) << r.out << r.err;
        EXPECT_EQ(r.out.find("write stream"), std::string::npos) << r.out;
    }
    expect_flash_untouched(sim.flash());
}

// A stop asked for while the writer is silent ends the write at once:
// "interrupted", status 1, the blocks before it whole.
TEST(StreamWriteInterrupted, WhileTheStreamPauses) {
    SimFixture sim(kPage, layout());
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::mkfifo(sim.path("fifo").c_str(), 0600), 0);
    const Bytes image = random_bytes(3 * kBlock, 4);
    Spawned tool(sim, {"write", "mtd4", "fifo", std::string(64, 'b')});
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 2000; ++tries) {
        fd = ::open(sim.path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, 0);
    ASSERT_EQ(::write(fd, image.data(), kBlock), static_cast<ssize_t>(kBlock));
    // The first block is programmed and the tool waits for the rest.
    for (int tries = 0; tries < 400 && sim.flash().operations(4) < 1 + kBlock / kPage; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
    auto r = tool.wait();
    ::close(fd);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("write stream: " + std::to_string(kBlock) +
                                " bytes, mtdsize: 1048576\ninterrupted\n"))
        << r.out;
    EXPECT_EQ(slice(sim.flash().data(4), 0, kBlock), slice(image, 0, kBlock));
}

// An environment text through a pipe that gives a few bytes at a time is
// read whole, as a stream write is (above).
TEST(ShortReads, EnvironmentTextFromAPipeIsReadWhole) {
    SimFixture sim(kPage, layout());
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "var" + std::to_string(i) + "=value " + std::to_string(i * 7) + "\n";
    const Bytes bytes(text.begin(), text.end());
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::mkfifo(sim.path("fifo").c_str(), 0600), 0);
    std::thread feeder(feed, sim.path("fifo"), bytes, Shape{kAll, bytes.size()});
    auto w =
        checked_run(sim.flash().dir(),
                    {"sh", "-c", "exec \"$0\" write mtd3 - < fifo", NANDTOOL_PATH}, sim.work());
    feeder.join();
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    auto r = sim.tool({"read", "mtd3", "0", "back.txt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(sim.path("back.txt")), bytes);
}

}  // namespace
