// refresh mtdx <file>: a plain partition has no second copy, and an erase
// followed by a program from memory would lose the block to a power cut in
// between. So the source is the image file, and only once a comparison has
// shown that the flash holds it, the wearing blocks included.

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
#include "engine/program.h"
#include "plain/commands.h"

namespace {

// Block `index` of the image as the write puts it on flash: its bytes, the
// rest of the block 0xFF. `pages` (when given) gets the pages it fills.
bool image_block(int fd, uint32_t size, const MtdGeometry& g, uint32_t index, uint8_t* out, uint32_t* pages) {
    std::memset(out, 0xFF, g.erasesize);
    const uint32_t at = index * g.erasesize;
    const uint32_t want = size - at < g.erasesize ? size - at : g.erasesize;
    if (::lseek(fd, at, SEEK_SET) != static_cast<off_t>(at)) {
        report("lseek");
        return false;
    }
    const ReadExact rc = read_exact(fd, out, want);
    if (rc != ReadExact::ok) {
        if (rc == ReadExact::short_file) errno = EIO;
        report("read image file failed");
        return false;
    }
    if (pages) *pages = (want + g.writesize - 1) / g.writesize;
    return true;
}

// One wearing block's image block; when the write engine had to retire a
// block on the way, every later image block follows, since each moved on by
// a block.
class RefreshSource final : public BlockSource {
public:
    RefreshSource(MtdDevice& dev, int fd, uint32_t size, uint32_t index)
        : dev_(dev), fd_(fd), size_(size), index_(index), retired_(dev.retired()) {}

    Next next(uint8_t* data, uint8_t*, uint32_t* pages) override {
        if (given_ && !replayed()) return Next::end;
        if (index_ * dev_.geometry().erasesize >= size_) return Next::end;
        if (!image_block(fd_, size_, dev_.geometry(), index_, data, pages)) return Next::failed;
        ++index_;
        given_ = true;
        return Next::block;
    }
    bool replayed() const { return dev_.retired() != retired_; }

private:
    MtdDevice& dev_;
    int fd_;
    uint32_t size_, index_, retired_;
    bool given_ = false;
};

struct Wearing {
    OffsetList at, index;
};

enum class Compared { holds, differs, failed };

// Reads every good block the image occupies and compares it with the image;
// lists the blocks whose reads needed corrections at the threshold.
Compared compare_image(MtdDevice& dev, int fd, uint32_t size, Wearing& wearing, uint32_t* differs_at) {
    const MtdGeometry& g = dev.geometry();
    HeapBuffer flash(g.erasesize), image(g.erasesize);
    if (!flash.valid() || !image.valid() || !wearing.at.reserve(g.blocks()) || !wearing.index.reserve(g.blocks())) {
        report("malloc");
        return Compared::failed;
    }
    uint32_t at = 0;
    for (uint32_t index = 0; index * g.erasesize < size; ++index, at += g.erasesize) {
        if (interrupted()) return Compared::failed;
        while (at < g.size && mtd_block_is_bad(dev, at)) at += g.erasesize;
        *differs_at = at;
        if (at >= g.size) return Compared::differs;
        if (!image_block(fd, size, g, index, image.data(), nullptr)) return Compared::failed;
        const BlockHolds holds = compare_block(dev, at, g.pages_per_block(), image.data(), flash.data());
        if (holds == BlockHolds::differs) return Compared::differs;
        if (holds == BlockHolds::holds_worn) {
            wearing.at.push(at);
            wearing.index.push(index);
        }
    }
    return Compared::holds;
}

}  // namespace

CommandStatus run_refresh_plain(const char* device_path, const char* file) {
    std::puts("Refresh Other block");
    MtdDevice dev(console_events());
    if (!open_device(dev, device_path, file ? MTD_WRITE : MTD_READ)) return CommandStatus::refused;
    if (refuse_ubi(dev)) return CommandStatus::refused;
    const char* part = path_base(device_path);
    if (!file) {
        std::printf("%s has no second copy: refresh %s <image it holds>\n", part, part);
        return CommandStatus::refused;
    }
    InputFile input = open_input(file);
    if (input.status == InputStatus::not_regular) return CommandStatus::refused;
    if (input.status != InputStatus::opened || input.size > dev.geometry().size) {
        std::printf("Wrong file size: %d, part. size %d\n",
                    input.status == InputStatus::opened ? static_cast<int>(input.size) : -1,
                    static_cast<int>(dev.geometry().size));
        return CommandStatus::refused;
    }
    const uint32_t size = static_cast<uint32_t>(input.size);
    Wearing wearing;
    uint32_t differs_at = 0;
    const Compared cmp = compare_image(dev, input.fd.get(), size, wearing, &differs_at);
    if (cmp == Compared::differs) {
        std::printf("%s does not hold %s (block 0x%x differs): nothing refreshed\n", part, file, differs_at);
        return CommandStatus::refused;
    }
    if (cmp == Compared::failed) return finish_refresh(dev, false);
    if (wearing.at.count() == 0) {
        std::puts("nothing to refresh");
        return finish_refresh(dev, true);
    }
    ProgramOptions options;
    options.erase_first = true;
    Outcome rc = Outcome::done;
    for (uint32_t i = 0; i < wearing.at.count() && rc == Outcome::done; ++i) {
        options.start = wearing.at.at(i);
        RefreshSource source(dev, input.fd.get(), size, wearing.index.at(i));
        uint32_t end = options.start;
        rc = program_blocks(dev, source, options, &end);
        // A retired block moved every later image block on: all rewritten.
        if (source.replayed()) break;
        // A signal stops the run only once the block is whole and verified.
        if (rc == Outcome::done || (interrupted() && end > options.start)) {
            std::printf("block 0x%x refreshed\n", options.start);
        }
        if (interrupted()) rc = Outcome::failed;
    }
    return finish_refresh(dev, rc == Outcome::done);
}
