#pragma once

// Helpers for the environment tests: a 0xFF-filled environment buffer, the
// import of a text held in memory, and the block a list of strings should
// give.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    EnvImported result;
    std::vector<uint8_t> buffer;
    size_t text_bytes;  // what the import read of the text
};

inline Imported import_text(const std::string& text) {
    Imported out{{}, fresh_buffer(), 0};
    // fmemopen refuses a size of 0; an empty stream is a 1-byte one read to 0.
    std::string storage = text.empty() ? std::string(1, 'x') : text;
    FILE* f = fmemopen(storage.data(), storage.size(), "r");
    if (text.empty()) std::fseek(f, 0, SEEK_END);
    out.result = env_import(out.buffer.data(), f, &out.text_bytes);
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

struct Exported {
    EnvExport result;
    std::string text;
    std::string out;
    std::string err;
};

// The export of the block at the start of `buffer`: its text, and what it
// printed on standard output and standard error.
inline Exported export_buffer(const std::vector<uint8_t>& buffer) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const EnvExport result = env_export(buffer.data(), f);
    std::fflush(stdout);
    Exported got{result, "", ::testing::internal::GetCapturedStdout(),
                 ::testing::internal::GetCapturedStderr()};
    std::fclose(f);
    got.text.assign(data, size);
    std::free(data);
    return got;
}

inline std::vector<uint8_t> first_block(const std::vector<uint8_t>& buffer) {
    return {buffer.begin(), buffer.begin() + ENV_BLOCK_SIZE};
}

}  // namespace env_test
