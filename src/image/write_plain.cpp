#include <cerrno>
#include <cstdio>

#include "common/file_io.h"
#include "common/report.h"
#include "image/image.h"
#include "mtd/program.h"
#include "mtd/mtd.h"

namespace {

struct ImageInput {
    int fd;
    uint32_t left;  // bytes of the checked size not yet read
};

// The next block's worth of the image: exactly the size that was checked, so
// a file that grows after the check adds nothing and one that shrinks or
// fails part-way is an error, never an early end.
int next_block(void* context, uint8_t* data, uint8_t*) {
    auto& in = *static_cast<ImageInput*>(context);
    if (in.left == 0) return 0;
    uint32_t want = mtd_geometry.erasesize;
    if (want > in.left) want = in.left;
    const int rc = read_exact(in.fd, data, want);
    if (rc != 0) {
        if (rc == -2) errno = EIO;  // the file ended before its size
        report("read kernel file failed");
        return -1;
    }
    in.left -= want;
    return static_cast<int>((want + mtd_geometry.writesize - 1) / mtd_geometry.writesize);
}

}  // namespace

int write_plain_image(int fd, int input, uint32_t size) {
    ImageInput in{input, size};
    const BlockSource source{next_block, &in, false, nullptr, false};
    return program_blocks(fd, source);
}

int64_t good_block_bytes(int fd) {
    int64_t good = 0;
    for (int64_t block = 0; block < mtd_geometry.size; block += mtd_geometry.erasesize) {
        if (mtd_block_is_bad(fd, block) == 0) good += mtd_geometry.erasesize;
    }
    return good;
}
