// Opens two MTD devices at once and reads them block by block, taking turns,
// printing for every block read: the device, the offset, whether it is bad,
// and the block's bytes as hex of their sum and first byte. The test runs it
// under the simulator and holds the output against the flash.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "layout/layout.h"
#include "mtd/mtd.h"

namespace {

// The device's events as the tool prints them. Its own, not the tool's
// Console: that class is built without RTTI, and this program with it.
class ProbeEvents final : public MtdEvents {
   public:
    void opening(const char* path) override { std::printf("mtd_open: %s\n", path); }
    void busy(const char* path) override { std::printf("%s is busy\n", path); }
    void unusable_geometry(const char* path, const char* problem) override {
        std::printf("%s: unusable geometry: %s\n", path, problem);
    }
    void system_error(const char* label, int err) override {
        std::fflush(stdout);
        errno = err;
        std::perror(label);
    }
    void query_failed(uint32_t block) override {
        std::printf("bad-block query failed at 0x%x\n", block);
    }
    void uncorrectable(uint32_t page) override {
        std::printf("uncorrectable ECC error at 0x%x\n", page);
    }
    void worn(uint32_t corrected, uint32_t offset) override {
        std::printf("%u bitflips corrected at 0x%x\n", corrected, offset);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ProbeEvents events;
    MtdDevice a(events), b(events);
    if (a.open(argv[1], MTD_READ, PAGED_REGION_SIZE) != MtdOpen::opened ||
        b.open(argv[2], MTD_READ, PAGED_REGION_SIZE) != MtdOpen::opened) {
        return 1;
    }
    MtdDevice* devices[2] = {&a, &b};
    for (MtdDevice* d : devices) {
        const MtdGeometry& g = d->geometry();
        std::printf("%s size %u erasesize %u writesize %u oobsize %u\n", d->path(), g.size,
                    g.erasesize, g.writesize, g.oobsize);
    }
    std::vector<uint8_t> data(a.geometry().erasesize > b.geometry().erasesize
                                  ? a.geometry().erasesize
                                  : b.geometry().erasesize);
    const uint32_t blocks = a.geometry().blocks() > b.geometry().blocks() ? a.geometry().blocks()
                                                                          : b.geometry().blocks();
    for (uint32_t i = 0; i < blocks; ++i) {
        for (MtdDevice* d : devices) {
            const MtdGeometry& g = d->geometry();
            if (i >= g.blocks()) continue;
            const uint32_t at = i * g.erasesize;
            if (d->block_is_bad(at)) {
                std::printf("%s 0x%x bad\n", d->path(), at);
                continue;
            }
            const ReadResult rc =
                d->read_block(at, g.pages_per_block(), data.data(), nullptr).result;
            unsigned sum = 0;
            for (uint32_t k = 0; k < g.erasesize; ++k) sum += data[k];
            std::printf("%s 0x%x %s sum %x first %02x\n", d->path(), at,
                        rc == ReadResult::clean ? "clean" : "damaged", sum, data[0]);
        }
    }
    return 0;
}
