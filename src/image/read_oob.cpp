#include <cstdio>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/progress.h"
#include "common/report.h"
#include "common/unique_fd.h"
#include "image/image.h"
#include "mtd/mtd.h"

namespace {
// Records are gathered into pieces of this size before they go to the file.
constexpr size_t kOutputPiece = 256 * 1024;

uint32_t pages_below(uint64_t block, uint32_t size) {
    const uint64_t left = size - block;
    const uint64_t pages = (left + mtd_geometry.writesize - 1) / mtd_geometry.writesize;
    const uint32_t per_block = mtd_geometry.erasesize / mtd_geometry.writesize;
    return pages < per_block ? static_cast<uint32_t>(pages) : per_block;
}

}  // namespace

bool CopyStats::prepare(uint32_t blocks) {
    *this = CopyStats{};
    return bad.reserve(blocks);
}

int copy_with_oob(int fd, uint32_t size, int out, CopyStats* stats) {
    const uint32_t per_block = mtd_geometry.erasesize / mtd_geometry.writesize;
    HeapBuffer data(mtd_geometry.erasesize);
    HeapBuffer oob(size_t{per_block} * mtd_geometry.oobsize);
    OutputBuffer file(out, kOutputPiece);
    if (!data.valid() || !oob.valid() || !file.valid()) {
        report("data malloc");
        return -1;
    }
    if (stats) {
        sha256_init(stats->hash);
        file.hash_into(&stats->hash);
    }

    const MtdReadCounts before = mtd_read_counts();
    int result = 0;
    bool stopped = false;
    progress_begin("read", size);
    for (uint64_t block = 0; block < size; block += mtd_geometry.erasesize) {
        if (interrupted()) {
            result = 1;
            stopped = true;
            break;
        }
        if (mtd_block_is_bad(fd, block) != 0) {
            // The whole block is bad: no record for any of its pages.
            progress_clear();
            std::printf("0x%x is a bad block.\n", static_cast<unsigned>(block));
            if (stats) stats->bad.push(static_cast<uint32_t>(block));
            continue;
        }
        const uint32_t pages = pages_below(block, size);
        if (mtd_read_block(fd, static_cast<uint32_t>(block), pages, data.data(), oob.data()) != 0) {
            result = 1;  // the records are written all the same
        }
        for (uint32_t i = 0; i < pages; ++i) {
            if (file.put(data.data() + size_t{i} * mtd_geometry.writesize, mtd_geometry.writesize) <
                    0 ||
                file.put(oob.data() + size_t{i} * mtd_geometry.oobsize, mtd_geometry.oobsize) < 0) {
                return -1;
            }
        }
        if (stats) stats->records += pages;
        progress_update(block + uint64_t{pages} * mtd_geometry.writesize);
    }
    progress_end();
    if (file.flush() < 0) return -1;
    if (stats) {
        const MtdReadCounts after = mtd_read_counts();
        stats->unreadable = after.unreadable_pages - before.unreadable_pages;
        stats->uncorrectable = after.uncorrectable_pages - before.uncorrectable_pages;
        stats->bitflips = after.corrected_bitflips - before.corrected_bitflips;
        stats->whole = !stopped;
        sha256_final(stats->hash, stats->digest);
    }
    return result;
}

int read_with_oob(int fd, uint32_t size, const char* path) {
    UniqueFd out(create_output(path));
    if (!out.valid()) {
        report("open file failed");
        return -1;
    }
    int result = copy_with_oob(fd, size, out.get(), nullptr);
    if (out.reset() != 0 && result >= 0) {
        report("write file failed");
        return -1;
    }
    return result;
}
