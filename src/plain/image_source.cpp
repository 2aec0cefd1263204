#include <cerrno>
#include <cstring>

#include "common/file_io.h"
#include "common/report.h"
#include "engine/program.h"
#include "plain/plain.h"

namespace {

// The image as the write engine takes it: exactly the size that was checked,
// so a file that grows after the check adds nothing and one that shrinks or
// fails part-way is an error, never an early end.
class ImageSource final : public BlockSource {
public:
    ImageSource(const MtdGeometry& g, int fd, uint32_t size) : g_(g), fd_(fd), left_(size) {}

    Next next(uint8_t* data, uint8_t*, uint32_t* pages) override {
        if (left_ == 0) return Next::end;
        const uint32_t want = g_.erasesize < left_ ? g_.erasesize : left_;
        const ReadExact rc = read_exact(fd_, data, want);
        if (rc != ReadExact::ok) {
            if (rc == ReadExact::short_file) errno = EIO;  // the file ended before its size
            report("read kernel file failed");
            return Next::failed;
        }
        left_ -= want;
        *pages = (want + g_.writesize - 1) / g_.writesize;
        // The last page padded, also where the buffer is not fresh.
        const uint32_t tail = want % g_.writesize;
        if (tail != 0) std::memset(data + want, 0xFF, g_.writesize - tail);
        return Next::block;
    }

private:
    const MtdGeometry& g_;
    int fd_;
    uint32_t left_;  // bytes of the checked size not yet read
};

}  // namespace

Outcome write_plain_image(MtdDevice& dev, int input, uint32_t size, BlockTally* tally, uint32_t* end) {
    ImageSource source(dev.geometry(), input, size);
    ProgramOptions options;
    options.erase_first = true;
    options.skip_unchanged = true;
    return program_blocks(dev, source, options, end, tally);
}

Outcome verify_plain_image(MtdDevice& dev, int input, uint32_t size, DifferLines& lines) {
    ImageSource source(dev.geometry(), input, size);
    return compare_source(dev, source, false, lines);
}
