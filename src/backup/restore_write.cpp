#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backup/restore.h"
#include "common/digest.h"
#include "common/file_io.h"
#include "common/fingerprint.h"
#include "common/report.h"
#include "compare/compare_source.h"
#include "engine/program.h"

namespace {

// The dump file as the write engine takes it: one block's worth of records
// at a time, held against its fingerprint from the check, each record split
// into its page data and its OOB bytes.
class RecordSource final : public BlockSource {
   public:
    RecordSource(const MtdGeometry& g, ProgressLine& line, const RestoreJob& job)
        : g_(g),
          line_(line),
          job_(job),
          fd_(job.input.fd.get()),
          file_(job.file),
          left_(job.records) {
        staged_ = HeapBuffer(size_t{g.pages_per_block()} * (g.writesize + g.oobsize));
    }
    bool valid() const { return staged_.valid(); }

    Next next(uint8_t* data, uint8_t* oob, uint32_t* pages) override {
        const uint32_t page = g_.writesize;
        const uint32_t spare = g_.oobsize;
        uint32_t n = g_.pages_per_block();
        if (n > left_) n = left_;
        if (n == 0) return Next::end;
        const size_t bytes = size_t{n} * (page + spare);
        const ReadExact rc = read_exact(fd_, staged_.data(), bytes);
        if (rc != ReadExact::ok) {
            report_read_failure(line_, file_, rc);
            return Next::failed;
        }
        uint64_t checked;
        std::memcpy(&checked, job_.fingerprints.data() + size_t{piece_} * sizeof checked,
                    sizeof checked);
        if (fingerprint(job_.key, staged_.data(), bytes) != checked) {
            line_.clear();
            std::printf("%s changed after it was checked\n", file_);
            return Next::failed;
        }
        ++piece_;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* r = staged_.data() + size_t{i} * (page + spare);
            std::memcpy(data + size_t{i} * page, r, page);
            std::memcpy(oob + size_t{i} * spare, r + page, spare);
        }
        left_ -= n;
        *pages = n;
        return Next::block;
    }

   private:
    const MtdGeometry& g_;
    ProgressLine& line_;
    const RestoreJob& job_;
    int fd_;
    const char* file_;
    uint32_t left_;       // records not yet read
    uint32_t piece_ = 0;  // index of the next block's worth of records
    HeapBuffer staged_;   // one block's records as they are in the file
};

// One pass over the checked file's records: written into the partition
// (`lines` null) or compared with it.
Outcome records_pass(RestoreJob& job, BlockTally* tally, DifferLines* lines) {
    MtdDevice& dev = job.dev;
    ProgressLine& line = job.console.line();
    const MtdGeometry& g = dev.geometry();
    if (!file_unchanged(job)) return Outcome::failed;
    if (::lseek(job.input.fd.get(), 0, SEEK_SET) != 0) {
        report_read_failure(line, job.file, ReadExact::failed);
        return Outcome::failed;
    }
    RecordSource source(g, line, job);
    if (!source.valid()) {
        report(line, "malloc failed");
        return Outcome::failed;
    }
    // Each block is read, and when it doesn't hold its records already
    // erased just before they go in, so blocks not yet reached keep what they
    // held (the boot copies among them) until then. The good blocks past the
    // last record hold nothing of the file: erased, unless they are already,
    // so that no older data is left behind it.
    ProgramOptions options;
    options.with_oob = true;
    options.erase_first = true;
    options.skip_unchanged = true;
    options.tail = ProgramOptions::Tail::erase_unless_erased;
    line.begin(lines ? "verify" : "restore", static_cast<uint64_t>(job.input.size));
    const Outcome rc = lines ? compare_source(dev, line, source, true, *lines)
                             : program_blocks(dev, line, source, options, nullptr, tally);
    line.end();
    return rc;
}

}  // namespace

Outcome restore_partition(RestoreJob& job, BlockTally* tally) {
    return records_pass(job, tally, nullptr);
}

Outcome verify_partition(RestoreJob& job, DifferLines& lines) {
    return records_pass(job, nullptr, &lines);
}
