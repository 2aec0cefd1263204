// read_stream takes a stream as it comes: pieces of any size, pauses, a
// descriptor left non-blocking by whoever passed it, and an early end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "common/stream.h"

namespace {

// Owns both ends of a pipe; -1 marks an end that isn't open. If pipe2 fails, both stay -1.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    void close_write() {
        ::close(write_end);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another descriptor.
        write_end = -1;
    }
};

// Any 256 neighbouring bytes all differ, since 7 is odd, so a lost or swapped piece shows up in
// the comparison.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// The writer gives 1 to 5 bytes at a time with pauses, then closes after
// `send` bytes.
void trickle(Pipe& p, const std::vector<uint8_t>& data, size_t send) {
    for (size_t sent = 0; sent < send;) {
        // Sizes run 1, 2, 4, 3 and repeat, ten bytes a round, so the count does land on the
        // multiples of 40 that pause. The minimum trims the last piece to end exactly at `send`.
        const size_t piece = std::min<size_t>(1 + sent % 5, send - sent);
        if (::write(p.write_end, data.data() + sent, piece) != static_cast<ssize_t>(piece)) break;
        sent += piece;
        if (sent % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The reader sees the end of the stream only once this end is closed.
    p.close_write();
}

TEST(ReadStream, GathersShortPiecesOnABlockingOrNonBlockingDescriptor) {
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        Pipe p;
        ASSERT_GE(p.read_end, 0);
        if (nonblocking) {
            ASSERT_EQ(::fcntl(p.read_end, F_SETFL, O_NONBLOCK), 0);
        }
        const std::vector<uint8_t> data = pattern(3000);
        // From here until the join, checks are EXPECT: an ASSERT would return early and destroy a
        // joinable thread, which terminates the program.
        std::thread writer(trickle, std::ref(p), std::cref(data), data.size());
        std::vector<uint8_t> got(2048);
        size_t n = 0;
        EXPECT_EQ(read_stream(p.read_end, got.data(), got.size(), &n), StreamRead::full);
        EXPECT_EQ(n, got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        // The rest, then the end: fewer bytes than asked for, and `ended`.
        EXPECT_EQ(read_stream(p.read_end, got.data(), got.size(), &n), StreamRead::ended);
        // 3000 - 2048 leaves 952 bytes.
        EXPECT_EQ(n, data.size() - 2048);
        EXPECT_TRUE(
            std::equal(got.begin(), got.begin() + static_cast<long>(n), data.begin() + 2048));
        writer.join();
    }
}

TEST(ReadStream, AStreamClosedEarlyEndsWithWhatCame) {
    Pipe p;
    const std::vector<uint8_t> data = pattern(1000);
    std::thread writer(trickle, std::ref(p), std::cref(data), 333);
    std::vector<uint8_t> got(1000);
    size_t n = 0;
    EXPECT_EQ(read_stream(p.read_end, got.data(), got.size(), &n), StreamRead::ended);
    EXPECT_EQ(n, 333u);
    writer.join();
}

TEST(ReadStream, AFailedReadIsAFailure) {
    // A directory opens read-only, but reading it fails with EISDIR.
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    // Starts nonzero so that the final check proves read_stream set it.
    size_t n = 1;
    EXPECT_EQ(read_stream(fd, &byte, 1, &n), StreamRead::failed);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(n, 0u);
    ::close(fd);
}

}  // namespace
