/*
 * Runs a program against a simulated flash and collects its exit status and everything it writes
 * to stdout and stderr. The child gets an environment built from the flash directory and the
 * simulator library, and one pipe per stream. The parent closes its own write ends, drains both
 * pipes to their end and only then reaps the child; waiting first could deadlock on a full pipe.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/launch.h"
#include "flashsim/flashsim.h"

#ifndef FLASHSIM_LIBRARY
#error "FLASHSIM_LIBRARY must name libflashsim.so"
#endif

namespace flashsim {
namespace {
// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("flashsim run: " + what + ": " + std::strerror(errno));
}

// Reads both pipes to their end together, so a program that fills one while
// we wait on the other can't stall.
void drain(int out_fd, int err_fd, std::string* out, std::string* err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, hang-up included, since a closed pipe may still hold data
            // before read returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor, which takes this pipe out of
                // later rounds. A read error other than EINTR ends the stream just as end of file
                // does.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}
}  // namespace

RunResult run(const std::string& dir, const std::vector<std::string>& argv,
              const std::string& cwd) {
    if (argv.empty()) throw std::invalid_argument("flashsim run: empty argument vector");
    std::string program = core::find_program(argv[0]);
    if (program.empty()) throw std::invalid_argument("flashsim run: " + argv[0] + " not found");
    std::vector<std::string> env =
        core::simulator_environment(core::absolute(dir), FLASHSIM_LIBRARY, program);
    // argv is const, but the argument array needs writable char pointers, hence the copy. The
    // pointers lead into words and env, so neither may change before the spawn.
    std::vector<std::string> words = argv;
    std::vector<char*> envp, args;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Without close-on-exec, another child started meanwhile could inherit a write end and keep
    // drain from ever seeing the end.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
    const int pid = core::spawn(program, args.data(), envp.data(), out_pipe[1], err_pipe[1], cwd);
    // errno must still be the one spawn left, so it is tested before access() or close() can
    // overwrite it.
    if (pid < 0) {
        // As a shell reports it: 126 for a working directory or program it
        // can't use, 127 for one it can't find.
        const int status =
            errno == ENOENT && (cwd.empty() || ::access(cwd.c_str(), X_OK) == 0) ? 127 : 126;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        return {status, {}, {}};
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult result{0, {}, {}};
    drain(out_pipe[0], err_pipe[0], &result.out, &result.err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) fail("waitpid");
    // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace flashsim
