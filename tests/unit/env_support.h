#pragma once

// Helpers for the environment tests: a 0xFF-filled environment buffer, the
// import of a text held in memory, and the block a list of strings should
// give.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "env/crc32.h"
#include "env/env_block.h"

namespace env_test {

inline std::vector<uint8_t> fresh_buffer() {
    return std::vector<uint8_t>(ENV_BUFFER_SIZE, 0xFF);
}

struct Imported {
    int result;
    std::vector<uint8_t> buffer;
};

inline Imported import_text(const std::string& text) {
    Imported out{0, fresh_buffer()};
    // fmemopen refuses a size of 0; an empty stream is a 1-byte one read to 0.
    std::string storage = text.empty() ? std::string(1, 'x') : text;
    FILE* f = fmemopen(storage.data(), storage.size(), "r");
    if (text.empty()) std::fseek(f, 0, SEEK_END);
    out.result = saveenv(out.buffer.data(), f);
    std::fclose(f);
    return out;
}

// The 2048-byte block holding `strings` as a list, 0xFF behind it, and its CRC.
inline std::vector<uint8_t> block_of(const std::vector<std::string>& strings) {
    std::vector<uint8_t> block(ENV_BLOCK_SIZE, 0xFF);
    size_t at = ENV_CRC_SIZE;
    for (const std::string& s : strings) {
        std::memcpy(block.data() + at, s.data(), s.size());
        at += s.size();
        block[at++] = 0;
    }
    block[at] = 0;
    uint32_t crc = crc32(0, block.data() + ENV_CRC_SIZE, ENV_DATA_SIZE);
    std::memcpy(block.data(), &crc, ENV_CRC_SIZE);
    return block;
}

// Names each case of a table after its `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

inline std::vector<uint8_t> first_block(const std::vector<uint8_t>& buffer) {
    return {buffer.begin(), buffer.begin() + ENV_BLOCK_SIZE};
}

}  // namespace env_test
