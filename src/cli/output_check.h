#pragma once

// True when `path` (or, for "-", standard output) is an MTD device, a
// character device of the MTD major or a node named /dev/mtd..., once every
// symbolic link is followed: writing there would program the flash.
bool output_is_mtd_device(const char* path);

enum class [[nodiscard]] OutputKind {
    file,             // a regular file, a name to create, or a character device
    standard_output,  // "-", or a name for the tool's own standard output
    not_regular,      // a FIFO, a socket, a directory, a block device, or a file on a pseudo file system
};

// What an output path names, before anything is read. A name for descriptor
// 1 itself (/dev/stdout, /dev/fd/1, /proc/self/fd/1) is standard output, so
// that the data never mixes with the console lines; an MTD device is left to
// output_is_mtd_device.
OutputKind classify_output(const char* path);

// For an output to standard output: true when descriptor 1 is what a named
// output may not be, a file on a pseudo file system (/proc, /sys, ...), a
// directory or a block device. A regular file, a character device
// (/dev/null, a terminal), a pipe or a socket takes the data.
bool standard_output_not_regular();
