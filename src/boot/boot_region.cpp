/*
 * Dumps the start of the flash to a file, bytes as they lie there, and gives the boot commands a
 * size check and a byte swap. The dump gathers blocks in memory, then writes them once.
 */
#include <cstdio>
#include <cstring>

#include "boot/boot.h"
#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/interrupt.h"
#include "common/output_file.h"
#include "common/path.h"
#include "common/report.h"
#include "common/unique_fd.h"

bool boot_region_fits(const MtdDevice& dev) {
    if (dev.geometry().size >= BOOT_REGION_SIZE) return true;
    std::printf("%s is smaller than the boot region\n", path_base(dev.path()));
    return false;
}

// Reverses each four-byte word in place: 01 02 03 04 becomes 04 03 02 01. A shorter tail stays
// unchanged.
void swap_words(uint8_t* buf, size_t n) {
    for (size_t i = 0; i + 4 <= n; i += 4) {
        // By position, whatever the processor's byte order.
        const uint8_t swapped[4] = {buf[i + 3], buf[i + 2], buf[i + 1], buf[i]};
        std::memcpy(buf + i, swapped, 4);
    }
}

// The region is read whole into memory (512 KiB) and written with one call.
Copied read_boot_region(MtdDevice& dev, ProgressLine& line, const char* path,
                        const StandardOutput& standard, uint32_t length) {
    UniqueFd out(create_output(path, standard));
    if (!out.valid()) {
        report("open fd file failed");
        return Copied::failed;
    }
    const MtdGeometry& g = dev.geometry();
    // Unless the block is larger, `length` must be a multiple of it, as each pass fills `step`
    // bytes.
    const uint32_t step = g.erasesize < length ? g.erasesize : length;
    HeapBuffer region(length);
    if (!region.valid()) {
        report("malloc");
        return Copied::failed;
    }
    // Bad blocks aren't read: their span keeps this fill, so later blocks stay at their flash
    // offsets.
    region.fill(0xFF);
    Copied result = Copied::whole;
    uint32_t offset = 0;
    for (; offset < length; offset += step) {
        if (interrupted()) {
            result = Copied::damaged;
            break;
        }
        uint8_t* data = region.data() + offset;
        if (dev.block_is_bad(offset)) {
            line.clear();
            for (uint32_t p = 0; p < step; p += g.writesize)
                std::printf("0x%x is a bad block.\n", offset + p);
        } else if (!dev.read_block(offset, step / g.writesize, data, nullptr).clean()) {
            result = Copied::damaged;
        }
    }
    // What was read before a stop is saved.
    if (write_all(out.get(), region.data(), offset) < 0 || out.reset() != 0) {
        report("write file failed");
        return Copied::failed;
    }
    return result;
}
