#pragma once

// The descriptor that "-" stands for as an output file: standard output, or,
// after console_to_stderr(), the original standard output kept aside.
int standard_output_fd();
