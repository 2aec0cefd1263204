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
    ImageSource(const MtdGeometry& g, int fd, const char* file, uint32_t size, Sha256* hash)
        : g_(g), fd_(fd), file_(file), left_(size), hash_(hash) {}

    Next next(uint8_t* data, uint8_t*, uint32_t* pages) override {
        if (left_ == 0) return Next::end;
        const uint32_t want = g_.erasesize < left_ ? g_.erasesize : left_;
        const ReadExact rc = read_exact(fd_, data, want);
        if (rc != ReadExact::ok) {
            report_read_failure(file_, rc);
            return Next::failed;
        }
        if (hash_) sha256_update(*hash_, data, want);
        left_ -= want;
        *pages = (want + g_.writesize - 1) / g_.writesize;
        return Next::block;
    }

private:
    const MtdGeometry& g_;
    int fd_;
    const char* file_;
    uint32_t left_;  // bytes of the checked size not yet read
    Sha256* hash_;
};

}  // namespace

Outcome write_plain_image(MtdDevice& dev, int input, const char* file, uint32_t size, Sha256* hash) {
    ImageSource source(dev.geometry(), input, file, size, hash);
    return program_blocks(dev, source, ProgramOptions{});
}
