// The exposition of scan records: label values escaped as the format wants,
// samples left out for facts not measured, and the test's own reader of the
// format refusing what a scraper would refuse.

#include "health/exposition.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/exposition_parser.h"

namespace {

std::string exposition_of(const PartitionHealth* parts, int count) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    put_exposition(out, parts, count);
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

void scanned(PartitionHealth& h, const char* part, const char* name) {
    std::snprintf(h.part, sizeof h.part, "%s", part);
    h.name.known = true;
    std::snprintf(h.name.text, sizeof h.name.text, "%s", name);
    h.availability = Availability::scanned;
    h.geometry = MtdGeometry{1u << 20, 1u << 17, 2048, 64};
    h.bad.reserve(8);
    h.worn.reserve(16);
    h.uncorrectable.reserve(16);
    h.read_any = h.whole = true;
    h.max_bitflips_known = true;
}

TEST(Exposition, NamesThatNeedEscapesParseBackAsThey) {
    struct Case {
        const char* name;
        std::string want;
    };
    const Case cases[] = {
        {"kernel_0", "kernel_0"},
        {"a \"quoted\" name", "a \"quoted\" name"},
        {"back\\slash", "back\\slash"},
        {"two\nlines", "two\nlines"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays
        {"bad\xff byte", "bad? byte"},   // not UTF-8: a scraper would refuse it
        {"cut \xc3", "cut ?"},           // a sequence cut short
        {"trailing\\", "trailing\\"},
        {"\xf0\x9f\x92\xbe disk", "\xf0\x9f\x92\xbe disk"},  // four bytes, U+1F4BE
        {"sur\xed\xa0\x80", "sur???"},                       // a UTF-16 surrogate
        {"long\xe0\x80\xaf", "long???"},                     // an overlong '/'
        {"long\xf0\x80\x80\xaf", "long????"},                // the same in four bytes
        {"big\xf4\x90\x80\x80", "big????"},                  // past U+10FFFF
    };
    for (const Case& c : cases) {
        PartitionHealth h;
        scanned(h, "mtd4", c.name);
        const auto p = exposition::parse(exposition_of(&h, 1));
        EXPECT_TRUE(p.errors.empty()) << c.name << ": " << (p.errors.empty() ? "" : p.errors[0]);
        ASSERT_FALSE(p.samples.empty());
        for (const auto& s : p.samples) EXPECT_EQ(s.labels.at("name"), c.want) << s.name;
    }
}

TEST(Exposition, FactsNotMeasuredHaveNoSample) {
    PartitionHealth parts[3];
    scanned(parts[0], "mtd0", "boot");
    parts[0].query_failures = 1;  // the bad-block count is unknown
    parts[0].whole = false;
    parts[0].max_bitflips_known = false;  // read without MEMREAD
    std::snprintf(parts[1].part, sizeof parts[1].part, "mtd1");
    parts[1].availability = Availability::busy;  // no name either
    scanned(parts[2], "mtd2", "env");
    parts[2].ecc_strength = SysfsFact{true, "n/a"};  // not a number: left out
    const auto p = exposition::parse(exposition_of(parts, 3));
    EXPECT_TRUE(p.errors.empty()) << p.errors.front();
    EXPECT_FALSE(p.value("nand_bad_blocks", "mtd0"));
    EXPECT_FALSE(p.value("nand_max_bitflips", "mtd0"));
    EXPECT_EQ(p.value("nand_uncorrectable_pages", "mtd0"), 0.0);
    EXPECT_EQ(p.value("nand_scan_ok", "mtd0"), 0.0);
    EXPECT_EQ(p.devices("nand_scan_ok"), (std::set<std::string>{"mtd0", "mtd1", "mtd2"}));
    for (const auto& s : p.samples) {
        if (s.labels.at("device") == "mtd1") {
            EXPECT_EQ(s.name, "nand_scan_ok");
            EXPECT_EQ(s.labels.at("name"), "");
        }
    }
    EXPECT_FALSE(p.value("nand_ecc_strength_bits", "mtd2"));
    EXPECT_FALSE(p.value("nand_ecc_corrected_total", "mtd2"));  // ECCGETSTATS not known
    EXPECT_EQ(p.value("nand_scan_ok", "mtd2"), 1.0);
}

// The reader is only worth its checks if it refuses what a scraper refuses.
TEST(ExpositionReader, RefusesWhatAScraperRefuses) {
    const char* head = "# HELP nand_x x\n# TYPE nand_x gauge\n";
    const std::string bad[] = {
        std::string(head) + "nand_x{device=\"mtd0\"} 1 1700000000\n",  // a timestamp
        std::string(head) + "nand_x{device=\"mtd0\"} NAND\n",          // not a number
        std::string(head) + "nand_x{device=\"mt\\d0\"} 1\n",           // a bad escape
        std::string(head) + "nand_x{device=\"mtd0} 1\n",               // unterminated
        std::string(head) + "nand_x{bad-label=\"a\"} 1\n",             // a label name
        std::string(head) + "nand-x 1\n",                              // a metric name
        "nand_x 1\n# HELP nand_x x\n# TYPE nand_x gauge\n",            // samples first
        "# HELP nand_c c\n# TYPE nand_c counter\nnand_c 1\n",          // counter suffix
        std::string(head) +
            "nand_x{a=\"1\"} 1\n# HELP nand_y y\n# TYPE nand_y gauge\nnand_y 1\nnand_x{a=\"2\"} "
            "1\n",
        std::string(head) + "nand_x{a=\"1\"} 1\nnand_x{a=\"1\"} 2\n",  // the same series twice
        std::string(head) + "nand_x 1",                                // no line end
        std::string(head) + "# TYPE nand_x gauge\nnand_x 1\n",         // TYPE twice
        std::string(head) + "nand_x{name=\"\xed\xa0\x80\"} 1\n",       // not UTF-8
    };
    for (const auto& text : bad) EXPECT_FALSE(exposition::parse(text).errors.empty()) << text;
    const std::string good = std::string(head) + "nand_x{a=\"q\\\"\\\\\\n\",b=\"\"} 1.5e3\n";
    const auto p = exposition::parse(good);
    EXPECT_TRUE(p.errors.empty()) << p.errors.front();
    ASSERT_EQ(p.samples.size(), 1u);
    EXPECT_EQ(p.samples[0].labels.at("a"), "q\"\\\n");
    EXPECT_EQ(p.samples[0].value, 1500.0);
}

}  // namespace
