#pragma once

// The text both the probe and the tests use for bytes: runs of equal bytes,
// "ff*2048 00" for 2048 bytes 0xff and one 0x00; "-" for none. One definition,
// so the two sides can't drift apart.

#include <cstdio>
#include <string>

inline std::string runs(const unsigned char* bytes, std::size_t n) {
    if (n == 0) return "-";
    std::string s;
    char b[32];
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j < n && bytes[j] == bytes[i]) ++j;
        if (j - i == 1)
            std::snprintf(b, sizeof b, "%s%02x", s.empty() ? "" : " ", bytes[i]);
        else
            std::snprintf(b, sizeof b, "%s%02x*%zu", s.empty() ? "" : " ", bytes[i], j - i);
        s += b;
        i = j;
    }
    return s;
}
