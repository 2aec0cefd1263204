// Runs the SHA-256 engine checks on the machine it runs on (a guest of the
// kernel suite, whose CPU may offer other instructions than the build
// host's): one line per engine, status 1 when one disagrees.
#include <cstdio>

#include "support/sha256_engine_check.h"

int main() {
    int failed = 0;
    for (int e = 0; e < SHA256_ENGINES; ++e) {
        const auto engine = static_cast<Sha256Engine>(e);
        const char* name = sha256_engine_name(engine);
        if (!sha256_engine_runs(engine)) {
            std::printf("sha256 %s: skipped, this CPU doesn't have it\n", name);
            continue;
        }
        const EngineCheck c = check_sha256_engine(engine);
        if (c.failures == 0) {
            std::printf("sha256 %s: %d checks agree\n", name, c.checks);
        } else {
            std::printf("sha256 %s: %d of %d checks disagree, the first: %s\n", name, c.failures,
                        c.checks, c.first);
            failed = 1;
        }
    }
    std::printf("sha256 best engine here: %s\n", sha256_engine_name(sha256_best_engine()));
    return failed;
}
