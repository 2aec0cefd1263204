// Throughput of the tool's SHA-256 as dump feeds it: a run of pieces of one
// size (a page and its OOB, 2112 bytes, by default), hashed into one digest,
// by each engine this CPU runs (the portable code, and the CPU's own SHA-256
// instructions where it has them), and of the restore's block fingerprint.
//
//   sha256-bench [MIB [PIECE]]     prints per engine the digest and MB/s (10^6 bytes/s)
//
// The digest lets two builds be checked against each other and against
// sha256sum of the same bytes (written by `sha256-bench --write MIB PIECE`).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/fingerprint.h"
#include "common/sha256.h"

namespace {

// The same bytes for every build and run: xorshift, not the C library's rand.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const bool write_out = argc > 1 && std::strcmp(argv[1], "--write") == 0;
    if (write_out) {
        --argc;
        ++argv;
    }
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const size_t piece = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2112;
    if (mib == 0 || piece == 0) {
        std::fprintf(stderr, "usage: sha256-bench [--write] [MIB [PIECE]]\n");
        return 2;
    }
    const size_t total = mib << 20;
    // One MiB source, read round and round piece by piece, so that the pieces
    // start at every offset within a block as records in an output buffer do.
    const size_t span = (size_t{1} << 20) + piece;
    const std::vector<uint8_t> source = pattern(span);

    if (write_out) {
        for (size_t done = 0, at = 0; done < total; done += piece) {
            const size_t n = total - done < piece ? total - done : piece;
            std::fwrite(source.data() + at, 1, n, stdout);
            at = (at + n) % (span - piece);
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    for (int e = 0; e < SHA256_ENGINES; ++e) {
        const auto engine = static_cast<Sha256Engine>(e);
        if (!sha256_engine_runs(engine)) {
            std::printf("%-10s  not on this CPU\n", sha256_engine_name(engine));
            continue;
        }
        Sha256 ctx;
        sha256_init(ctx, engine);
        const double start = now();
        for (size_t done = 0, at = 0; done < total; done += piece) {
            const size_t n = total - done < piece ? total - done : piece;
            sha256_update(ctx, source.data() + at, n);
            at = (at + n) % (span - piece);
        }
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_final(ctx, digest);
        const double seconds = now() - start;
        char hex[SHA256_HEX_SIZE];
        sha256_hex(digest, hex);
        std::printf("%-10s  %s  %zu MiB in %zu-byte pieces: %.3f s, %.1f MB/s\n",
                    sha256_engine_name(engine), hex, mib, piece, seconds,
                    static_cast<double>(total) / seconds / 1e6);
    }
    // The restore's fingerprint, over pieces of a block's records (64 pages
    // of 2112 bytes).
    const size_t block = 64 * size_t{2112};
    const FingerprintKey key = fingerprint_key();
    uint64_t sum = 0;
    const double start = now();
    for (size_t done = 0; done < total; done += block)
        sum ^= fingerprint(key, source.data() + done % (span - block), block);
    const double seconds = now() - start;
    std::printf("%-10s  %zu MiB in %zu-byte pieces: %.3f s, %.1f MB/s (%llx)\n", "fingerprint", mib,
                block, seconds, static_cast<double>(total) / seconds / 1e6,
                static_cast<unsigned long long>(sum & 0xF));
    return 0;
}
