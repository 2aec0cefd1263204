#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_io.h"
#include "common/progress.h"
#include "common/report.h"
#include "common/unique_fd.h"
#include "image/restore.h"
#include "mtd/mtd.h"
#include "mtd/program.h"

namespace {

// The dump file as the write engine takes it: one block's worth of records
// at a time, each split into its page data and its OOB bytes.
struct RecordInput {
    int fd;
    const char* file;
    uint32_t left;      // records not yet read
    HeapBuffer staged;  // one block's records as they are in the file
    Sha256 hash;        // of everything read, to hold against the checked file
};

int next_records(void* context, uint8_t* data, uint8_t* oob) {
    auto& in = *static_cast<RecordInput*>(context);
    const uint32_t page = mtd_geometry.writesize;
    const uint32_t spare = mtd_geometry.oobsize;
    uint32_t n = mtd_geometry.erasesize / page;
    if (n > in.left) n = in.left;
    if (n == 0) return 0;
    const size_t bytes = size_t{n} * (page + spare);
    const int rc = read_exact(in.fd, in.staged.data(), bytes);
    if (rc != 0) {
        if (rc == -2) errno = EIO;  // the file ended before its checked size
        report("read dump file failed");
        return -1;
    }
    sha256_update(in.hash, in.staged.data(), bytes);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* r = in.staged.data() + size_t{i} * (page + spare);
        std::memcpy(data + size_t{i} * page, r, page);
        std::memcpy(oob + size_t{i} * spare, r + page, spare);
    }
    in.left -= n;
    return static_cast<int>(n);
}

// The OOB bytes must read back as they were saved. The ECC bytes would be
// the driver's own to compute; they are compared too, since recomputed over
// the same data they come out as they were dumped (and the simulator keeps
// OOB bytes as written).
int oob_differs(void*, const uint8_t* want, const uint8_t* got, uint32_t pages) {
    const uint32_t spare = mtd_geometry.oobsize;
    for (uint32_t i = 0; i < pages; ++i) {
        if (std::memcmp(want + size_t{i} * spare, got + size_t{i} * spare, spare) != 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

int restore_partition(int fd, const char* file, const RestoreCheck& check) {
    int64_t size = 0;
    const int input_fd = open_image(file, &size);
    if (input_fd == -1) report("open dump file failed");
    if (input_fd < 0) return -1;
    RecordInput in{input_fd, file, check.records, HeapBuffer(), Sha256{}};
    UniqueFd input(input_fd);
    const uint32_t record = mtd_geometry.writesize + mtd_geometry.oobsize;
    if (size != int64_t{check.records} * record) {
        std::printf("%s changed after it was checked\n", file);
        return -1;
    }
    in.staged = HeapBuffer(size_t{mtd_geometry.erasesize / mtd_geometry.writesize} * record);
    if (!in.staged.valid()) {
        report("malloc failed");
        return -1;
    }
    sha256_init(in.hash);

    // Each block is erased just before its records go in, so blocks not yet
    // reached keep what they held (the boot copies among them) until then.
    const BlockSource source{next_records, &in, true, oob_differs, true};
    uint32_t end = 0;
    progress_begin("restore", static_cast<uint64_t>(size));
    int rc = program_blocks(fd, source, &end);
    progress_end();
    if (rc == 0) {
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_final(in.hash, digest);
        if (std::memcmp(digest, check.digest, sizeof digest) != 0) {
            std::printf("%s changed after it was checked\n", file);
            rc = -1;
        }
    }
    // The good blocks past the last record hold nothing of the file: erased,
    // so that no older data is left behind it.
    if (rc == 0 && end < mtd_geometry.size) rc = mtd_erase_range(fd, end, mtd_geometry.size);
    return rc < 0 ? -1 : 0;
}
