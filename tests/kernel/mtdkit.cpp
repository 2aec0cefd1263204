// mtdkit: the kernel test bed's own small helper, built static so that the
// same binary runs in the QEMU guest (on nandsim) and on the host (under the
// flash simulator). It only uses the calls that both of them offer: open,
// read, write, lseek and the MEMGETINFO, MEMGETBADBLOCK and MEMREADOOB ioctls
// (ECCGETSTATS only in the `eccstats` command, which runs on the kernel only).
// Built twice: static for the guest, and dynamic for the host, where the
// simulator is preloaded (pread and pwrite are not among the calls it takes).
//
//   mtdkit snapshot DEV...         one line per erase block: bad, erased or a hash
//   mtdkit fingerprint PAGE OOB F  size and hash of a file of PAGE+OOB records
//                                  (ECC bytes masked; 0 0 for a plain file)
//   mtdkit pattern SEED BYTES F    deterministic pseudo-random file
//   mtdkit ff BYTES F              file of BYTES times 0xFF
//   mtdkit isff BYTES F            F holds exactly BYTES bytes, all 0xFF
//   mtdkit fill DEV SEED [BYTES]   program pseudo-random pages, skipping bad blocks
//   mtdkit eccstats DEV            the ECC counters of the device
//   mtdkit strip PAGE OOB IN OUT   page data only of a file of PAGE+OOB records
//   mtdkit records PAGE OOB IN OUT records of IN's pages, each with an OOB of 0xFF
//   mtdkit swap32 IN SKIP LEN OUT  LEN bytes of IN from SKIP, each 32-bit word reversed
//   mtdkit clearbits F BYTE N      clear the first N set bits of F from byte BYTE on
//   mtdkit floor [--pages] DEV OUT...  (benchmark) read() DEV in whole blocks (or
//                                  page by page), data only, into OUT
//   mtdkit time RESULT CMD...      (benchmark) run CMD; RESULT gets seconds, peak RSS, status
//   mtdkit lock FILE [CMD...]      take an exclusive flock on FILE without waiting (as
//                                  fw_setenv does on its lock file): 1 when another holds
//                                  it; with CMD, run it holding the lock and give its status
//
// Why masked ECC bytes: the kernel computes ECC on every page program and
// stores it in the OOB; the simulator stores bytes of its own there, not the
// real code. Everything else in the OOB (the free bytes, the bad-block
// marker) is compared.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// A fast 64-bit hash, eight bytes a step: under TCG a byte loop over tens of
// MiB costs seconds. Not cryptographic; it only has to tell contents apart.
struct Hash {
    uint64_t h = 0x9E3779B97F4A7C15ULL;
    void add(const uint8_t* p, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            mix(w);
        }
        uint64_t tail = n - i;
        for (; i < n; ++i) tail = (tail << 8) | p[i];
        mix(tail);
    }
    void mix(uint64_t w) {
        h ^= w;
        h *= 0xFF51AFD7ED558CCDULL;
        h ^= h >> 29;
    }
};

// Byte positions of the driver's ECC bytes in the OOB, as the kernel lays
// them out for the ECC named by $MTDKIT_ECC. Software Hamming (the default):
// small pages keep it at bytes 0-3 and 6-7 (byte 5 is the bad-block marker),
// large pages at the end of the OOB, 3 bytes per 256. BCH ("bch4", "bch8"):
// at the end of the OOB, ceil(13 * t / 8) bytes per 512. The chips of the
// suite have 32 bytes of page per OOB byte.
uint32_t ecc_bytes_per_page(uint32_t oobsize) {
    static const char* ecc = std::getenv("MTDKIT_ECC");
    const uint32_t page = oobsize * 32;
    if (ecc != nullptr && (!std::strcmp(ecc, "bch4") || !std::strcmp(ecc, "bch8"))) {
        const uint32_t t = ecc[3] == '4' ? 4 : 8;
        return page / 512 * ((13 * t + 7) / 8);
    }
    return page / 256 * 3;
}

