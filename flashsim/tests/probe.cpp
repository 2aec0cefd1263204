// Makes the system calls named on its command line, one after another, on the
// descriptor opened last, and prints one line for each: the call's name and
// its result, or "-1 ENAME" when it failed. Data read is printed in hex.
//
//   open PATH ro|rw|wo|create    info    bad OFFSET    erase START LENGTH
//   seek OFFSET set|cur|end|data|hole    read COUNT    write COUNT BYTE
//   pread COUNT OFFSET    pwrite COUNT BYTE OFFSET    oob START LENGTH
//   ioctl REQUEST    dup    close
//
// MEMREADOOB prints the length the call left in its request, also on failure.

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fd = -1;

unsigned long long number(const char* text) {
    return std::strtoull(text, nullptr, 0);
}

void result(const char* op, long long rc, const std::string& extra = "", bool always = false) {
    if (rc < 0) {
        const char* name = strerrorname_np(errno);
        std::printf("%s -1 %s%s%s\n", op, name ? name : "?", always ? " " : "",
                    always ? extra.c_str() : "");
    } else {
        std::printf("%s %lld%s%s\n", op, rc, extra.empty() ? "" : " ", extra.c_str());
    }
}

std::string hex(const unsigned char* bytes, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
    }
    return s;
}

int open_mode(const std::string& m) {
    if (m == "ro") return O_RDONLY;
    if (m == "wo") return O_WRONLY;
    if (m == "create") return O_RDWR | O_CREAT | O_TRUNC;
    return O_RDWR | O_SYNC;
}

int whence(const std::string& w) {
    if (w == "cur") return SEEK_CUR;
    if (w == "end") return SEEK_END;
    if (w == "data") return SEEK_DATA;
    if (w == "hole") return SEEK_HOLE;
    if (w == "set") return SEEK_SET;
    return 99;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string op = argv[i];
        auto arg = [&](int k) { return i + k < argc ? argv[i + k] : ""; };
        if (op == "open") {
            fd = ::open(arg(1), open_mode(arg(2)), 0644);
            result("open", fd);
            i += 2;
        } else if (op == "dup") {
            fd = ::dup(fd);
            result("dup", fd);
        } else if (op == "close") {
            result("close", ::close(fd));
        } else if (op == "info") {
            mtd_info_user info{};
            int rc = ::ioctl(fd, MEMGETINFO, &info);
            char b[96];
            std::snprintf(b, sizeof b, "size %u erasesize %u writesize %u oobsize %u type %u",
                          info.size, info.erasesize, info.writesize, info.oobsize, info.type);
            result("info", rc, rc == 0 ? b : "");
        } else if (op == "bad") {
            loff_t offset = static_cast<loff_t>(std::strtoll(arg(1), nullptr, 0));
            result("bad", ::ioctl(fd, MEMGETBADBLOCK, &offset));
            i += 1;
        } else if (op == "erase") {
            erase_info_user e{static_cast<uint32_t>(number(arg(1))),
                              static_cast<uint32_t>(number(arg(2)))};
            result("erase", ::ioctl(fd, MEMERASE, &e));
            i += 2;
        } else if (op == "seek") {
            result("seek", ::lseek(fd, static_cast<off_t>(std::strtoll(arg(1), nullptr, 0)),
                                   whence(arg(2))));
            i += 2;
        } else if (op == "read" || op == "pread") {
            std::vector<unsigned char> buf(number(arg(1)));
            ssize_t n = op == "read" ? ::read(fd, buf.data(), buf.size())
                                     : ::pread(fd, buf.data(), buf.size(),
                                               static_cast<off_t>(number(arg(2))));
            result(op.c_str(), n, n > 0 ? hex(buf.data(), static_cast<size_t>(n)) : "");
            i += op == "read" ? 1 : 2;
        } else if (op == "write" || op == "pwrite") {
            std::vector<unsigned char> buf(number(arg(1)),
                                           static_cast<unsigned char>(number(arg(2))));
            ssize_t n = op == "write" ? ::write(fd, buf.data(), buf.size())
                                      : ::pwrite(fd, buf.data(), buf.size(),
                                                 static_cast<off_t>(number(arg(3))));
            result(op.c_str(), n);
            i += op == "write" ? 2 : 3;
        } else if (op == "oob") {
            std::vector<unsigned char> buf(number(arg(2)) + 1, 0xAA);
            mtd_oob_buf req{static_cast<uint32_t>(number(arg(1))),
                            static_cast<uint32_t>(number(arg(2))), buf.data()};
            int rc = ::ioctl(fd, MEMREADOOB, &req);
            std::string extra = "length " + std::to_string(req.length);
            if (rc == 0 && req.length > 0) extra += " " + hex(buf.data(), req.length);
            result("oob", rc, extra, true);
            i += 2;
        } else if (op == "ioctl") {
            char scratch[256] = {};
            result("ioctl", ::ioctl(fd, static_cast<unsigned long>(number(arg(1))), scratch));
            i += 1;
        } else {
            std::fprintf(stderr, "probe: unknown step %s\n", op.c_str());
            return 2;
        }
    }
    return 0;
}
