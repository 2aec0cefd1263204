#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "common/file_io.h"
#include "common/heap_buffer.h"
#include "common/progress.h"
#include "common/report.h"
#include "common/unique_fd.h"
#include "image/image.h"
#include "mtd/mtd.h"

namespace {
// Records are gathered into pieces of this size before they go to the file.
constexpr size_t kOutputPiece = 256 * 1024;

}  // namespace

bool CopyStats::prepare(uint32_t blocks) {
    *this = CopyStats{};
    return bad.reserve(blocks);
}

int copy_with_oob(int fd, uint32_t size, int out, CopyStats* stats) {
    HeapBuffer page(mtd_geometry.writesize);
    if (!page.valid()) {
        report("data malloc");
        return -1;
    }
    HeapBuffer oob(mtd_geometry.oobsize);
    if (!oob.valid()) {
        report("oob malloc");
        return -1;
    }
    OutputBuffer file(out, kOutputPiece);
    if (!file.valid()) {
        report("data malloc");
        return -1;
    }
    if (stats) {
        sha256_init(stats->hash);
        file.hash_into(&stats->hash);
    }
    mtd_oob_buf request{};
    request.length = mtd_geometry.oobsize;
    request.ptr = oob.data();

    int result = 0;
    bool stopped = false;
    progress_begin("read", size);
    for (uint32_t offset = 0; offset < size;) {
        page.fill(0xFF);
        oob.fill(0xFF);
        int rc = mtd_read_page(fd, static_cast<int32_t>(offset), page.data());
        if (rc == -1) {
            // The whole block is bad: no record for any of its pages.
            offset = offset - offset % mtd_geometry.erasesize;
            if (stats) stats->bad.push(offset);
            offset += mtd_geometry.erasesize;
            continue;
        }
        if (rc < 0) {
            result = 1;  // the record is written all the same
            if (stats) ++stats->unreadable;
        }
        if (file.put(page.data(), page.size()) < 0) return -1;
        request.start = offset;
        request.length = mtd_geometry.oobsize;
        if (::ioctl(fd, MEMREADOOB, &request) != 0) {
            report("MEMREADOOB");
            result = 1;
            stopped = true;
            break;
        }
        if (file.put(oob.data(), oob.size()) < 0) return -1;
        if (stats) ++stats->records;
        offset += mtd_geometry.writesize;
        progress_update(offset);
    }
    progress_end();
    if (file.flush() < 0) return -1;
    if (stats) {
        // The ECC figures (uncorrectable pages, corrected bitflips) come from
        // the block read; this per-page read has none and leaves them at 0.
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
