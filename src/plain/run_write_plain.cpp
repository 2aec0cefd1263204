#include <climits>
#include <cstdio>
#include <cstring>

#include "common/digest.h"
#include "common/file_io.h"
#include "common/report.h"
#include "common/result.h"
#include "common/stream.h"
#include "console/console.h"
#include "engine/good_blocks.h"
#include "plain/commands.h"
#include "plain/plain.h"

namespace {

void wrong_size(int64_t size, const MtdGeometry& g) {
    std::printf("Wrong file size: %d, part. size %d\n", static_cast<int>(size),
                static_cast<int>(g.size));
}

// Hashes the image before anything is erased; refused after the line that
// says why.
Check image_has_digest(const InputFile& input, const char* file,
                       const uint8_t want[SHA256_DIGEST_SIZE]) {
    uint8_t got[SHA256_DIGEST_SIZE];
    const ReadExact rc = sha256_of_file(input.fd.get(), input.size, got);
    if (rc != ReadExact::ok) {
        report_read_failure(file, rc);
        return Check::refused;
    }
    if (std::memcmp(got, want, sizeof got) != 0) {
        std::printf("%s does not match its SHA-256\n", file);
        return Check::refused;
    }
    // The write reads the image again from its start.
    if (::lseek(input.fd.get(), 0, SEEK_SET) != 0) {
        report("lseek");
        return Check::refused;
    }
    return Check::passed;
}

}  // namespace

Check check_plain_image(MtdDevice& dev, const char* file, InputFile& input) {
    const MtdGeometry& g = dev.geometry();
    input = open_input(file);
    if (input.status == InputStatus::not_regular) return Check::refused;
    if (input.status == InputStatus::open_failed) report_open_failure(file);
    if (input.status == InputStatus::open_failed || input.size > INT32_MAX) {
        wrong_size(-1, g);
        return Check::refused;
    }
    if (input.size > g.size) {
        wrong_size(input.size, g);
        return Check::refused;
    }
    const int64_t good = good_block_bytes(dev);
    if (input.size > good) {
        std::printf("Not enough good blocks: file size %d, good blocks hold %d\n",
                    static_cast<int>(input.size), static_cast<int>(good));
        return Check::refused;
    }
    return Check::passed;
}

// Everything that can be known to fail is checked before the first erase, so
// a partition is never left half erased for an image that could not be
// written. Blocks that already hold their part of the image, and blocks past
// it that are erased already, are left alone. With `digest`, the image is
// hashed first, and the bytes written are held against it.
CommandStatus run_write_plain(const char* device_path, const char* file, const uint8_t* digest) {
    std::puts("Write Other block");
    // A stream has no size and can't be hashed before the erase: only its
    // digest, checked at its end, tells a whole image from a cut one, so
    // without one it is refused as before.
    if (digest && names_stream(file)) return write_plain_stream(device_path, file, digest);
    Console console;
    MtdDevice dev(console);
    if (!open_device(dev, device_path, MTD_WRITE)) return CommandStatus::refused;
    const MtdGeometry& g = dev.geometry();
    InputFile input;
    if (check_plain_image(dev, file, input) == Check::refused) return CommandStatus::refused;
    if (digest && image_has_digest(input, file, digest) == Check::refused)
        return CommandStatus::refused;
    std::printf("write file size: %d, mtdsize: %d\n", static_cast<int>(input.size),
                static_cast<int>(g.size));

    BlockTally tally;
    Sha256 written;
    sha256_init(written);
    console.line().begin("write", g.size);
    // The bytes written are hashed only when they must match a digest: a
    // hash of every byte costs a write about a third of its time under
    // emulation.
    Outcome rc =
        write_plain_image(dev, console.line(), input.fd.get(), file,
                          static_cast<uint32_t>(input.size), digest ? &written : nullptr, &tally);
    console.line().end();
    say_left_alone(tally);
    if (rc == Outcome::done && digest) {
        // What went to flash must be what was checked.
        uint8_t got[SHA256_DIGEST_SIZE];
        sha256_final(written, got);
        if (std::memcmp(got, digest, sizeof got) != 0) {
            std::printf("%s changed after it was checked\n", file);
            rc = Outcome::failed;
        }
    }
    return finish_command(dev, rc == Outcome::done, "Update success", "operation failed");
}
