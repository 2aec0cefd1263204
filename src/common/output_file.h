#pragma once

// Where a command may write its data, all in one place: a read's output file,
// "-" for standard output, and the health report on standard output. Data
// never lands in the flash, a FIFO or a pseudo file, and never mixes with the
// console lines.

#include "common/result.h"
#include "common/unique_fd.h"

// "-" names standard output as a command's output file.
bool is_standard_output(const char* path);

// What "-" writes to: standard output itself, or, once the console lines have
// moved to standard error, the original standard output kept aside. Owned by
// the command line's run and handed to the commands that write data there.
class StandardOutput {
   public:
    StandardOutput() = default;
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

    int fd() const { return kept_.valid() ? kept_.get() : STDOUT_FILENO; }

    // The console lines (everything printed to stdout) go to standard error
    // from here on, and the original standard output is kept for the data.
    // Call it before anything is printed, so no line lands in the data.
    // 0, or -errno when it failed.
    [[nodiscard]] int move_console();

   private:
    UniqueFd kept_;
};

enum class [[nodiscard]] OutputKind{
    file,             // a regular file, a name to create, or a character device
    standard_output,  // "-", or a name for the tool's own standard output
    not_regular,      // a FIFO, a socket, a directory, a block device, or a file on a pseudo file
                      // system
};

// What an output path names, before anything is read. A name for descriptor
// 1 itself (/dev/stdout, /dev/fd/1, /proc/self/fd/1) is standard output, so
// that the data never mixes with the console lines; an MTD device is left to
// output_is_mtd_device.
OutputKind classify_output(const char* path);

// True when `path` (or, for "-", standard output) is an MTD device, a
// character device of the MTD major or a node named /dev/mtd..., once every
// symbolic link is followed: writing there would program the flash.
bool output_is_mtd_device(const char* path, const StandardOutput& standard);

// For an output to standard output: true when it is what a named output may
// not be, a file on a pseudo file system (/proc, /sys, ...), a directory or a
// block device. A regular file, a character device (/dev/null, a terminal), a
// pipe or a socket takes the data.
bool standard_output_not_regular(const StandardOutput& standard);

// How a command writes data.
enum class [[nodiscard]] OutputUse{
    none,    // it writes no data of its own
    file,    // into the output file named on the command line ("-": standard output)
    report,  // the health report, onto standard output
};

// A command's output file as the policy settled it.
struct OutputFile {
    const char* path = nullptr;  // where the data goes: the name given, or "-"
    OutputKind kind = OutputKind::file;
};

// The first step, before the command's first console line. The tool's own
// standard output, by any name, is "-": the data goes there and every console
// line to standard error, from the first one on. Refused after "standard
// output: <error>" when the console could not be moved.
Check prepare_output(OutputUse use, const char* named, OutputFile& out, StandardOutput& standard);

// The second, after the command's device line and before the device is
// opened: refused after the refusal's line when the output may not be written.
Check output_allowed(OutputUse use, const char* named, const OutputFile& out,
                     const StandardOutput& standard);

// Creates (or truncates) an output data file, mode 0666 less the umask. "-"
// stands for standard output: a duplicate of its descriptor is returned, so
// the caller closes its own copy as it would close a file. A FIFO does not
// block the open, and anything but a regular file or a character device is
// refused (EINVAL). Returns the descriptor, or -errno.
[[nodiscard]] int create_output(const char* path, const StandardOutput& standard);

// The same for the files whose names the tool chooses itself (the dump's):
// a symbolic link planted under such a name is not followed (ELOOP), so the
// dump never writes through it to some other file.
[[nodiscard]] int create_output_nofollow(const char* path);
