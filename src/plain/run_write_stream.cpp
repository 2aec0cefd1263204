#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/digest.h"
#include "common/report.h"
#include "common/sha256.h"
#include "common/stream.h"
#include "console/console.h"
#include "engine/program.h"
#include "plain/plain.h"

namespace {

// How the stream stopped being read.
enum class StreamEnd {
    reading,      // not yet: the write stopped first
    ended,        // at its end (with the digest wanted, once checked)
    other,        // at its end, with another digest
    larger,       // a byte arrived past the partition's size
    failed,       // a read failed (reported)
    interrupted,  // a signal asked the tool to stop
};

// The image as it arrives, one erase block's worth at a time, hashed on the
// way. No more than the partition's size is taken; one byte more ends the
// write. Only the block being written is held. Its end is an end only with
// the digest wanted: another digest fails the write there, before the blocks
// past the image are erased. The size line comes at the stream's end, before
// that erase, or from the write once it stopped.
class StreamSource final : public BlockSource {
   public:
    StreamSource(const MtdGeometry& g, ProgressLine& line, int fd, const char* name,
                 const uint8_t want[SHA256_DIGEST_SIZE])
        : g_(g), line_(line), fd_(fd), name_(name), want_(want) {
        sha256_init(hash_);
    }

    Next next(uint8_t* data, uint8_t*, uint32_t* pages) override {
        if (end_ != StreamEnd::reading) return ended();
        if (bytes_ >= g_.size) return past_the_end(data);
        const uint64_t room = g_.size - bytes_;
        const size_t want = room < g_.erasesize ? static_cast<size_t>(room) : g_.erasesize;
        size_t got = 0;
        const StreamRead rc = read_stream(fd_, data, want, &got);
        // Counted and hashed also on a failure: the size line tells what came.
        sha256_update(hash_, data, got);
        bytes_ += got;
        if (rc == StreamRead::failed) return fail(StreamEnd::failed);
        if (rc == StreamRead::interrupted) return fail(StreamEnd::interrupted);
        if (rc == StreamRead::ended) end_ = StreamEnd::ended;
        if (got == 0) return ended();
        *pages = static_cast<uint32_t>((got + g_.writesize - 1) / g_.writesize);
        // The last page padded, also where the buffer is not fresh.
        const size_t tail = got % g_.writesize;
        if (tail != 0) std::memset(data + got, 0xFF, g_.writesize - tail);
        return Next::block;
    }

    // "write stream: <bytes> bytes, mtdsize: <size>", once.
    void say_size() {
        if (size_said_) return;
        size_said_ = true;
        line_.clear();
        std::printf("write stream: %llu bytes, mtdsize: %d\n",
                    static_cast<unsigned long long>(bytes_), static_cast<int>(g_.size));
    }

    StreamEnd end() const { return end_; }

   private:
    // The partition is full: the stream must end here.
    Next past_the_end(uint8_t* data) {
        size_t got = 0;
        const StreamRead rc = read_stream(fd_, data, 1, &got);
        bytes_ += got;
        if (rc == StreamRead::failed) return fail(StreamEnd::failed);
        if (rc == StreamRead::interrupted) return fail(StreamEnd::interrupted);
        if (got != 0) return fail(StreamEnd::larger);
        end_ = StreamEnd::ended;
        return ended();
    }

    // The whole stream is read: it ends as the image only with its digest.
    Next ended() {
        if (end_ == StreamEnd::ended && !checked_) {
            checked_ = true;
            say_size();
            uint8_t got[SHA256_DIGEST_SIZE];
            sha256_final(hash_, got);
            if (std::memcmp(got, want_, sizeof got) != 0) {
                end_ = StreamEnd::other;
                std::printf("%s does not match its SHA-256\n", name_);
            }
        }
        return end_ == StreamEnd::other ? Next::failed : Next::end;
    }

    Next fail(StreamEnd why) {
        end_ = why;
        if (why == StreamEnd::failed) {
            char label[4200];
            std::snprintf(label, sizeof label, "read %s failed", name_);
            report(line_, label);
        }
        return Next::failed;
    }

    const MtdGeometry& g_;
    ProgressLine& line_;
    int fd_;
    const char* name_;
    const uint8_t* want_;
    Sha256 hash_;
    uint64_t bytes_ = 0;
    StreamEnd end_ = StreamEnd::reading;
    bool checked_ = false;  // the digest, once the stream ended
    bool size_said_ = false;
};

}  // namespace

// A stream can't be checked before the first erase: its blocks are written
// and verified as they come, and only its end tells whether the slot holds
// the image. A stream that differs from its digest, or is cut short, or runs
// past the partition, ends the write as a failure: the slot then holds no
// image to trust. The blocks past the image are erased only for the image
// that matched.
CommandStatus write_plain_stream(const char* device_path, const char* name,
                                 const uint8_t want[SHA256_DIGEST_SIZE]) {
    // The stream first: with standard input closed, descriptor 0 must not be
    // the device's, which would then be read as the image.
    StreamInput input = open_stream(name);
    if (input.fd < 0) {
        report_open_failure(name);
        return CommandStatus::refused;
    }
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    const MtdGeometry& g = dev.geometry();
    StreamSource source(g, console.line(), input.fd, name, want);
    ProgramOptions options;
    options.erase_first = true;
    options.skip_unchanged = true;
    options.tail = ProgramOptions::Tail::erase_unless_erased;
    BlockTally tally;
    console.line().begin("write", g.size);
    Outcome rc = program_blocks(dev, console.line(), source, options, nullptr, &tally);
    source.say_size();
    if (source.end() == StreamEnd::larger) {
        std::printf("%s is larger than the partition\n", name);
        rc = Outcome::failed;
    }
    console.line().end();
    say_left_alone(tally);
    return finish_command(dev, rc == Outcome::done, "Update success", "operation failed");
}
