/*
 * Turns stop signals into a flag that running work polls through interrupted(). Nothing clears it,
 * so one signal holds for the rest of the process.
 */
#include "common/interrupt.h"

#include <signal.h>

#include <cstdio>

namespace {

// A handler may write this type in one piece, and volatile makes each poll read it afresh.
volatile sig_atomic_t stop_requested = 0;

void note_stop(int) {
    stop_requested = 1;
}

}  // namespace

void install_signal_handlers() {
    struct sigaction stop {};
    stop.sa_handler = note_stop;
    sigemptyset(&stop.sa_mask);
    // Restarted calls keep a page transfer from ending early with EINTR.
    stop.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool interrupted() {
    return stop_requested != 0;
}

bool report_interrupted() {
    if (!interrupted()) return false;
    std::puts("interrupted");
    return true;
}
