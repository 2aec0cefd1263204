/*
 * Splits paths at their last slash, by text alone.
 */
#include "common/path.h"

#include <cstdio>
#include <cstring>

const char* path_base(const char* path) {
    const char* slash = std::strrchr(path, '/');
    // A path ending in a slash gives an empty string.
    return slash ? slash + 1 : path;
}

void path_folder(const char* path, char* out, size_t cap) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::snprintf(out, cap, ".");
    } else if (slash == path) {
        std::snprintf(out, cap, "/");
    } else {
        // For "/tmp/a" the precision is 4, which gives "/tmp".
        std::snprintf(out, cap, "%.*s", static_cast<int>(slash - path), path);
    }
}
