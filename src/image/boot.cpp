#include "image/boot.h"

#include <cstdio>
#include <cstring>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/report.h"
#include "common/unique_fd.h"
#include "mtd/mtd.h"

namespace {

constexpr size_t kOutputPiece = 256 * 1024;

uint32_t copy_offset(int k) {
    return static_cast<uint32_t>(k) * BOOT_COPY_SIZE;
}

// A copy is usable only when every block it overlaps is good: its pages must
// stay at their fixed offsets, where the boot code is looked for.
bool copy_blocks_good(int fd, int k) {
    const uint32_t first = copy_offset(k) / mtd_geometry.erasesize;
    const uint32_t last = (copy_offset(k) + BOOT_COPY_SIZE - 1) / mtd_geometry.erasesize;
    for (uint32_t b = first; b <= last; ++b) {
        if (mtd_block_is_bad(fd, int64_t{b} * mtd_geometry.erasesize) != 0) return false;
    }
    return true;
}

// Programs one copy; returns the number of pages that failed.
int write_copy(int fd, const uint8_t* code, int k) {
    int failures = 0;
    for (uint32_t p = 0; p < BOOT_COPY_SIZE; p += mtd_geometry.writesize) {
        const auto target = static_cast<int32_t>(copy_offset(k) + p);
        if (mtd_write_page(fd, target, code + p) != target) ++failures;
    }
    return failures;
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

int write_boot_image(int fd, const uint8_t* code, unsigned* written) {
    *written = 0;
    int failures = 0;
    for (int k = 0; k < BOOT_COPY_COUNT; ++k) {
        if (!copy_blocks_good(fd, k)) {
            std::printf("boot copy %d at 0x%x lies on a bad block, skipped\n", k, copy_offset(k));
            continue;
        }
        failures += write_copy(fd, code, k);
        *written |= 1u << k;
    }
    return *written ? failures : -1;
}

int verify_boot_image(const uint8_t* code, int fd, unsigned written) {
    HeapBuffer flash(mtd_geometry.writesize);
    if (!flash.valid()) {
        report("malloc mtdbuf failed");
        return -1;
    }
    for (int k = 0; k < BOOT_COPY_COUNT; ++k) {
        if (!(written & (1u << k))) continue;
        for (uint32_t p = 0; p < BOOT_COPY_SIZE; p += mtd_geometry.writesize) {
            const auto offset = static_cast<int32_t>(copy_offset(k) + p);
            flash.fill(0xFF);
            if (mtd_read_page(fd, offset, flash.data()) != offset ||
                std::memcmp(flash.data(), code + p, flash.size()) != 0) {
                std::printf("page addr 0x%x: data doesn't match\n", static_cast<unsigned>(offset));
                return 1;
            }
        }
    }
    return 0;
}

int read_boot_region(int fd, const char* path, uint32_t length) {
    UniqueFd out(create_output(path));
    if (!out.valid()) {
        report("open fd file failed");
        return -1;
    }
    HeapBuffer page(mtd_geometry.writesize);
    OutputBuffer file(out.get(), kOutputPiece);
    if (!page.valid() || !file.valid()) {
        report("malloc");
        return -2;
    }
    int result = 0;
    for (uint32_t offset = 0; offset < length; offset += mtd_geometry.writesize) {
        page.fill(0xFF);
        int rc = mtd_read_page(fd, static_cast<int32_t>(offset), page.data());
        if (rc < -1) {
            // Never save what a failed read left half-filled.
            page.fill(0xFF);
            result = 1;
        }
        if (file.put(page.data(), page.size()) < 0) return -3;
    }
    if (file.flush() < 0) return -3;
    if (out.reset() != 0) {
        report("write file failed");
        return -3;
    }
    return result;
}
