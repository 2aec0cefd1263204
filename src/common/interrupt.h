#pragma once

// A stop asked for by SIGINT, SIGTERM or SIGHUP. The handlers only note it, so
// a write or erase finishes the block it is on (and its verification) and
// stops between blocks, never leaving a block half done; reads stop at the
// next block. SIGPIPE is ignored: a console that went away must not stop a
// write half way, and lines written to it are simply lost.
void install_signal_handlers();

// True once a stop was asked for.
bool interrupted();

// When a stop was asked for, prints "interrupted" and returns true: the last
// line of a command that stopped early on a signal.
bool report_interrupted();
