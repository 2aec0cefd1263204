// refresh mtdx <file>: a plain partition has no second copy, and an erase
// followed by a program from memory would lose the block to a power cut in
// between. So the source is the image file, and only once a comparison has
// shown that the flash holds it, the wearing blocks included, with the
// judgement of verify mtdx and of the write's skip. A block is rewritten
// only with the bytes it was compared with: the file is read again for the
// rewrite, and a block whose digest is no longer the one taken during the
// comparison stops the refresh before its erase.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/offset_list.h"
#include "common/path.h"
#include "common/report.h"
#include "common/sha256.h"
#include "compare/compare_source.h"
#include "console/console.h"
#include "engine/erase_range.h"
#include "engine/program.h"
#include "engine/refresh.h"
#include "plain/commands.h"
#include "plain/plain.h"

namespace {

// Block `index` of the image as the write puts it on flash: its bytes, the
// rest of the block 0xFF. `pages` gets the pages it fills.
Outcome image_block(int fd, uint32_t size, const MtdGeometry& g, uint32_t index, uint8_t* out,
                    uint32_t* pages) {
    std::memset(out, 0xFF, g.erasesize);
    const uint32_t at = index * g.erasesize;
    const uint32_t want = size - at < g.erasesize ? size - at : g.erasesize;
    if (::lseek(fd, at, SEEK_SET) != static_cast<off_t>(at)) {
        report("lseek");
        return Outcome::failed;
    }
    const ReadExact rc = read_exact(fd, out, want);
    if (rc != ReadExact::ok) {
        if (rc == ReadExact::short_file) errno = EIO;
        report("read image file failed");
        return Outcome::failed;
    }
    *pages = (want + g.writesize - 1) / g.writesize;
    return Outcome::done;
}

// One wearing block's image block; when the write engine had to retire a
// block on the way, every later image block follows, since each moved on by
// a block. Each must still have the digest it had when it was compared.
class RefreshSource final : public BlockSource {
   public:
    RefreshSource(MtdDevice& dev, int fd, const char* file, uint32_t size, uint32_t index,
                  const uint8_t* digests)
        : dev_(dev), fd_(fd), file_(file), size_(size), index_(index), digests_(digests) {}

    Next next(uint8_t* data, uint8_t*, uint32_t* pages) override {
        if (given_ && !replayed()) return Next::end;
        const MtdGeometry& g = dev_.geometry();
        if (index_ * g.erasesize >= size_) return Next::end;
        if (image_block(fd_, size_, g, index_, data, pages) == Outcome::failed) return Next::failed;
        uint8_t digest[SHA256_DIGEST_SIZE];
        image_block_digest(data, *pages, g, digest);
        if (std::memcmp(digest, digests_ + size_t{index_} * SHA256_DIGEST_SIZE, sizeof digest) !=
            0) {
            std::printf("%s changed after it was checked\n", file_);
            return Next::failed;
        }
        ++index_;
        given_ = true;
        return Next::block;
    }
    void block_retired() override { replayed_ = true; }
    bool replayed() const { return replayed_; }