bool is_ecc_byte(uint32_t oobsize, uint32_t pos) {
    if (oobsize == 16) return pos <= 3 || pos == 6 || pos == 7;
    const uint32_t ecc = oobsize == 64 || oobsize == 128 ? ecc_bytes_per_page(oobsize) : 0;
    return pos >= oobsize - ecc;
}

void mask_ecc(uint8_t* oob, uint32_t oobsize) {
    for (uint32_t i = 0; i < oobsize; ++i)
        if (is_ecc_byte(oobsize, i)) oob[i] = 0xFF;
}

bool all_ff(const uint8_t* p, size_t n) {
    return n == 0 || (p[0] == 0xFF && std::memcmp(p, p + 1, n - 1) == 0);
}

struct Xorshift {
    uint64_t s;
    explicit Xorshift(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    uint8_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint8_t>(s >> 24);
    }
};

int open_device(const char* path, int flags, mtd_info_user& info) {
    int fd = ::open(path, flags);
    if (fd < 0) {
        std::fprintf(stderr, "mtdkit: open %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    if (::ioctl(fd, MEMGETINFO, &info) != 0) {
        std::fprintf(stderr, "mtdkit: MEMGETINFO %s: %s\n", path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int is_bad(int fd, uint32_t offset) {
    loff_t start = offset;
    return ::ioctl(fd, MEMGETBADBLOCK, &start);
}

bool read_at(int fd, uint8_t* buf, size_t n, uint32_t offset) {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) &&
           ::read(fd, buf, n) == static_cast<ssize_t>(n);
}

// The OOB of `count` pages from `offset`. The kernel's MEMREADOOB reads on
// across pages, up to 4096 bytes a call, which saves a call per page; where
// that is refused, one call per page.
bool read_oob(int fd, const mtd_info_user& info, uint32_t offset, uint32_t count, uint8_t* oob) {
    static bool per_page = false;
    uint32_t per_call = per_page ? 1 : 4096 / info.oobsize;
    for (uint32_t done = 0; done < count;) {
        uint32_t n = count - done < per_call ? count - done : per_call;
        mtd_oob_buf req{offset + done * info.writesize, n * info.oobsize,
                        oob + done * info.oobsize};
        if (::ioctl(fd, MEMREADOOB, &req) != 0 || req.length != n * info.oobsize) {
            if (n == 1) return false;
            per_page = true;
            per_call = 1;
            continue;
        }
        done += n;
    }
    return true;
}

int snapshot_one(const char* path) {
    mtd_info_user info{};
    int fd = open_device(path, O_RDONLY, info);
    if (fd < 0) {
        std::printf("%s missing\n", path);
        return 1;
    }
    std::printf("%s size %u erasesize %u writesize %u oobsize %u\n", path, info.size,
                info.erasesize, info.writesize, info.oobsize);
    uint32_t pages = info.erasesize / info.writesize;
    std::vector<uint8_t> data(info.erasesize), oob(pages * info.oobsize);
    int rc = 0;
    for (uint32_t block = 0; block * info.erasesize < info.size; ++block) {
        uint32_t start = block * info.erasesize;
        int bad = is_bad(fd, start);
        if (bad != 0) {
            std::printf("  %u %s\n", block, bad > 0 ? "bad" : "badquery-failed");
            continue;
        }
        if (!read_at(fd, data.data(), data.size(), start) ||
            !read_oob(fd, info, start, pages, oob.data())) {
            std::printf("  %u unreadable\n", block);
            rc = 1;
            continue;
        }
        for (uint32_t p = 0; p < pages; ++p) mask_ecc(oob.data() + p * info.oobsize, info.oobsize);
        if (all_ff(data.data(), data.size()) && all_ff(oob.data(), oob.size())) continue;
        Hash hash;
        for (uint32_t p = 0; p < pages; ++p) {
            hash.add(data.data() + p * info.writesize, info.writesize);
            hash.add(oob.data() + p * info.oobsize, info.oobsize);
        }
        std::printf("  %u %016" PRIx64 "\n", block, hash.h);
    }
    ::close(fd);
    return rc;
}

int snapshot(int argc, char** argv) {
    int rc = 0;
    for (int i = 0; i < argc; ++i) rc |= snapshot_one(argv[i]);
    return rc;
}

int fingerprint(uint32_t page, uint32_t oobsize, const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::printf("missing\n");
        return 0;
    }
    uint32_t record = page + oobsize;
    std::vector<uint8_t> buf(record ? record * 64 : 65536);
    Hash hash;
    uint64_t total = 0;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        for (size_t r = 0; oobsize && r + record <= n; r += record)
            mask_ecc(buf.data() + r + page, oobsize);
        hash.add(buf.data(), n);
        total += n;
    }
    std::fclose(f);
    std::printf("%" PRIu64 " %016" PRIx64 "\n", total, hash.h);
    return 0;
}

int write_file(const char* path, uint64_t bytes, int seed) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return 1;
    Xorshift rng(static_cast<uint64_t>(seed));
    std::vector<uint8_t> chunk(65536, 0xFF);
    bool ok = true;
    while (bytes > 0 && ok) {
        size_t n = bytes < chunk.size() ? static_cast<size_t>(bytes) : chunk.size();
        if (seed >= 0)
            for (size_t i = 0; i < n; ++i) chunk[i] = rng.next();
        ok = std::fwrite(chunk.data(), 1, n, f) == n;
        bytes -= n;
    }
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

int is_ff_file(uint64_t bytes, const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 1;
    std::vector<uint8_t> buf(65536);
    uint64_t total = 0;
    bool ff = true;
    size_t n;
    while (ff && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        ff = all_ff(buf.data(), n);
        total += n;
    }
    std::fclose(f);
    if (!ff) std::printf("%s: a byte other than 0xFF near offset %" PRIu64 "\n", path, total);
    if (ff && total != bytes)
        std::printf("%s: %" PRIu64 " bytes, not %" PRIu64 "\n", path, total, bytes);
    return ff && total == bytes ? 0 : 1;
}

int fill(const char* path, int seed, uint64_t limit) {
    mtd_info_user info{};
    int fd = open_device(path, O_RDWR, info);
    if (fd < 0) return 1;
    if (limit == 0 || limit > info.size) limit = info.size;
    Xorshift rng(static_cast<uint64_t>(seed));
    std::vector<uint8_t> page(info.writesize);
    uint64_t written = 0;
    for (uint32_t off = 0; off < info.size && written < limit; off += info.writesize) {
        if (off % info.erasesize == 0 && is_bad(fd, off) != 0) {
            off += info.erasesize - info.writesize;
            continue;
        }
        for (auto& b : page) b = rng.next();
        if (::lseek(fd, static_cast<off_t>(off), SEEK_SET) != static_cast<off_t>(off) ||
            ::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) {
            std::fprintf(stderr, "mtdkit: write %s at 0x%x: %s\n", path, off, std::strerror(errno));
            ::close(fd);
            return 1;
        }
        written += info.writesize;
    }
    ::close(fd);
    return 0;
}

int eccstats(const char* path) {
    mtd_info_user info{};
    int fd = open_device(path, O_RDONLY, info);
    if (fd < 0) return 1;
    mtd_ecc_stats st{};
    int rc = ::ioctl(fd, ECCGETSTATS, &st);
    ::close(fd);
    if (rc != 0) return 1;
    std::printf("corrected %u failed %u badblocks %u\n", st.corrected, st.failed, st.badblocks);
    return 0;
}

int strip(uint32_t page, uint32_t oobsize, const char* in, const char* out) {
    FILE* f = std::fopen(in, "rb");
    FILE* o = std::fopen(out, "wb");
    bool ok = f && o;
    std::vector<uint8_t> rec(page + oobsize);
    while (ok && std::fread(rec.data(), 1, rec.size(), f) == rec.size())
        ok = std::fwrite(rec.data(), 1, page, o) == page;
    if (f) std::fclose(f);
    if (o) ok = std::fclose(o) == 0 && ok;
    return ok ? 0 : 1;
}

// The other way round: whole pages of IN as records with an OOB of 0xFF, as
// build systems make OOB images (a last short page padded with 0xFF).
int records(uint32_t page, uint32_t oobsize, const char* in, const char* out) {
    FILE* f = std::fopen(in, "rb");
    FILE* o = std::fopen(out, "wb");
    bool ok = f && o;
    std::vector<uint8_t> rec(page + oobsize);
    size_t n = 0;
    while (ok) {
        std::memset(rec.data(), 0xFF, rec.size());
        if ((n = std::fread(rec.data(), 1, page, f)) == 0) break;
        ok = std::fwrite(rec.data(), 1, rec.size(), o) == rec.size();
    }
    if (f) std::fclose(f);
    if (o) ok = std::fclose(o) == 0 && ok;
    return ok ? 0 : 1;
}

int swap32(const char* in, long skip, size_t len, const char* out) {
    FILE* f = std::fopen(in, "rb");
    if (!f) return 1;
    std::vector<uint8_t> buf(len, 0xFF);
    bool ok = std::fseek(f, skip, SEEK_SET) == 0 && std::fread(buf.data(), 1, len, f) == len;
    std::fclose(f);
    for (size_t i = 0; ok && i + 4 <= len; i += 4) {
        std::swap(buf[i], buf[i + 3]);
        std::swap(buf[i + 1], buf[i + 2]);
    }
    FILE* o = ok ? std::fopen(out, "wb") : nullptr;
    if (!o) return 1;
    ok = std::fwrite(buf.data(), 1, len, o) == len;
    return std::fclose(o) == 0 && ok ? 0 : 1;
}

// Raw bit flips for ECC tests: NAND programming only clears bits, so a page
// dumped raw, with set bits cleared, and programmed raw over itself carries
// exactly these flips while its stored ECC still describes the old data.
int clearbits(const char* path, long byte, int count) {
    FILE* f = std::fopen(path, "r+b");
    if (!f || std::fseek(f, byte, SEEK_SET) != 0) {
        if (f) std::fclose(f);
        return 1;
    }
    std::vector<uint8_t> buf(256);
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    int left = count;
    for (size_t i = 0; i < n && left > 0; ++i)
        for (int bit = 0; bit < 8 && left > 0; ++bit)
            if (buf[i] & (1u << bit)) {
                buf[i] = static_cast<uint8_t>(buf[i] & ~(1u << bit));
                --left;
            }
    bool ok =
        left == 0 && std::fseek(f, byte, SEEK_SET) == 0 && std::fwrite(buf.data(), 1, n, f) == n;
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

// The benchmark's data floor: what reading the partition's page data costs at
// the least, one read() per erase block, written out in 256 KiB pieces as the
// tool writes its files. Pairs of DEV OUT, all in this one process. With
// per_page, one read() per page instead: what every extra call per page costs.
int floor_read(int argc, char** argv, bool per_page) {
    for (int i = 0; i + 1 < argc; i += 2) {
        mtd_info_user info{};
        int fd = open_device(argv[i], O_RDONLY, info);
        if (fd < 0) return 1;
        int out = ::open(argv[i + 1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) {
            ::close(fd);
            return 1;
        }
        size_t piece =
            info.erasesize >= 262144 ? info.erasesize : 262144 / info.erasesize * info.erasesize;
        std::vector<uint8_t> buf(piece);
        size_t fill = 0;
        bool ok = true;
        const uint32_t step = per_page ? info.writesize : info.erasesize;
        for (uint32_t off = 0; ok && off < info.size; off += step) {
            ok = ::read(fd, buf.data() + fill, step) == static_cast<ssize_t>(step);
            fill += step;
            if (ok && (fill == piece || off + step >= info.size)) {
                ok = ::write(out, buf.data(), fill) == static_cast<ssize_t>(fill);
                fill = 0;
            }
        }
        ::close(fd);
        if (::close(out) != 0 || !ok) return 1;
    }
    return 0;
}

// Wall time to the microsecond and peak memory (of the command and the
// children it waited for) of one run; /proc/uptime's 10 ms would swamp a
// 20 ms erase.
int time_run(const char* result, char** argv) {
    timespec t0{}, t1{};
    ::clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::execvp(argv[0], argv);
        std::fprintf(stderr, "mtdkit: exec %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) return 1;
    ::clock_gettime(CLOCK_MONOTONIC, &t1);
    double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                  static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    FILE* f = std::fopen(result, "w");
    if (!f) return 1;
    std::fprintf(f, "%.4f %ld %d\n", secs, ru.ru_maxrss,
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return std::fclose(f) == 0 ? 0 : 1;
}

int lock_run(const char* file, char** cmd) {
    const int fd = ::open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
    if (cmd[0] == nullptr) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(cmd[0], cmd);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int usage() {
    std::fprintf(
        stderr,
        "usage: mtdkit snapshot|fingerprint|pattern|ff|isff|fill|eccstats|strip|records|swap32|"
        "clearbits|floor|time|lock ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const char* cmd = argv[1];
    auto num = [&](int i) { return std::strtoull(argv[i], nullptr, 0); };
    if (!std::strcmp(cmd, "snapshot")) return snapshot(argc - 2, argv + 2);
    if (!std::strcmp(cmd, "fingerprint") && argc == 5)
        return fingerprint(static_cast<uint32_t>(num(2)), static_cast<uint32_t>(num(3)), argv[4]);
    if (!std::strcmp(cmd, "pattern") && argc == 5)
        return write_file(argv[4], num(3), static_cast<int>(num(2)));
    if (!std::strcmp(cmd, "ff") && argc == 4) return write_file(argv[3], num(2), -1);
    if (!std::strcmp(cmd, "isff") && argc == 4) return is_ff_file(num(2), argv[3]);
    if (!std::strcmp(cmd, "fill") && (argc == 4 || argc == 5))
        return fill(argv[2], static_cast<int>(num(3)), argc == 5 ? num(4) : 0);
    if (!std::strcmp(cmd, "eccstats")) return eccstats(argv[2]);
    if (!std::strcmp(cmd, "strip") && argc == 6)
        return strip(static_cast<uint32_t>(num(2)), static_cast<uint32_t>(num(3)), argv[4],
                     argv[5]);
    if (!std::strcmp(cmd, "records") && argc == 6)
        return records(static_cast<uint32_t>(num(2)), static_cast<uint32_t>(num(3)), argv[4],
                       argv[5]);
    if (!std::strcmp(cmd, "swap32") && argc == 6)
        return swap32(argv[2], static_cast<long>(num(3)), static_cast<size_t>(num(4)), argv[5]);
    if (!std::strcmp(cmd, "clearbits") && argc == 5)
        return clearbits(argv[2], static_cast<long>(num(3)), static_cast<int>(num(4)));
    if (!std::strcmp(cmd, "floor") && !std::strcmp(argv[2], "--pages") && argc >= 5 &&
        argc % 2 == 1)
        return floor_read(argc - 3, argv + 3, true);
    if (!std::strcmp(cmd, "floor") && argc >= 4 && argc % 2 == 0)
        return floor_read(argc - 2, argv + 2, false);
    if (!std::strcmp(cmd, "time") && argc >= 4) return time_run(argv[2], argv + 3);
    if (!std::strcmp(cmd, "lock")) return lock_run(argv[2], argv + 3);
    return usage();
}
