// Opens two MTD devices at once and reads them block by block, taking turns,
// printing for every block read: the device, the offset, whether it is bad,
// and the block's bytes as hex of their sum and first byte. The test runs it
// under the simulator and holds the output against the flash.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/engine.h"
#include "layout/layout.h"
#include "mtd/mtd.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    MtdDevice a(console_events()), b(console_events());
    if (a.open(argv[1], MTD_READ, PAGED_REGION_SIZE) != MtdOpen::opened ||
        b.open(argv[2], MTD_READ, PAGED_REGION_SIZE) != MtdOpen::opened) {
        return 1;
    }
    MtdDevice* devices[2] = {&a, &b};
    for (MtdDevice* d : devices) {
        const MtdGeometry& g = d->geometry();
        std::printf("%s size %u erasesize %u writesize %u oobsize %u\n", d->path(), g.size, g.erasesize,
                    g.writesize, g.oobsize);
    }
    std::vector<uint8_t> data(a.geometry().erasesize > b.geometry().erasesize ? a.geometry().erasesize
                                                                                : b.geometry().erasesize);
    const uint32_t blocks = a.geometry().blocks() > b.geometry().blocks() ? a.geometry().blocks() : b.geometry().blocks();
    for (uint32_t i = 0; i < blocks; ++i) {
        for (MtdDevice* d : devices) {
            const MtdGeometry& g = d->geometry();
            if (i >= g.blocks()) continue;
            const uint32_t at = i * g.erasesize;
            if (d->block_is_bad(at)) {
                std::printf("%s 0x%x bad\n", d->path(), at);
                continue;
            }
            const ReadResult rc = d->read_block(at, g.pages_per_block(), data.data(), nullptr).result;
            unsigned sum = 0;
            for (uint32_t k = 0; k < g.erasesize; ++k) sum += data[k];
            std::printf("%s 0x%x %s sum %x first %02x\n", d->path(), at, rc == ReadResult::clean ? "clean" : "damaged",
                        sum, data[0]);
        }
    }
    return 0;
}
