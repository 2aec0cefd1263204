#include "support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

namespace {
std::string make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "nandtool-e2e-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
}  // namespace

SimFixture::SimFixture(uint32_t page, std::vector<uint32_t> sizes)
    : root_(make_temp_dir()),
      work_(root_ + "/work"),
      geo_(flashsim::geometry_for_page(page)),
      flash_(flashsim::Flash::create(root_ + "/flash", geo_, std::move(sizes))) {
    fs::create_directory(work_);
}

SimFixture::~SimFixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

flashsim::RunResult SimFixture::tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{NANDTOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return flashsim::run(flash_.dir(), argv, work_);
}

flashsim::RunResult SimFixture::tool_merged(const std::vector<std::string>& args) {
    std::string line = "exec '" NANDTOOL_PATH "'";
    for (const std::string& a : args) line += " '" + a + "'";
    return flashsim::run(flash_.dir(), {"/bin/sh", "-c", line + " 2>&1"}, work_);
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& what) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(what) != std::string::npos;
    }));
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) { return fs::exists(path); }

void expect_no_double_program(const flashsim::Flash& flash) {
    for (int mtd = 0; mtd < flash.partitions(); ++mtd) {
        Bytes counts = flash.program_counts(mtd);
        for (size_t p = 0; p < counts.size(); ++p) {
            EXPECT_LE(counts[p], 1) << "mtd" << mtd << " page " << p << " programmed twice";
        }
    }
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

Bytes slice(const Bytes& v, size_t begin, size_t end) {
    return Bytes(v.begin() + static_cast<long>(begin), v.begin() + static_cast<long>(end));
}

Bytes expected_records(const flashsim::Flash& flash, int mtd, uint32_t size,
                       const std::vector<uint32_t>& bad_blocks) {
    const flashsim::Geometry g = flash.geometry();
    Bytes data = flash.data(mtd), oob = flash.oob(mtd), out;
    for (uint32_t off = 0; off < size && off < data.size(); off += g.page) {
        if (std::find(bad_blocks.begin(), bad_blocks.end(), off / g.block) != bad_blocks.end()) {
            continue;
        }
        uint32_t page = off / g.page;
        out.insert(out.end(), data.begin() + off, data.begin() + off + g.page);
        out.insert(out.end(), oob.begin() + page * g.oob, oob.begin() + (page + 1) * g.oob);
    }
    return out;
}
