#pragma once

// True when `path` (or, for "-", standard output) is an MTD device, a
// character device of the MTD major or a node named /dev/mtd..., once every
// symbolic link is followed: writing there would program the flash.
bool output_is_mtd_device(const char* path);
