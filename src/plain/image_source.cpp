#include <cstring>

#include "common/digest.h"
#include "common/file_io.h"
#include "engine/program.h"
#include "plain/plain.h"

namespace {

// The image as the write engine takes it: exactly the size that was checked,
// so a file that grows after the check adds nothing and one that shrinks or
// fails part-way is an error, never an early end.
class ImageSource final : public BlockSource {
   public:
    ImageSource(const MtdGeometry& g, ProgressLine& line, int fd, const char* file, uint32_t size,
                Sha256* hash, uint8_t* block_digests = nullptr)
        : g_(g),
          line_(line),
          fd_(fd),
          file_(file),
          left_(size),
          hash_(hash),
          block_digests_(block_digests) {}

    Next next(uint8_t* data, uint8_t*, uint32_t* pages) override {
        if (left_ == 0) return Next::end;
        const uint32_t want = g_.erasesize < left_ ? g_.erasesize : left_;
        const ReadExact rc = read_exact(fd_, data, want);
        if (rc != ReadExact::ok) {
            report_read_failure(line_, file_, rc);
            return Next::failed;
        }
        if (hash_) sha256_update(*hash_, data, want);
        left_ -= want;
        *pages = (want + g_.writesize - 1) / g_.writesize;
        // The last page padded, also where the buffer is not fresh.
        const uint32_t tail = want % g_.writesize;
        if (tail != 0) std::memset(data + want, 0xFF, g_.writesize - tail);
        if (block_digests_) {
            image_block_digest(data, *pages, g_,
                               block_digests_ + size_t{given_} * SHA256_DIGEST_SIZE);
        }
        ++given_;
        return Next::block;
    }

   private:
    const MtdGeometry& g_;
    ProgressLine& line_;
    int fd_;
    const char* file_;
    uint32_t left_;  // bytes of the checked size not yet read
    Sha256* hash_;
    uint8_t* block_digests_;  // one SHA-256 per block given, when not null
    uint32_t given_ = 0;
};

}  // namespace

Outcome write_plain_image(MtdDevice& dev, ProgressLine& line, int input, const char* file,
                          uint32_t size, Sha256* hash, BlockTally* tally) {
    ImageSource source(dev.geometry(), line, input, file, size, hash);
    ProgramOptions options;
    options.erase_first = true;
    options.skip_unchanged = true;
    options.tail = ProgramOptions::Tail::erase_unless_erased;
    return program_blocks(dev, line, source, options, nullptr, tally);
}

Outcome verify_plain_image(MtdDevice& dev, ProgressLine& line, int input, const char* file,
                           uint32_t size, DifferLines& lines) {
    ImageSource source(dev.geometry(), line, input, file, size, nullptr);
    CompareOptions options;
    options.as_written = true;
    options.lines = &lines;
    return compare_source(dev, line, source, options);
}

Outcome compare_plain_image(MtdDevice& dev, ProgressLine& line, int input, const char* file,
                            uint32_t size, uint8_t* block_digests, VerdictSink& sink) {
    ImageSource source(dev.geometry(), line, input, file, size, nullptr, block_digests);
    CompareOptions options;
    options.as_written = true;
    options.sink = &sink;
    return compare_source(dev, line, source, options);
}

void image_block_digest(const uint8_t* data, uint32_t pages, const MtdGeometry& g,
                        uint8_t digest[SHA256_DIGEST_SIZE]) {
    Sha256 hash;
    sha256_init(hash);
    sha256_update(hash, data, size_t{pages} * g.writesize);
    sha256_final(hash, digest);
}
