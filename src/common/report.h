#pragma once

// Reports a failed system call or allocation: "label: system error text" on
// standard error. Standard output is flushed first and the progress line taken
// off the screen, so the console keeps the order in which things happened.
void report(const char* label);
