/*
 * Builds a simulated flash in a temporary directory, runs the tool on it and compares what the
 * chip went through with what a test expects. A run goes either to its end through checked_run, or
 * in the background through Spawned, whose wait() collects the output; both ways the result passes
 * the same check that no success line comes with a failing status. The expect_ functions read the
 * simulator's data, erase and program counts afterwards, directly or against a snapshot taken
 * before the run. LogGate turns the simulator's log into a FIFO, so a test can follow a running
 * tool line by line and hold it back by not reading.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "core/launch.h"

namespace fs = std::filesystem;

namespace {
// In memory where the machine has it: the simulator keeps its state in
// files it rewrites at every erase and program, which a disk file system
// turns into a flush each.
fs::path temp_root() {
    // A TMPDIR that is set wins, as temp_directory_path() looks at it. Creating entries in a
    // directory takes both write and search permission, hence the two flags.
    if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    return fs::temp_directory_path();
}

std::string make_temp_dir() {
    std::string tmpl = (temp_root() / "nandtool-e2e-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so tmpl then holds the name of the
    // directory it made.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
}  // namespace

// Members are initialised in the order the class declares them, not the order written here: root_
// must be declared before work_ and flash_, and geo_ before flash_. The same goes for the
// constructor below.
SimFixture::SimFixture(uint32_t page, std::vector<uint32_t> sizes, flashsim::Ecc ecc)
    : root_(make_temp_dir()),
      work_(root_ + "/work"),
      geo_(flashsim::geometry_for_page(page, ecc)),
      flash_(flashsim::Flash::create(root_ + "/flash", geo_, std::move(sizes))) {
    fs::create_directory(work_);
}

SimFixture::SimFixture(flashsim::Geometry g, std::vector<uint32_t> sizes)
    : root_(make_temp_dir()),
      work_(root_ + "/work"),
      geo_(g),
      flash_(flashsim::Flash::create(root_ + "/flash", geo_, std::move(sizes))) {
    fs::create_directory(work_);
}

SimFixture::~SimFixture() {
    // With an error code remove_all reports a failure instead of throwing, which in a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

namespace {

// Faults that make the chip report a failure (EIO) of an erase or program:
// only they may lead the tool to mark a block bad.
bool chip_can_fail(const std::vector<std::string>& faults) {
    // The spaces around the fault names match them as whole words inside a line. An injected errno
    // counts with EIO at the end of the line; one with another errno doesn't allow marking.
    for (const std::string& f : faults) {
        if (f.find(" erase-fail ") != std::string::npos ||
            f.find(" program-fail ") != std::string::npos ||
            (f.find("-errno ") != std::string::npos && f.ends_with(" EIO"))) {
            return true;
        }
    }
    return false;
}

// The sum runs over all partitions, so a mark in one the test never named is noticed too.
uint64_t all_markbad_calls(const flashsim::Flash& flash) {
    uint64_t n = 0;
    for (int mtd = 0; mtd < flash.partitions(); ++mtd) n += flash.markbad_calls(mtd);
    return n;
}

}  // namespace

flashsim::RunResult SimFixture::tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{NANDTOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const bool may_mark = chip_can_fail(flash_.fault_lines());
    // Counted before the run, so that marks left by earlier runs on the same flash aren't held
    // against this one.
    const uint64_t marks = all_markbad_calls(flash_);
    flashsim::RunResult r = checked_run(flash_.dir(), argv, work_);
    // Marking is irreversible: without a failure of the chip, no run marks.
    if (!may_mark && all_markbad_calls(flash_) != marks) {
        ADD_FAILURE() << "a block was marked bad with no chip failure injected\n" << r.out << r.err;
    }
    return r;
}

// Compares whole lines, so a success text within a longer line doesn't count. A last line without
// a newline is looked at as well.
void expect_success_only_with_status_0(const flashsim::RunResult& r) {
    if (r.status == 0) return;
    for (const std::string* text : {&r.out, &r.err}) {
        size_t begin = 0;
        while (begin < text->size()) {
            size_t end = text->find('\n', begin);
            if (end == std::string::npos) end = text->size();
            std::string line = text->substr(begin, end - begin);
            // What a progress line left before it on the console.
            const size_t cr = line.rfind('\r');
            // A progress text, a '\r' and then "Update success" show as just the success line on a
            // console; cutting through the last '\r' leaves that text to compare.
            if (cr != std::string::npos) line.erase(0, cr + 1);
            for (const char* success :
                 {"Update success", "Restore success", "Verify success", "Refresh success"}) {
                EXPECT_NE(line, success) << "a success line with status " << r.status << "\n"
                                         << r.out << r.err;
            }
            begin = end + 1;
        }
    }
}

// A failed check is recorded against the running test and the result still comes back, so the
// caller can go on with its own checks.
flashsim::RunResult checked_run(const std::string& flash_dir, const std::vector<std::string>& argv,
                                const std::string& cwd) {
    flashsim::RunResult r = flashsim::run(flash_dir, argv, cwd);
    expect_success_only_with_status_0(r);
    return r;
}

// Where a plain write puts the image: page after page from offset 0, skipping
// bad blocks, the last page padded with 0xFF. Returns the partition's expected
// page data (0xFF elsewhere).
Bytes expected_flash(uint32_t part, const flashsim::Geometry& g, const Bytes& image,
                     const std::vector<uint32_t>& bad) {
    Bytes flash(part, 0xFF);
    size_t pos = 0;
    for (uint32_t off = 0; off < part && pos < image.size(); off += g.page) {
        if (std::find(bad.begin(), bad.end(), off / g.block) != bad.end()) {
            // With 2 KiB pages and 128 KiB blocks, bad block 1 is met at 131072: adding 129024
            // gives 260096, and the loop's 2048 makes it 262144, the start of block 2. pos stays
            // put, so the image goes on there. An image too big for the good blocks is cut off at
            // the partition's end.
            off += g.block - g.page;  // the loop adds the last page
            continue;
        }
        // An image of 2058 bytes on 2 KiB pages copies 2048 bytes, then 10; the other 2038 bytes
        // of the second page keep the 0xFF of the fill.
        size_t n = std::min<size_t>(g.page, image.size() - pos);
        std::copy(image.begin() + static_cast<long>(pos),
                  image.begin() + static_cast<long>(pos + n), flash.begin() + off);
        pos += n;
    }
    return flash;
}

// Both outputs share one pipe, so r.out holds them in the order they were written. The arguments
// stand in single quotes, so none may contain one. Unlike tool(), this doesn't compare the bad
// block marks.
flashsim::RunResult SimFixture::tool_merged(const std::vector<std::string>& args) {
    std::string line = "exec '" NANDTOOL_PATH "'";
    for (const std::string& a : args) line += " '" + a + "'";
    return checked_run(flash_.dir(), {"/bin/sh", "-c", line + " 2>&1"}, work_);
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& what) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(what) != std::string::npos;
    }));
}

// The search resumes one character on, so overlapping matches count: "aaa" holds "aa" twice.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every machine, and
// a shorter result is the start of a longer one with the same seed.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The last read usually comes up short and fails, yet gcount() tells what it got: 70000 bytes
// arrive as 65536 and then 4464. The next read gets nothing and ends the loop.
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Bytes out;
    char buf[65536];
    while (f.read(buf, sizeof buf) || f.gcount() > 0) out.insert(out.end(), buf, buf + f.gcount());
    return out;
}

bool file_exists(const std::string& path) {
    return fs::exists(path);
}

void expect_no_double_program(const flashsim::Flash& flash) {
    for (int mtd = 0; mtd < flash.partitions(); ++mtd) {
        Bytes counts = flash.program_counts(mtd);
        for (size_t p = 0; p < counts.size(); ++p) {
            EXPECT_LE(counts[p], 1) << "mtd" << mtd << " page " << p << " programmed twice";
        }
    }
}

void expect_untouched(const flashsim::Flash& flash, int mtd, uint32_t begin, uint32_t end) {
    const flashsim::Geometry g = flash.geometry();
    // Clamped before the rounding up below, where an end near the top of uint32_t would wrap to
    // zero and check nothing.
    end = std::min(end, flash.size(mtd));
    const Bytes erases = flash.erase_counts(mtd);
    // The range is widened to whole blocks, and below to whole pages: with 128 KiB blocks an end
    // of 131073 takes in block 1 too.
    for (uint32_t b = begin / g.block; b < (end + g.block - 1) / g.block; ++b) {
        ASSERT_EQ(erases[b], 0) << "mtd" << mtd << " block " << b << " erased";
    }
    const Bytes programs = flash.program_counts(mtd);
    for (uint32_t p = begin / g.page; p < (end + g.page - 1) / g.page; ++p) {
        ASSERT_EQ(programs[p], 0) << "mtd" << mtd << " page " << p << " programmed";
    }
}

void expect_untouched_except(const flashsim::Flash& flash, int except) {
    for (int m = 0; m < flash.partitions(); ++m) {
        if (m != except) expect_untouched(flash, m);
    }
}

// The vectors run in parallel, indexed by partition number: data[4] and erases[4] both belong to
// mtd4.
FlashSnapshot snapshot(const flashsim::Flash& flash) {
    FlashSnapshot s;
    for (int mtd = 0; mtd < flash.partitions(); ++mtd) {
        s.data.push_back(flash.data(mtd));
        s.oob.push_back(flash.oob(mtd));
        s.erases.push_back(flash.erase_counts(mtd));
        s.programs.push_back(flash.program_counts(mtd));
        s.marked.push_back(flash.marked_blocks(mtd));
    }
    return s;
}

void expect_unchanged_except(const flashsim::Flash& flash, const FlashSnapshot& before,
                             int except) {
    const FlashSnapshot now = snapshot(flash);
    // An ASSERT, as the loop indexes both snapshots by the same number.
    ASSERT_EQ(now.data.size(), before.data.size());
    for (size_t m = 0; m < now.data.size(); ++m) {
        if (static_cast<int>(m) == except) continue;
        // Page data, OOB and program counts are compared inside EXPECT_TRUE, so a failure doesn't
        // print whole partitions. The counts catch an erase followed by writing the same bytes
        // back, which the data alone wouldn't show.
        EXPECT_TRUE(now.data[m] == before.data[m]) << "mtd" << m << " page data changed";
        EXPECT_TRUE(now.oob[m] == before.oob[m]) << "mtd" << m << " OOB changed";
        EXPECT_EQ(now.erases[m], before.erases[m]) << "mtd" << m << " erased";
        EXPECT_TRUE(now.programs[m] == before.programs[m]) << "mtd" << m << " programmed";
        EXPECT_EQ(now.marked[m], before.marked[m]) << "mtd" << m << " blocks marked bad";
    }
}

// Judges by the log alone, so logging must have been on during the run in question.
bool wrote_anything(const flashsim::Flash& flash) {
    for (const std::string& line : flash.log_lines()) {
        for (const char* call : {"MEMERASE", "MEMWRITE", " write ", "MEMSETBADBLOCK"}) {
            if (line.find(call) != std::string::npos) return true;
        }
    }
    return false;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// Takes begin up to but not including end; the caller must keep begin <= end <= v.size().
Bytes slice(const Bytes& v, size_t begin, size_t end) {
    return Bytes(v.begin() + static_cast<long>(begin), v.begin() + static_cast<long>(end));
}

// Lets a test count the calls of its next run alone, without those of the setup before it.
void fresh_log(flashsim::Flash& flash) {
    flash.log(false);
    std::remove((flash.dir() + "/log").c_str());
    flash.log(true);
}

Bytes swapped_code(const Bytes& image) {
    Bytes code(image.begin() + BOOT_HEADER_SIZE, image.begin() + BOOT_HEADER_SIZE + BOOT_COPY_SIZE);
    // Reverses the bytes of each 4-byte word: 01 02 03 04 becomes 04 03 02 01. The size copied
    // must be a multiple of four, or the last step would reach past the end.
    for (size_t i = 0; i < code.size(); i += 4) {
        std::swap(code[i], code[i + 3]);
        std::swap(code[i + 1], code[i + 2]);
    }
    return code;
}

// Each page's data is followed directly by its OOB bytes. Bad blocks are left out but still use up
// size, which is a range of the flash and not a length of output: three blocks with one bad give
// the records of two.
Bytes expected_records(const flashsim::Flash& flash, int mtd, uint32_t size,
                       const std::vector<uint32_t>& bad_blocks) {
    const flashsim::Geometry g = flash.geometry();
    Bytes data = flash.data(mtd), oob = flash.oob(mtd), out;
    for (uint32_t off = 0; off < size && off < data.size(); off += g.page) {
        if (std::find(bad_blocks.begin(), bad_blocks.end(), off / g.block) != bad_blocks.end()) {
            continue;
        }
        uint32_t page = off / g.page;
        out.insert(out.end(), data.begin() + off, data.begin() + off + g.page);
        out.insert(out.end(), oob.begin() + page * g.oob, oob.begin() + (page + 1) * g.oob);
    }
    return out;
}

Spawned::Spawned(SimFixture& sim, const std::vector<std::string>& args, bool stdout_closed) {
    const std::string program = NANDTOOL_PATH;
    std::vector<std::string> env = flashsim::core::simulator_environment(
        flashsim::core::absolute(sim.flash().dir()), FLASHSIM_LIBRARY, program);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> envp, argv;
    // These pointers lead into the strings of env and words, so neither vector may change before
    // the spawn. The null at the end marks where each list stops.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    // O_CLOEXEC keeps these ends out of other programs the test starts. A write end left open
    // elsewhere, or in this process after the spawn, would keep wait() from ever seeing the end of
    // the output.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Closed before the tool starts, so its very first write to standard output already finds no
    // reader.
    if (stdout_closed) {
        ::close(out[0]);
        out[0] = -1;
    }
    const std::string cwd = sim.work();
    pid_ = flashsim::core::spawn(program, argv.data(), envp.data(), out[1], err[1], cwd);
    if (pid_ < 0) throw std::runtime_error("can't start " + program);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

Spawned::~Spawned() {
    // A test that returns early on a failed ASSERT would otherwise leave the tool running. After
    // wait() the pid may belong to another process, so it must not be signalled.
    if (!waited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

std::string Spawned::read_line() {
    std::string line;
    char c = 0;
    // One byte at a time, so nothing behind the newline is taken from the pipe and wait() still
    // gets the rest. The newline is part of the result; an empty string means no more output.
    while (out_ >= 0 && ::read(out_, &c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

void Spawned::close_stdout() {
    if (out_ >= 0) ::close(out_);
    // The -1 makes read_line(), wait() and the destructor pass over the descriptor.
    out_ = -1;
}

// Call it once: it reaps the process, and a second waitpid would fail. Lines already taken by
// read_line() aren't in the result.
flashsim::RunResult Spawned::wait() {
    flashsim::RunResult result{0, {}, {}};
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    char buf[65536];
    for (;;) {
        if (fds[0].fd < 0 && fds[1].fd < 0) break;
        // Both pipes are watched together: reading one to its end first could hang, with the tool
        // stuck on the other one being full. poll skips negative descriptors, such as a closed
        // stdout.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, as a hang-up can come without POLLIN; the read then
            // returns 0 and ends that pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    waited_ = true;
    // A death by signal is given as shells do it: SIGTERM, 15, becomes 143.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    expect_success_only_with_status_0(result);
    return result;
}

namespace {
// Must never equal a real log line: the draining thread stops at it and doesn't record it.
constexpr const char* kGateEnd = "#gate closed";
}  // namespace

LogGate::LogGate(flashsim::Flash& flash) : path_(flash.dir() + "/log") {
    flash.log(true);
    ::unlink(path_.c_str());
    // The name has to be free, as mkfifo fails on one that exists.
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Read and write: the gate never sees an end of file between two writers.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open of the log FIFO failed");
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
}

LogGate::~LogGate() {
    // Destroying a thread that is still joinable ends the program, and this one reads from fd_, so
    // it is stopped before the close.
    if (drain_.joinable()) finish();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
}

// Waits until a whole line has come, and records it for finish() too. Not to be used once
// drain_in_background() runs: two readers would share out the bytes of a line, and lines_ has no
// lock.
std::string LogGate::next_line() {
    std::string line;
    char c = 0;
    while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
    lines_.push_back(line);
    return line;
}

// Keeps the FIFO from filling up, so the tool runs on freely. From here until finish() has joined
// it, lines_ belongs to the thread.
void LogGate::drain_in_background() {
    drain_ = std::thread([this] {
        for (;;) {
            std::string line;
            char c = 0;
            while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
            if (line == kGateEnd) return;
            lines_.push_back(line);
        }
    });
}

std::vector<std::string> LogGate::finish() {
    if (drain_.joinable()) {
        const std::string end = std::string(kGateEnd) + "\n";
        // The gate holds a write end itself, so the thread never sees an end of file and needs
        // this line to stop. It queues behind what is already in the pipe, so those lines are
        // still recorded.
        if (::write(fd_, end.data(), end.size()) < 0) throw std::runtime_error("gate write failed");
        drain_.join();
    }
    // Read after the join, so nothing is being added any more. A second call finds no thread to
    // stop and returns the same lines.
    return lines_;
}
