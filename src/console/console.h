#pragma once

// The tool's console side of the device layer: the lines the device's
// events print, and the report of a failed open. src/mtd itself prints
// nothing.

#include "mtd/mtd.h"

// The device events as the tool's console lines.
MtdEvents& console_events();

// Opens the device; on failure prints the open-failure report ("fail to open
// <path>: error -1", not for a busy device, which said so itself).
bool open_device(MtdDevice& dev, const char* path, MtdAccess access);