   private:
    MtdDevice& dev_;
    int fd_;
    const char* file_;
    uint32_t size_, index_;
    const uint8_t* digests_;
    bool replayed_ = false;  // the write engine retired a block on the way
    bool given_ = false;
};

// What the comparison found: the first block that doesn't hold its part, and
// the wearing blocks that do (image blocks with their index; erased blocks
// past the image apart).
class Findings final : public VerdictSink {
   public:
    bool reserve(uint32_t blocks) {
        return image_at.reserve(blocks) && image_index.reserve(blocks) && erased_at.reserve(blocks);
    }
    bool judged(uint32_t offset, bool past_image, const BlockVerdict& verdict) override {
        if (!verdict.holds()) {
            differs = true;
            differs_at = offset;
            return false;
        }
        if (!past_image) ++image_blocks;
        if (!verdict.worn) return true;
        if (past_image) return erased_at.push(offset);
        return image_at.push(offset) && image_index.push(image_blocks - 1);
    }
    bool differs = false;
    uint32_t differs_at = 0;
    uint32_t image_blocks = 0;
    OffsetList image_at, image_index, erased_at;
};

// Rewrites the wearing image blocks; `end` gets the offset past the last
// block written when a retired block moved the rest of the image on.
Outcome rewrite_image_blocks(MtdDevice& dev, ProgressLine& line, const InputFile& input,
                             const char* file, const Findings& found, const uint8_t* digests,
                             uint32_t* end) {
    ProgramOptions options;
    options.erase_first = true;
    Outcome rc = Outcome::done;
    for (uint32_t i = 0; i < found.image_at.count() && rc == Outcome::done; ++i) {
        options.start = found.image_at.at(i);
        RefreshSource source(dev, input.fd.get(), file, static_cast<uint32_t>(input.size),
                             found.image_index.at(i), digests);
        uint32_t block_end = options.start;
        rc = program_blocks(dev, line, source, options, &block_end);
        // A retired block moved every later image block on: all rewritten.
        if (source.replayed()) {
            *end = block_end;
            break;
        }
        // A signal stops the run only once the block is whole and verified.
        if (rc == Outcome::done || (interrupted() && block_end > options.start)) {
            std::printf("block 0x%x refreshed\n", options.start);
        }
        if (interrupted()) rc = Outcome::failed;
    }
    return rc;
}

// The wearing blocks past the image hold nothing: erased again, unless the
// image moved on over them.
Outcome erase_wearing_past(MtdDevice& dev, ProgressLine& line, const Findings& found,
                           uint32_t end) {
    for (uint32_t i = 0; i < found.erased_at.count(); ++i) {
        if (interrupted()) return Outcome::failed;
        const uint32_t at = found.erased_at.at(i);
        if (at < end) continue;
        const Erased e = erase_block(dev, line, at);
        if (e == Erased::unmarked || e == Erased::stop) return Outcome::failed;
        if (e == Erased::ok) std::printf("block 0x%x refreshed\n", at);
    }
    return Outcome::done;
}

}  // namespace

CommandStatus run_refresh_plain(const char* device_path, const char* file) {
    std::puts("Refresh Other block");
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, file ? MTD_WRITE : MTD_READ)) return CommandStatus::refused;
    if (refuse_ubi(dev)) return CommandStatus::refused;
    const char* part = path_base(device_path);
    if (!file) {
        std::printf("%s has no second copy: refresh %s <image it holds>\n", part, part);
        return CommandStatus::refused;
    }
    InputFile input;
    if (check_plain_image(dev, file, input) == Check::refused) return CommandStatus::refused;
    const MtdGeometry& g = dev.geometry();
    const uint32_t size = static_cast<uint32_t>(input.size);
    const uint32_t blocks = static_cast<uint32_t>((uint64_t{size} + g.erasesize - 1) / g.erasesize);
    HeapBuffer digests(size_t{blocks} * SHA256_DIGEST_SIZE);
    Findings found;
    if (!digests.valid() || !found.reserve(g.blocks())) {
        report("malloc");
        return finish_refresh(dev, false);
    }
    if (compare_plain_image(dev, console.line(), input.fd.get(), file, size, digests.data(),
                            found) == Outcome::failed) {
        return finish_refresh(dev, false);
    }
    if (found.differs) {
        std::printf("%s does not hold %s (block 0x%x differs): nothing refreshed\n", part, file,
                    found.differs_at);
        return CommandStatus::refused;
    }
    if (found.image_at.count() == 0 && found.erased_at.count() == 0) {
        std::puts("nothing to refresh");
        return finish_refresh(dev, true);
    }
    uint32_t end = 0;
    Outcome rc =
        rewrite_image_blocks(dev, console.line(), input, file, found, digests.data(), &end);
    if (rc == Outcome::done) rc = erase_wearing_past(dev, console.line(), found, end);
    return finish_refresh(dev, rc == Outcome::done);
}
