#include "copy/copy_records.h"

#include <cstdio>

#include "common/batch.h"
#include "common/file_io.h"
#include "common/gather_output.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/report.h"
#include "common/unique_fd.h"

namespace {

uint32_t pages_below(const MtdGeometry& g, uint64_t block, uint32_t size) {
    const uint64_t left = size - block;
    const uint64_t pages = (left + g.writesize - 1) / g.writesize;
    const uint32_t per_block = g.pages_per_block();
    return pages < per_block ? static_cast<uint32_t>(pages) : per_block;
}

// The blocks of one output piece: their data and OOB side by side in two
// buffers, and the good blocks queued in them but not yet read, which are
// consecutive on the flash and read with one request.
struct ReadPiece {
    HeapBuffer data;
    HeapBuffer oob;
    uint32_t used = 0;    // blocks of the buffers in use
    uint64_t start = 0;   // first queued block's offset
    uint32_t queued = 0;  // blocks queued
    uint32_t pages = 0;   // their pages
    BlockRead seen{};     // what the reads of the copy saw so far
};

// Reads the queued blocks and hands their records to the file. A page that
// was unreadable or uncorrectable still gets its record.
Copied read_queued(MtdDevice& dev, ProgressLine& line, ReadPiece& piece, GatherOutput& file,
                   CopyStats* stats) {
    if (piece.queued == 0) return Copied::whole;
    const MtdGeometry& g = dev.geometry();
    const uint32_t slot = piece.used - piece.queued;
    uint8_t* data = piece.data.data() + size_t{slot} * g.erasesize;
    uint8_t* oob = piece.oob.data() + size_t{slot} * g.pages_per_block() * g.oobsize;
    const BlockRead read =
        dev.read_blocks(static_cast<uint32_t>(piece.start), piece.pages, data, oob);
    piece.seen.add(read);
    for (uint32_t i = 0; i < piece.pages; ++i) {
        if (file.add(data + size_t{i} * g.writesize, g.writesize) == Outcome::failed ||
            file.add(oob + size_t{i} * g.oobsize, g.oobsize) == Outcome::failed) {
            return Copied::failed;
        }
    }
    if (stats) stats->records += piece.pages;
    line.update(piece.start + uint64_t{piece.pages} * g.writesize);
    piece.queued = 0;
    piece.pages = 0;
    return read.clean() ? Copied::whole : Copied::damaged;
}

Copied worse(Copied a, Copied b) {
    return a > b ? a : b;
}

}  // namespace

bool CopyStats::prepare(uint32_t blocks) {
    *this = CopyStats{};
    return bad.reserve(blocks);
}

Copied copy_with_oob(MtdDevice& dev, ProgressLine& line, uint32_t size, int out, CopyStats* stats) {
    const MtdGeometry& g = dev.geometry();
    const uint32_t per_block = g.pages_per_block();
    // The file is written a batch at a time: the blocks of a batch are read
    // into one buffer and their records go out with one writev().
    const uint32_t group = batch_blocks(g.erasesize);
    ReadPiece piece{HeapBuffer(size_t{group} * g.erasesize),
                    HeapBuffer(size_t{group} * per_block * g.oobsize)};
    GatherOutput file(out, size_t{group} * per_block * 2, line);
    if (!piece.data.valid() || !piece.oob.valid() || !file.valid()) {
        report("data malloc");
        return Copied::failed;
    }
    if (stats) {
        sha256_init(stats->hash);
        file.hash_into(&stats->hash);
    }

    Copied result = Copied::whole;
    bool stopped = false;
    line.begin("read", size);
    for (uint64_t block = 0; block < size; block += g.erasesize) {
        if (interrupted()) {
            result = Copied::damaged;
            stopped = true;  // the blocks queried so far are still saved
            break;
        }
        Copied rc = Copied::whole;
        if (dev.block_is_bad(static_cast<uint32_t>(block))) {
            // The whole block is bad: no record for any of its pages.
            line.clear();
            std::printf("0x%x is a bad block.\n", static_cast<unsigned>(block));
            if (stats) stats->bad.push(static_cast<uint32_t>(block));
            rc = read_queued(dev, line, piece, file, stats);
        } else {
            if (piece.used == group) {
                rc = read_queued(dev, line, piece, file, stats);
                if (rc != Copied::failed && file.flush() == Outcome::failed) rc = Copied::failed;
                piece.used = 0;
            }
            if (piece.queued == 0) piece.start = block;
            ++piece.used;
            ++piece.queued;
            piece.pages += pages_below(g, block, size);
        }
        if (rc == Copied::failed) return Copied::failed;
        result = worse(result, rc);
    }
    const Copied rc = read_queued(dev, line, piece, file, stats);
    line.end();
    if (rc == Copied::failed || file.flush() == Outcome::failed) return Copied::failed;
    result = worse(result, rc);
    if (stats) {
        stats->unreadable = piece.seen.unreadable_pages;
        stats->uncorrectable = piece.seen.uncorrectable_pages;
        stats->bitflips = piece.seen.corrected;
        stats->whole = !stopped;
        sha256_final(stats->hash, stats->digest);
    }
    return result;
}

Copied read_with_oob(MtdDevice& dev, ProgressLine& line, uint32_t size, const char* path,
                     const StandardOutput& standard) {
    UniqueFd out(create_output(path, standard));
    if (!out.valid()) {
        report(line, "open file failed");
        return Copied::failed;
    }
    const Copied result = copy_with_oob(dev, line, size, out.get(), nullptr);
    if (out.reset() != 0 && result != Copied::failed) {
        report(line, "write file failed");
        return Copied::failed;
    }
    return result;
}
