#pragma once

class ProgressLine;

// Reports a failed system call or allocation: "label: system error text" on
// standard error. Standard output is flushed first, so the console keeps the
// order in which things happened.
void report(const char* label);

// The same while a job may show `line`: the line is taken off the screen
// first.
void report(ProgressLine& line, const char* label);
