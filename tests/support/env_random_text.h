#pragma once

// Random environment texts for the property tests of the text form, built
// from the pieces that the form gives a meaning to: comments, empty lines,
// backslashes before a newline and elsewhere, carriage returns, and now and
// then a long run, so that some texts don't fit the block.

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace env_test {

inline std::string letters(size_t chars) {
    std::string v;
    for (size_t i = 0; i < chars; ++i) v += static_cast<char>('a' + i % 26);
    return v;
}

inline std::string random_text(std::mt19937& rng) {
    static const char* const pieces[] = {
        "a=1",  "bootcmd=run x", "b",  "=",  "#",        "# note", " #", "##",
        "\\",   "\\\\",          "\n", "\n", "\n",       "\n",     "\r", "\r\n",
        "\\\n", "\\\r\n",        "\t", " ",  "\xC3\xA9", "\xFF"};
    std::string text;
    const size_t count = rng() % 48;
    for (size_t i = 0; i < count; ++i) {
        if (rng() % 16 == 0)
            text += letters(rng() % 1200);
        else
            text += pieces[rng() % std::size(pieces)];
    }
    return text;
}

}  // namespace env_test
