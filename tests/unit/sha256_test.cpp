#include "common/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/sha256_engine_check.h"

namespace {

std::string hex_of(const uint8_t* bytes, size_t n, const std::vector<size_t>& cuts = {}) {
    Sha256 ctx;
    sha256_init(ctx);
    size_t at = 0;
    for (size_t cut : cuts) {
        sha256_update(ctx, bytes + at, cut - at);
        at = cut;
    }
    sha256_update(ctx, bytes + at, n - at);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(ctx, digest);
    char text[SHA256_HEX_SIZE];
    sha256_hex(digest, text);
    return text;
}

std::string hex_of(const std::string& s) {
    return hex_of(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

void PrintTo(const Vector& v, std::ostream* os) {
    *os << v.name;
}

class Sha256Vector : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256Vector, MatchesThePublishedDigest) {
    EXPECT_EQ(hex_of(GetParam().message), GetParam().digest);
}

// FIPS 180-4 examples and the padding edges: 55 bytes end in one block, 56
// need a second one for the length, 64 fill one exactly.
INSTANTIATE_TEST_SUITE_P(
    Published, Sha256Vector,
    ::testing::Values(
        Vector{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"four_blocks",
               "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklm"
               "nopqrlmnopqrsmnopqrstnopqrstu",
               "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        Vector{"million_a", std::string(1000000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& p) { return std::string(p.param.name); });

// What the sha256sum binary says of the bytes, through a file.
std::string sha256sum_of(const std::vector<uint8_t>& bytes) {
    char path[] = "/tmp/nandtool-sha-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    if (!bytes.empty() &&
        write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return "write failed";
    }
    close(fd);
    std::string command = std::string("sha256sum ") + path;
    FILE* p = popen(command.c_str(), "r");
    char line[256] = {};
    if (p == nullptr || std::fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    if (p) pclose(p);
    unlink(path);
    return std::string(line).substr(0, 64);
}

// Random lengths around every block and padding edge and a few large ones,
// each fed in random pieces, against the system's own tool.
TEST(Sha256Random, AgreesWithSha256sum) {
    if (std::system("sha256sum /dev/null > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sha256sum";
    std::mt19937 rng(20261201);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (size_t n : {1000u, 4095u, 4096u, 4097u, 65536u + 13u, 1u << 20}) lengths.push_back(n);
    for (size_t n : lengths) {
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        std::vector<size_t> cuts;
        if (n > 0) {
            for (int i = 0; i < 3; ++i) cuts.push_back(rng() % (n + 1));
            std::sort(cuts.begin(), cuts.end());
        }
        EXPECT_EQ(hex_of(bytes.data(), n, cuts), sha256sum_of(bytes)) << "length " << n;
    }
}

// Each engine against the published digests and the portable code, where
// this CPU runs it (the kernel suite's guests run the same checks on theirs).
class Sha256Engines : public ::testing::TestWithParam<Sha256Engine> {};

TEST_P(Sha256Engines, AgreeWithThePortableCode) {
    const Sha256Engine engine = GetParam();
    if (!sha256_engine_runs(engine))
        GTEST_SKIP() << sha256_engine_name(engine) << ": this CPU doesn't have it";
    const EngineCheck c = check_sha256_engine(engine);
    EXPECT_EQ(c.failures, 0) << c.failures << " of " << c.checks
                             << " disagree, the first: " << c.first;
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, Sha256Engines,
                         ::testing::Values(Sha256Engine::portable, Sha256Engine::x86_sha,
                                           Sha256Engine::arm_sha2),
                         [](const auto& p) {
                             std::string name = sha256_engine_name(p.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The engine chosen is one the CPU runs, and an engine it doesn't run falls
// back to the portable code rather than to instructions that would trap.
TEST(Sha256EngineChoice, FollowsTheCpu) {
    EXPECT_TRUE(sha256_engine_runs(sha256_best_engine()));
    EXPECT_TRUE(sha256_engine_runs(Sha256Engine::portable));
    for (Sha256Engine e : {Sha256Engine::x86_sha, Sha256Engine::arm_sha2}) {
        // Where the CPU has the instructions they are chosen, unless they
        // timed slower than the portable code (an emulator's).
        if (sha256_engine_runs(e)) {
            EXPECT_TRUE(sha256_best_engine() == e ||
                        sha256_best_engine() == Sha256Engine::portable);
        }
        EXPECT_EQ(hex_of(reinterpret_cast<const uint8_t*>("abc"), 3), [&] {
            Sha256 ctx;
            sha256_init(ctx, e);
            sha256_update(ctx, reinterpret_cast<const uint8_t*>("abc"), 3);
            uint8_t d[SHA256_DIGEST_SIZE];
            sha256_final(ctx, d);
            char t[SHA256_HEX_SIZE];
            sha256_hex(d, t);
            return std::string(t);
        }());
    }
}

}  // namespace
