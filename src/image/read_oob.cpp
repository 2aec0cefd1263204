#include <cstdio>

#include "common/file_io.h"
#include "common/gather_output.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/progress.h"
#include "common/report.h"
#include "common/unique_fd.h"
#include "image/image.h"
#include "mtd/mtd.h"

namespace {
// The file is written in pieces of at least this size (or one block, when a
// block is larger): the blocks of a piece are read into one buffer and their
// records go out with one writev().
constexpr size_t kOutputPiece = 1024 * 1024;

uint32_t blocks_per_piece() {
    const uint32_t blocks = static_cast<uint32_t>(kOutputPiece / mtd_geometry.erasesize);
    return blocks > 0 ? blocks : 1;
}

uint32_t pages_below(uint64_t block, uint32_t size) {
    const uint64_t left = size - block;
    const uint64_t pages = (left + mtd_geometry.writesize - 1) / mtd_geometry.writesize;
    const uint32_t per_block = mtd_geometry.erasesize / mtd_geometry.writesize;
    return pages < per_block ? static_cast<uint32_t>(pages) : per_block;
}

// The blocks of one output piece: their data and OOB side by side in two
// buffers, and the good blocks queued in them but not yet read, which are
// consecutive on the flash and read with one request.
struct Piece {
    HeapBuffer data;
    HeapBuffer oob;
    uint32_t used = 0;     // blocks of the buffers in use
    uint64_t start = 0;    // first queued block's offset
    uint32_t queued = 0;   // blocks queued
    uint32_t pages = 0;    // their pages
};

// Reads the queued blocks and hands their records to the file. 0, 1 when a
// page was unreadable or uncorrectable (its record is written all the same),
// -1 when the file can't be written.
int read_queued(int fd, Piece& piece, GatherOutput& file, CopyStats* stats) {
    if (piece.queued == 0) return 0;
    const uint32_t slot = piece.used - piece.queued;
    uint8_t* data = piece.data.data() + size_t{slot} * mtd_geometry.erasesize;
    uint8_t* oob = piece.oob.data() + size_t{slot} * (mtd_geometry.erasesize / mtd_geometry.writesize) *
                                          mtd_geometry.oobsize;
    const int rc = mtd_read_blocks(fd, static_cast<uint32_t>(piece.start), piece.pages, data, oob);
    for (uint32_t i = 0; i < piece.pages; ++i) {
        if (file.add(data + size_t{i} * mtd_geometry.writesize, mtd_geometry.writesize) < 0 ||
            file.add(oob + size_t{i} * mtd_geometry.oobsize, mtd_geometry.oobsize) < 0) {
            return -1;
        }
    }
    if (stats) stats->records += piece.pages;
    progress_update(piece.start + uint64_t{piece.pages} * mtd_geometry.writesize);
    piece.queued = 0;
    piece.pages = 0;
    return rc != 0 ? 1 : 0;
}

}  // namespace

bool CopyStats::prepare(uint32_t blocks) {
    *this = CopyStats{};
    return bad.reserve(blocks);
}

int copy_with_oob(int fd, uint32_t size, int out, CopyStats* stats) {
    const uint32_t per_block = mtd_geometry.erasesize / mtd_geometry.writesize;
    const uint32_t group = blocks_per_piece();
    Piece piece{HeapBuffer(size_t{group} * mtd_geometry.erasesize),
                HeapBuffer(size_t{group} * per_block * mtd_geometry.oobsize)};
    GatherOutput file(out, size_t{group} * per_block * 2);
    if (!piece.data.valid() || !piece.oob.valid() || !file.valid()) {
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
            stopped = true;  // the blocks queried so far are still saved
            break;
        }
        int rc = 0;
        if (mtd_block_is_bad(fd, block) != 0) {
            // The whole block is bad: no record for any of its pages.
            progress_clear();
            std::printf("0x%x is a bad block.\n", static_cast<unsigned>(block));
            if (stats) stats->bad.push(static_cast<uint32_t>(block));
            rc = read_queued(fd, piece, file, stats);
        } else {
            if (piece.used == group) {
                rc = read_queued(fd, piece, file, stats);
                if (rc >= 0 && file.flush() < 0) rc = -1;
                piece.used = 0;
            }
            if (piece.queued == 0) piece.start = block;
            ++piece.used;
            ++piece.queued;
            piece.pages += pages_below(block, size);
        }
        if (rc < 0) return -1;
        if (rc > 0) result = 1;
    }
    const int rc = read_queued(fd, piece, file, stats);
    progress_end();
    if (rc < 0 || file.flush() < 0) return -1;
    if (rc > 0) result = 1;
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
