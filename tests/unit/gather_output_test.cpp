#include "common/gather_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/output_file.h"
#include "common/sha256.h"

namespace {

std::string temp_path(const char* name) {
    return std::string(::testing::TempDir()) + name + std::to_string(::getpid());
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    ::close(fd);
    return bytes;
}

std::vector<uint8_t> digest_of(const std::vector<uint8_t>& bytes) {
    Sha256 ctx;
    sha256_init(ctx);
    sha256_update(ctx, bytes.data(), bytes.size());
    std::vector<uint8_t> digest(SHA256_DIGEST_SIZE);
    sha256_final(ctx, digest.data());
    return digest;
}

// Pieces of uneven sizes, more than one writev() takes, queued in a queue
// smaller than their number: the file and the hash see them all, in order.
TEST(GatherOutput, WritesEveryPieceInOrderAndHashesThem) {
    const std::string path = temp_path("gather");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> source(3 * IOV_MAX * 7);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 31 + i / 251);

    Sha256 hash;
    sha256_init(hash);
    {
        ProgressLine line;
        GatherOutput out(fd, IOV_MAX + 100, line);
        ASSERT_TRUE(out.valid());
        out.hash_into(&hash);
        size_t at = 0;
        for (size_t i = 0; at < source.size(); ++i) {
            size_t len = 1 + i % 13;
            if (len > source.size() - at) len = source.size() - at;
            ASSERT_EQ(out.add(source.data() + at, len), Outcome::done);
            at += len;
        }
        ASSERT_EQ(out.flush(), Outcome::done);
    }
    ::close(fd);
    std::vector<uint8_t> digest(SHA256_DIGEST_SIZE);
    sha256_final(hash, digest.data());
    EXPECT_EQ(file_bytes(path), source);
    EXPECT_EQ(digest, digest_of(source));
    ::unlink(path.c_str());
}

// A file that stops growing part of the way into a piece: the bytes before
// go out, the write fails, and every later call fails too.
TEST(GatherOutput, AWriteCutShortFailsAndStaysFailed) {
    const std::string path = temp_path("gather_cut");
    std::vector<uint8_t> source(7000);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i % 253);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{5000, 5000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) ::_exit(10);
        ProgressLine line;
        GatherOutput out(fd, 16, line);
        for (size_t at = 0; at < source.size(); at += 700) {
            if (out.add(source.data() + at, 700) != Outcome::done) ::_exit(11);
        }
        if (out.flush() != Outcome::failed) ::_exit(12);
        if (out.add(source.data(), 1) != Outcome::failed || out.flush() != Outcome::failed)
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(file_bytes(path), std::vector<uint8_t>(source.begin(), source.begin() + 5000));
    ::unlink(path.c_str());
}

void on_signal(int) {}

// A write into a pipe that a signal breaks off part of the way returns the
// bytes it took, as it does when a stop is asked for during `read ... - | ssh`:
// the rest goes out with the next calls, nothing twice and nothing lost.
TEST(GatherOutput, WritesBrokenOffBySignalsGoOnWhereTheyStopped) {
    std::vector<uint8_t> source(3000 * 700);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + i / 509);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        struct sigaction action {};
        action.sa_handler = on_signal;
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &action, nullptr);
        ProgressLine line;
        GatherOutput out(fds[1], 1024, line);
        for (size_t at = 0; at < source.size(); at += 700) {
            if (out.add(source.data() + at, 700) != Outcome::done) ::_exit(11);
        }
        ::_exit(out.flush() == Outcome::done ? 0 : 12);
    }
    ::close(fds[1]);
    std::vector<uint8_t> got;
    uint8_t buf[1000];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        got.insert(got.end(), buf, buf + n);
        ::kill(child, SIGUSR1);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got, source);
}

// The file helpers under GatherOutput answer as the system calls they wrap,
// with the error in the result (and errno, for the report): a full disk, a
// FIFO named as output, a read that fails before its first byte.
TEST(FileHelpers, AnswerWithMinusErrno) {
    const int full = ::open("/dev/full", O_WRONLY);
    if (full >= 0) {
        const uint8_t byte = 0x5A;
        errno = 0;
        EXPECT_EQ(write_all(full, &byte, 1), -ENOSPC);
        EXPECT_EQ(errno, ENOSPC);
        ::close(full);
    }
    const StandardOutput standard;
    const std::string fifo = temp_path("helpers_fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without a reader the open itself fails; with one, the FIFO is refused.
    EXPECT_EQ(create_output(fifo.c_str(), standard), -ENXIO);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    errno = 0;
    EXPECT_EQ(create_output(fifo.c_str(), standard), -EINVAL);
    EXPECT_EQ(errno, EINVAL);
    ::close(reader);
    ::unlink(fifo.c_str());
    EXPECT_EQ(create_output_nofollow("/nonexistent-folder/file"), -ENOENT);
    uint8_t buf[4];
    EXPECT_EQ(read_full(-1, buf, sizeof buf), -EBADF);
}

}  // namespace
