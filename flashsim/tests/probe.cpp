// Makes the system calls named on its command line, one after another, on the
// descriptor opened last, and prints one line for each: the call's name and
// its result, or "-1 ENAME" when it failed. Data read is printed in hex.
//
//   open PATH ro|rw|wo|create    info    bad OFFSET    erase START LENGTH
//   seek OFFSET set|cur|end|data|hole    read COUNT    write COUNT BYTE
//   pread COUNT OFFSET    pwrite COUNT BYTE OFFSET    oob START LENGTH
//   ioctl REQUEST    dup    close
//   use FD                                    later steps act on descriptor FD
//   ecclayout                                 ECCGETLAYOUT: "eccbytes N pos A-B,C
//                                             avail N free OFFSET+LENGTH ..."
//   cat PATH                                  a file's text, its lines joined by '|'
//   flags                                     MEMGETINFO's flags
//   readr COUNT                               read(), the data as runs (below)
//   memread START LEN OOBLEN MODE             MODE: place, auto, raw or a number
//   memwrite START LEN BYTE OOBLEN OOBBYTE MODE
//   writeoob START LENGTH BYTE    markbad OFFSET    eccstats
//   flock ex|sh|un|exnb|shnb                  flock(2) on the descriptor
//   fork                                      the rest runs in a child process
//                                             the parent waits for
//
// MEMREADOOB prints the length the call left in its request, also on failure.
// A LEN or OOBLEN written "~N" passes N with a null buffer pointer. MEMREAD
// prints the counts and ECC summary it got back, then the data and OOB as runs
// of equal bytes: "ff*2048 00" is 2048 bytes 0xff and one 0x00.

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runs.h"

