#pragma once

#include <cstddef>

// The last component of `path`.
const char* path_base(const char* path);

// The folder `path` lies in, into `out` (`cap` bytes): "." when it names
// none, "/" for a file at the root.
void path_folder(const char* path, char* out, size_t cap);
