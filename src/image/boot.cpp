#include "image/boot.h"

#include <cstdio>
#include <cstring>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/report.h"
#include "common/unique_fd.h"
#include "mtd/mtd.h"

namespace {

constexpr size_t kOutputPiece = 256 * 1024;

uint32_t copy_offset(int k) {
    return static_cast<uint32_t>(k) * BOOT_COPY_SIZE;
}

// Copies per erase group: two 128 KiB copies share a 256 KiB block; with
// blocks of 128 KiB or less each copy has blocks of its own.
int copies_per_group() {
    const uint32_t n = mtd_geometry.erasesize / BOOT_COPY_SIZE;
    return n > 1 ? static_cast<int>(n) : 1;
}

// A piece of a copy that lies in one erase block.
struct Piece {
    uint32_t offset;  // on flash
    uint32_t start;   // within the copy
    uint32_t length;
};

// The k-th piece of copy `k`, or false past its end.
bool copy_piece(int k, uint32_t index, Piece* piece) {
    const uint32_t block = mtd_geometry.erasesize;
    const uint32_t step = block < BOOT_COPY_SIZE ? block : BOOT_COPY_SIZE;
    const uint32_t start = index * step;
    if (start >= BOOT_COPY_SIZE) return false;
    *piece = {copy_offset(k) + start, start, step};
    return true;
}

// A copy is usable only when every block it overlaps is good: its pages must
// stay at their fixed offsets, where the boot code is looked for.
bool copy_blocks_good(int fd, int k) {
    Piece piece{};
    bool good = true;
    for (uint32_t i = 0; copy_piece(k, i, &piece); ++i) {
        if (mtd_block_is_bad(fd, piece.offset) != 0) good = false;
    }
    return good;
}

struct Group {
    int first;
    int count;
    bool usable[BOOT_COPY_COUNT];
    bool failed[BOOT_COPY_COUNT];
};

bool overlaps(int k, uint32_t at, uint32_t length) {
    return copy_offset(k) < at + length && at < copy_offset(k) + BOOT_COPY_SIZE;
}

// Erases the blocks of the group's usable copies, each once; a skipped copy's
// blocks keep what they hold. A block that fails is marked bad and fails every
// copy on it. -2 when the command must stop.
int erase_group(int fd, Group& g) {
    const uint32_t block = mtd_geometry.erasesize;
    const uint32_t begin = copy_offset(g.first);
    const uint32_t end = copy_offset(g.first + g.count);
    for (uint32_t at = begin; at < end; at += block) {
        bool needed = false;
        for (int k = g.first; k < g.first + g.count; ++k) needed = needed || (g.usable[k] && overlaps(k, at, block));
        if (!needed || mtd_block_is_bad(fd, at) != 0) continue;
        if (mtd_erase_block(fd, at) == 0) continue;
        const int rc = mtd_retire_block(fd, at, MTD_ERASE_FAILED);
        if (rc == -2) return -2;
        // A 256 KiB block holds two copies; a smaller block is one copy's.
        for (int j = g.first; j < g.first + g.count; ++j) {
            if (overlaps(j, at, block)) g.failed[j] = true;
        }
    }
    return 0;
}

// Programs copy `k`; a block that fails is marked bad, and `failed_at`
// receives its offset. -2 when the command must stop, -1 when the copy
// failed.
int program_copy(int fd, const uint8_t* code, int k, uint32_t* failed_at) {
    Piece piece{};
    for (uint32_t i = 0; copy_piece(k, i, &piece); ++i) {
        const uint32_t pages = piece.length / mtd_geometry.writesize;
        const int rc = mtd_write_pages(fd, piece.offset, code + piece.start, nullptr, pages);
        if (rc == 0) continue;
        *failed_at = piece.offset - piece.offset % mtd_geometry.erasesize;
        if (rc == -1 && mtd_retire_block(fd, piece.offset, MTD_PROGRAM_FAILED) == -2) return -2;
        return -1;
    }
    return 0;
}

// Reads copy `k` back; the first page that differs, or whose ECC failed, is
// reported. 0 when the copy holds the code.
int verify_copy(int fd, const uint8_t* code, int k, HeapBuffer& flash) {
    Piece piece{};
    const uint32_t page = mtd_geometry.writesize;
    for (uint32_t i = 0; copy_piece(k, i, &piece); ++i) {
        const int rc = mtd_read_block(fd, piece.offset, piece.length / page, flash.data(), nullptr);
        uint32_t p = 0;
        while (p < piece.length && std::memcmp(flash.data() + p, code + piece.start + p, page) == 0) {
            p += page;
        }
        // Bytes that match but failed their ECC can't be trusted either.
        if (p == piece.length && rc != 0) p = 0;
        if (p < piece.length) {
            std::printf("page addr 0x%x: data doesn't match\n", piece.offset + p);
            return 1;
        }
    }
    return 0;
}

// One group: erase, program, verify. Returns how many copies were written
// (attempted) through `written`, and -2 when the command must stop.
int rewrite_group(int fd, const uint8_t* code, Group& g, HeapBuffer& flash, int* written) {
    if (erase_group(fd, g) == -2) return -2;
    for (int k = g.first; k < g.first + g.count; ++k) {
        if (!g.usable[k]) continue;
        ++*written;
        if (g.failed[k]) continue;
        uint32_t failed_at = 0;
        const int rc = program_copy(fd, code, k, &failed_at);
        if (rc == -2) return -2;
        if (rc < 0) {
            // The other copy of a 256 KiB block lies on the block just
            // retired: it is not written into a block marked bad.
            for (int j = g.first; j < g.first + g.count; ++j) {
                if (overlaps(j, failed_at, mtd_geometry.erasesize)) g.failed[j] = true;
            }
        }
    }
    for (int k = g.first; k < g.first + g.count; ++k) {
        if (g.usable[k] && !g.failed[k] && verify_copy(fd, code, k, flash) != 0) g.failed[k] = true;
    }
    return 0;
}

}  // namespace