namespace {

int fd = -1;

unsigned long long number(const char* text) {
    return std::strtoull(text, nullptr, 0);
}

void result(const char* op, long long rc, const std::string& extra = "", bool always = false) {
    if (rc < 0) {
        // 524 is the kernel's own ENOTSUPP, unknown to the C library.
        const char* name = errno == 524 ? "ENOTSUPP" : strerrorname_np(errno);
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

// "N", or "~N" for N with no buffer.
struct Length {
    unsigned long long n;
    bool null;
};
Length length(const char* text) {
    if (text[0] == '~') return {number(text + 1), true};
    return {number(text), false};
}

unsigned mode_of(const std::string& m) {
    if (m == "place") return MTD_OPS_PLACE_OOB;
    if (m == "auto") return MTD_OPS_AUTO_OOB;
    if (m == "raw") return MTD_OPS_RAW;
    return static_cast<unsigned>(number(m.c_str()));
}

int lock_op(const std::string& m) {
    if (m == "ex") return LOCK_EX;
    if (m == "sh") return LOCK_SH;
    if (m == "exnb") return LOCK_EX | LOCK_NB;
    if (m == "shnb") return LOCK_SH | LOCK_NB;
    return LOCK_UN;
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
    // Line by line, so that what was done shows even when the process is killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        std::string op = argv[i];
        auto arg = [&](int k) { return i + k < argc ? argv[i + k] : ""; };
        if (op == "open") {
            fd = ::open(arg(1), open_mode(arg(2)), 0644);
            result("open", fd);
            i += 2;
        } else if (op == "use") {
            fd = static_cast<int>(number(arg(1)));
            i += 1;
        } else if (op == "ecclayout") {
            nand_ecclayout_user l{};
            int rc = ::ioctl(fd, ECCGETLAYOUT, &l);
            std::string text = "eccbytes " + std::to_string(l.eccbytes) + " pos";
            // Runs of consecutive positions, "40-63" or "0-3,6-7".
            for (uint32_t k = 0; k < l.eccbytes && k < MTD_MAX_ECCPOS_ENTRIES;) {
                uint32_t j = k;
                while (j + 1 < l.eccbytes && l.eccpos[j + 1] == l.eccpos[j] + 1) ++j;
                text += (k == 0 ? " " : ",") + std::to_string(l.eccpos[k]) + "-" +
                        std::to_string(l.eccpos[j]);
                k = j + 1;
            }
            text += " avail " + std::to_string(l.oobavail) + " free";
            for (const nand_oobfree& f : l.oobfree)
                if (f.offset != 0 || f.length != 0)
                    text += " " + std::to_string(f.offset) + "+" + std::to_string(f.length);
            result("ecclayout", rc, rc == 0 ? text : "");
        } else if (op == "cat") {
            int f = ::open(arg(1), O_RDONLY);
            std::string text;
            char b[256];
            for (ssize_t n; f >= 0 && (n = ::read(f, b, sizeof b)) > 0;)
                text.append(b, static_cast<size_t>(n));
            if (f >= 0) ::close(f);
            for (char& c : text)
                if (c == '\n') c = '|';
            result("cat", f < 0 ? -1 : 0, text);
            i += 1;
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
        } else if (op == "flags") {
            mtd_info_user info{};
            int rc = ::ioctl(fd, MEMGETINFO, &info);
            result("flags", rc, rc == 0 ? std::to_string(info.flags) : "");
        } else if (op == "readr") {
            std::vector<unsigned char> buf(number(arg(1)));
            ssize_t n = ::read(fd, buf.data(), buf.size());
            result("read", n, n > 0 ? runs(buf.data(), static_cast<size_t>(n)) : "");
            i += 1;
        } else if (op == "memread") {
            Length len = length(arg(2)), ooblen = length(arg(3));
            std::vector<unsigned char> data(len.n, 0xAA), oob(ooblen.n, 0xAA);
            mtd_read_req req{};
            req.start = number(arg(1));
            req.len = len.n;
            req.ooblen = ooblen.n;
            req.usr_data = len.null ? 0 : reinterpret_cast<uintptr_t>(data.data());
            req.usr_oob = ooblen.null ? 0 : reinterpret_cast<uintptr_t>(oob.data());
            req.mode = static_cast<uint8_t>(mode_of(arg(4)));
            int rc = ::ioctl(fd, MEMREAD, &req);
            char b[160];
            std::snprintf(b, sizeof b, "len %llu ooblen %llu ecc %u %u %u",
                          static_cast<unsigned long long>(req.len),
                          static_cast<unsigned long long>(req.ooblen),
                          req.ecc_stats.uncorrectable_errors, req.ecc_stats.corrected_bitflips,
                          req.ecc_stats.max_bitflips);
            std::string extra = b;
            extra += " data " + (len.null ? "-" : runs(data.data(), data.size()));
            extra += " oob " + (ooblen.null ? "-" : runs(oob.data(), oob.size()));
            result("memread", rc, extra, true);
            i += 4;
        } else if (op == "memwrite") {
            Length len = length(arg(2)), ooblen = length(arg(4));
            std::vector<unsigned char> data(len.n, static_cast<unsigned char>(number(arg(3))));
            std::vector<unsigned char> oob(ooblen.n, static_cast<unsigned char>(number(arg(5))));
            mtd_write_req req{};
            req.start = number(arg(1));
            req.len = len.n;
            req.ooblen = ooblen.n;
            req.usr_data = len.null ? 0 : reinterpret_cast<uintptr_t>(data.data());
            req.usr_oob = ooblen.null ? 0 : reinterpret_cast<uintptr_t>(oob.data());
            req.mode = static_cast<uint8_t>(mode_of(arg(6)));
            result("memwrite", ::ioctl(fd, MEMWRITE, &req));
            i += 6;
        } else if (op == "writeoob") {
            std::vector<unsigned char> buf(number(arg(2)),
                                           static_cast<unsigned char>(number(arg(3))));
            mtd_oob_buf req{static_cast<uint32_t>(number(arg(1))),
                            static_cast<uint32_t>(number(arg(2))), buf.data()};
            int rc = ::ioctl(fd, MEMWRITEOOB, &req);
            result("writeoob", rc, "length " + std::to_string(req.length), true);
            i += 3;
        } else if (op == "markbad") {
            loff_t offset = static_cast<loff_t>(std::strtoll(arg(1), nullptr, 0));
            result("markbad", ::ioctl(fd, MEMSETBADBLOCK, &offset));
            i += 1;
        } else if (op == "eccstats") {
            mtd_ecc_stats st{};
            int rc = ::ioctl(fd, ECCGETSTATS, &st);
            char b[128];
            std::snprintf(b, sizeof b, "corrected %u failed %u badblocks %u bbtblocks %u",
                          st.corrected, st.failed, st.badblocks, st.bbtblocks);
            result("eccstats", rc, rc == 0 ? b : "");
        } else if (op == "flock") {
            result("flock", ::flock(fd, lock_op(arg(1))));
            i += 1;
        } else if (op == "fork") {
            std::fflush(stdout);
            pid_t child = ::fork();
            if (child < 0) {
                result("fork", -1);
                return 1;
            }
            if (child > 0) {
                int status = 0;
                ::waitpid(child, &status, 0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            }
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
