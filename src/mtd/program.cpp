#include "mtd/program.h"

#include <cstdio>
#include <cstring>

#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/progress.h"
#include "common/report.h"
#include "mtd/mtd.h"

namespace {

struct Buffers {
    HeapBuffer data;
    HeapBuffer oob;
    HeapBuffer check;
    HeapBuffer check_oob;
};

bool take_buffers(Buffers& b, bool with_oob) {
    const uint32_t pages = mtd_geometry.erasesize / mtd_geometry.writesize;
    const size_t oob_bytes = with_oob ? size_t{pages} * mtd_geometry.oobsize : 0;
    b.data = HeapBuffer(mtd_geometry.erasesize);
    b.check = HeapBuffer(mtd_geometry.erasesize);
    b.oob = HeapBuffer(oob_bytes);
    b.check_oob = HeapBuffer(oob_bytes);
    return b.data.valid() && b.check.valid() && b.oob.valid() && b.check_oob.valid();
}

// The first good block at or after `*at`, passing over bad ones with the
// jump line. False at the end of the partition.
bool find_good_block(int fd, uint32_t asked, uint32_t* at) {
    while (mtd_block_is_bad(fd, *at) != 0) {
        const uint64_t next = uint64_t{*at} + mtd_geometry.erasesize;
        progress_clear();
        std::printf("0x%x is a bad block. Jump to 0x%x.\n", asked, static_cast<unsigned>(next));
        if (next >= mtd_geometry.size) {
            std::puts("reached the end of this mtd partition");
            return false;
        }
        *at = static_cast<uint32_t>(next);
    }
    return true;
}

// Index of the first of `pages` pages that didn't read back as written, or -1.
int first_difference(const BlockSource& source, Buffers& b, int read_rc, uint32_t pages) {
    const uint32_t page = mtd_geometry.writesize;
    for (uint32_t i = 0; i < pages; ++i) {
        if (std::memcmp(b.data.data() + size_t{i} * page, b.check.data() + size_t{i} * page,
                        page) != 0) {
            return static_cast<int>(i);
        }
    }
    if (source.with_oob && source.oob_differs) {
        const int i = source.oob_differs(source.context, b.oob.data(), b.check_oob.data(), pages);
        if (i >= 0) return i;
    }
    // The bytes matched, but the ECC could not vouch for them.
    return read_rc != 0 ? 0 : -1;
}

int verify_block(int fd, const BlockSource& source, Buffers& b, uint32_t at, uint32_t pages) {
    uint8_t* oob = source.with_oob ? b.check_oob.data() : nullptr;
    const int rc = mtd_read_block(fd, at, pages, b.check.data(), oob);
    const int bad = first_difference(source, b, rc, pages);
    if (bad < 0) return 0;
    progress_clear();
    std::printf("verify failed at 0x%x\n", at + static_cast<uint32_t>(bad) * mtd_geometry.writesize);
    return -1;
}

// Puts one block's pages on flash at `*at` or the next good block after it.
int place_block(int fd, const BlockSource& source, Buffers& b, uint32_t* at, uint32_t pages) {
    const uint32_t asked = *at;
    for (;;) {
        if (!find_good_block(fd, asked, at)) return -1;
        if (source.erase_first && mtd_erase_block(fd, *at) < 0) {
            if (mtd_retire_block(fd, *at, MTD_ERASE_FAILED) < 0) return -1;
            continue;
        }
        uint8_t* oob = source.with_oob ? b.oob.data() : nullptr;
        const int rc = mtd_write_pages(fd, *at, b.data.data(), oob, pages);
        if (rc == -2) return -1;
        if (rc == -1) {
            // The failed block is now bad, so the search above moves on.
            if (mtd_retire_block(fd, *at, MTD_PROGRAM_FAILED) < 0) return -1;
            continue;
        }
        return verify_block(fd, source, b, *at, pages);
    }
}

}  // namespace

int program_blocks(int fd, const BlockSource& source, uint32_t* end) {
    Buffers b;
    if (!take_buffers(b, source.with_oob)) {
        report("malloc failed");
        return -1;
    }
    uint32_t at = 0;
    uint64_t done = 0;
    for (;;) {
        if (end) *end = at;
        b.data.fill(0xFF);
        b.oob.fill(0xFF);
        const int pages = source.next(source.context, b.data.data(), b.oob.data());
        if (pages <= 0) return pages;
        if (at >= mtd_geometry.size) {
            std::puts("reached the end of this mtd partition");
            return -1;
        }
        if (place_block(fd, source, b, &at, static_cast<uint32_t>(pages)) < 0) return -1;
        at += mtd_geometry.erasesize;
        done += uint64_t{static_cast<uint32_t>(pages)} * mtd_geometry.writesize;
        progress_update(done);
        // Between blocks: the one just written is whole and verified.
        if (interrupted()) return -1;
    }
}