uint32_t swap32(uint32_t word) {
    return (word >> 24) | ((word >> 8) & 0x0000FF00u) | ((word << 8) & 0x00FF0000u) | (word << 24);
}

int read_swapped_words(int fd, uint8_t* buf, int n) {
    ssize_t got = read_full(fd, buf, static_cast<size_t>(n));
    if (got <= 0) return 0;
    // Complete a final short group with zeros, then swap every group.
    for (ssize_t i = got; i % 4 != 0; ++i) buf[i] = 0;
    for (ssize_t i = 0; i < got; i += 4) {
        // By position, whatever the processor's byte order.
        const uint8_t swapped[4] = {buf[i + 3], buf[i + 2], buf[i + 1], buf[i]};
        std::memcpy(buf + i, swapped, 4);
    }
    return static_cast<int>(got);
}

int write_boot_copies(int fd, const uint8_t* code) {
    HeapBuffer flash(mtd_geometry.erasesize < BOOT_COPY_SIZE ? mtd_geometry.erasesize
                                                             : BOOT_COPY_SIZE);
    if (!flash.valid()) {
        report("malloc mtdbuf failed");
        return BOOT_STOPPED;
    }
    const int per_group = copies_per_group();
    int written = 0;
    bool failed = false;
    for (int first = 0; first < BOOT_COPY_COUNT; first += per_group) {
        if (interrupted()) return BOOT_STOPPED;
        Group g{first, per_group, {}, {}};
        for (int k = first; k < first + per_group; ++k) {
            g.usable[k] = copy_blocks_good(fd, k);
            if (!g.usable[k]) {
                std::printf("boot copy %d at 0x%x lies on a bad block, skipped\n", k, copy_offset(k));
            }
        }
        if (rewrite_group(fd, code, g, flash, &written) == -2) return BOOT_STOPPED;
        for (int k = first; k < first + per_group; ++k) failed = failed || (g.usable[k] && g.failed[k]);
    }
    if (written == 0) return BOOT_NONE_WRITTEN;
    return failed ? BOOT_SOME_FAILED : BOOT_ALL_VERIFIED;
}

int read_boot_region(int fd, const char* path, uint32_t length) {
    UniqueFd out(create_output(path));
    if (!out.valid()) {
        report("open fd file failed");
        return -1;
    }
    const uint32_t block = mtd_geometry.erasesize;
    const uint32_t step = block < length ? block : length;
    HeapBuffer data(step);
    OutputBuffer file(out.get(), kOutputPiece);
    if (!data.valid() || !file.valid()) {
        report("malloc");
        return -2;
    }
    int result = 0;
    for (uint32_t offset = 0; offset < length; offset += step) {
        if (interrupted()) {
            result = 1;
            break;
        }
        if (mtd_block_is_bad(fd, offset) != 0) {
            data.fill(0xFF);
            for (uint32_t p = 0; p < step; p += mtd_geometry.writesize) {
                std::printf("0x%x is a bad block.\n", offset + p);
            }
        } else if (mtd_read_block(fd, offset, step / mtd_geometry.writesize, data.data(), nullptr) !=
                   0) {
            result = 1;
        }
        if (file.put(data.data(), step) < 0) return -3;
    }
    if (file.flush() < 0) return -3;
    if (out.reset() != 0) {
        report("write file failed");
        return -3;
    }
    return result;
}
