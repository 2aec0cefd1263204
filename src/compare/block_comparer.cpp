#include "compare/block_comparer.h"

#include <cstdio>
#include <cstring>

#include "common/all_erased.h"

BlockComparer::BlockComparer(MtdDevice& dev, ProgressLine& line, uint32_t max_pages, bool with_oob)
    : dev_(dev),
      line_(line),
      with_oob_(with_oob),
      data_(size_t{max_pages} * dev.geometry().writesize),
      oob_(with_oob ? size_t{max_pages} * dev.geometry().oobsize : 0) {}

int BlockComparer::first_difference(uint32_t first_page, uint32_t pages, const uint8_t* want_data,
                                    const uint8_t* want_oob) {
    const MtdGeometry& g = dev_.geometry();
    const uint8_t* user = want_oob ? dev_.user_oob_bytes() : nullptr;
    const size_t first = size_t{first_page} * g.writesize;
    // The data of a block that holds its image, the most common case by far,
    // in one comparison; a difference is then looked for page by page.
    if (!want_oob &&
        std::memcmp(want_data + first, data_.data() + first, size_t{pages} * g.writesize) == 0) {
        return -1;
    }
    for (uint32_t i = 0; i < pages; ++i) {
        const size_t p = size_t{first_page} + i;
        const uint8_t* wd = want_data + p * g.writesize;
        const uint8_t* rd = data_.data() + p * g.writesize;
        if (std::memcmp(wd, rd, g.writesize) != 0) return static_cast<int>(i);
        if (!want_oob) continue;
        const uint8_t* wo = want_oob + p * g.oobsize;
        const uint8_t* ro = oob_.data() + p * g.oobsize;
        if (all_erased(wd, g.writesize) && all_erased(wo, g.oobsize)) {
            // Left erased by a write: erased it must be, ECC bytes and all.
            if (!all_erased(ro, g.oobsize)) return static_cast<int>(i);
            continue;
        }
        if (!user) {
            // Said once, and only when the OOB came from the caller.
            if (!unchecked_said_ && !all_erased(wo, g.oobsize)) {
                unchecked_said_ = true;
                line_.clear();
                std::fflush(stdout);
                std::fprintf(stderr, "%s: the driver gives no OOB layout: OOB bytes not compared\n",
                             dev_.path());
            }
            continue;
        }
        for (uint32_t k = 0; k < g.oobsize; ++k) {
            if (user[k] && wo[k] != ro[k]) return static_cast<int>(i);
        }
    }
    return -1;
}

void BlockComparer::compare(uint32_t offset, uint32_t pages, const uint8_t* want_data,
                            const uint8_t* want_oob, BlockVerdict* each) {
    const uint32_t per_block = dev_.geometry().pages_per_block();
    if (!with_oob_) want_oob = nullptr;
    // The OOB is read only when it is compared: a data-only read costs less.
    const uint32_t blocks = (pages + per_block - 1) / per_block;
    for (uint32_t done = 0; done < blocks;) {
        // At most as many blocks per request as `reads` has room for.
        const uint32_t n = blocks - done < 64 ? blocks - done : 64;
        BlockRead reads[64];  // clean until the read says otherwise
        const uint32_t first_page = done * per_block;
        const uint32_t run_pages =
            (done + n) * per_block < pages ? n * per_block : pages - first_page;
        // Each block's answer is in `reads`.
        (void)dev_.read_blocks(
            offset + first_page * dev_.geometry().writesize, run_pages,
            data_.data() + size_t{first_page} * dev_.geometry().writesize,
            want_oob ? oob_.data() + size_t{first_page} * dev_.geometry().oobsize : nullptr, reads);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t start = first_page + i * per_block;
            const uint32_t in_block = pages - start < per_block ? pages - start : per_block;
            BlockVerdict& v = each[done + i];
            v.read = reads[i].result;
            v.worn = reads[i].worn;
            v.first_difference = first_difference(start, in_block, want_data, want_oob);
        }
        done += n;
    }
}

void BlockComparer::compare_until_difference(uint32_t offset, uint32_t pages,
                                             const uint8_t* want_data, const uint8_t* want_oob,
                                             BlockVerdict* verdict) {
    const MtdGeometry& g = dev_.geometry();
    if (!with_oob_) want_oob = nullptr;
    *verdict = BlockVerdict{};
    BlockRunRead block(dev_, offset);
    // The first page alone, then the rest: a block that differs from its
    // first page on (a new image over an old one) costs one page. After a
    // block that held its pages the next is read whole at once, as a rerun's
    // blocks all hold theirs and a second request per block costs it a fifth
    // of its time on the kernel.
    const uint32_t first_run = last_held_ ? pages : 1;
    for (uint32_t done = 0; done < pages;) {
        const uint32_t run = done == 0 ? first_run : pages - done;
        const ReadResult rc =
            block.read(offset + done * g.writesize, run, data_.data() + size_t{done} * g.writesize,
                       want_oob ? oob_.data() + size_t{done} * g.oobsize : nullptr);
        verdict->read = worse(verdict->read, rc);
        const int differs = first_difference(done, run, want_data, want_oob);
        if (differs >= 0) verdict->first_difference = static_cast<int>(done) + differs;
        done += run;
        if (!verdict->holds()) break;
    }
    last_held_ = verdict->holds();
    verdict->worn = block.finish();
}
