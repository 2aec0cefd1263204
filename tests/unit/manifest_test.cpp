/*
 * Writes manifest and checksum text in memory, reads it back, and gives the readers damaged text
 * to see which line or outcome they report. The manifest tests share one text of two partitions
 * made by the writer: one reads its values back, the table of replacements breaks it in one place
 * at a time. The checksum tests look up one file name in short lists, and the last passes the
 * writer's own line to the lookup.
 */
#include "backup/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "backup/checksums.h"

namespace {

// The counters 1, 2 and 3 differ so that a reader mixing up their keys fails the read-back test.
// snprintf cuts a name too long for its slot, so an overlong name reaches the parser only through
// edited text.
ManifestEntry entry(const char* device, const char* file, std::initializer_list<uint32_t> bad) {
    ManifestEntry e;
    e.present = true;
    std::snprintf(e.device, sizeof e.device, "%s", device);
    std::snprintf(e.file, sizeof e.file, "%s", file);
    e.size = 0x200000;
    e.erasesize = 0x20000;
    e.writesize = 2048;
    e.oobsize = 64;
    e.records = 960;
    e.unreadable = 1;
    e.uncorrectable = 2;
    e.bitflips = 3;
    e.bad.reserve(static_cast<uint32_t>(bad.size()));
    for (uint32_t b : bad) e.bad.push(b);
    return e;
}

std::string text_of(void (*write)(FILE*)) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write(f);
    // Closing comes before the copy: open_memstream brings buf and len up to date only on a flush
    // or close. The buffer is then the caller's to free.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// What dump writes for two partitions, one of them with bad blocks.
std::string two_partitions() {
    return text_of([](FILE* f) {
        write_manifest_header(f);
        write_manifest_entry(f, 0, entry("/dev/mtd0", "boot.mem", {}));
        // With a size of 0x200000 and blocks of 0x20000, 0x1e0000 is the start of the last block,
        // the highest offset a bad block can have.
        write_manifest_entry(f, 6, entry("/dev/mtd6", "rootfs_0.mem", {0x40000, 0x1e0000}));
    });
}

TEST(Manifest, ReadsBackWhatDumpWrites) {
    const std::string text = two_partitions();
    EXPECT_NE(text.find("mtd6 bad-blocks 0x40000 0x1e0000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mtd0 bad-blocks none\n"), std::string::npos) << text;
    Manifest m;
    ManifestRefusal refusal;
    ASSERT_EQ(parse_manifest(text.c_str(), m, refusal), ManifestParse::parsed) << refusal.why;
    for (int mtd = 0; mtd < PARTITION_COUNT; ++mtd) {
        EXPECT_EQ(m.entries[mtd].present, mtd == 0 || mtd == 6) << mtd;
    }
    const ManifestEntry* e = manifest_find(m, "rootfs_0.mem");
    // The result points into m and is no copy, so e lasts only as long as m. A null result ends
    // the test here, before e is dereferenced.
    ASSERT_EQ(e, &m.entries[6]);
    EXPECT_STREQ(e->device, "/dev/mtd6");
    EXPECT_EQ(e->size, 0x200000u);
    EXPECT_EQ(e->erasesize, 0x20000u);
    EXPECT_EQ(e->writesize, 2048u);
    EXPECT_EQ(e->oobsize, 64u);
    EXPECT_EQ(e->records, 960u);
    EXPECT_EQ(e->unreadable, 1u);
    EXPECT_EQ(e->uncorrectable, 2u);
    EXPECT_EQ(e->bitflips, 3u);
    ASSERT_EQ(e->bad.count(), 2u);
    EXPECT_EQ(e->bad.at(0), 0x40000u);
    EXPECT_EQ(e->bad.at(1), 0x1e0000u);
    EXPECT_EQ(m.entries[0].bad.count(), 0u);
    EXPECT_EQ(manifest_find(m, "kernel_0.mem"), nullptr);
}

struct Damage {
    const char* name;
    const char* from;  // replaced once in the text dump writes
    const char* to;
    int line;  // line refused; 0: accepted
};

// gtest picks this up through the type's namespace; without it a failure would print the struct's
// raw bytes, pointers included.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class ManifestDamage : public ::testing::TestWithParam<Damage> {};

// Lines 1-3 are the header's comments, 4 the format, 6-16 mtd0, 18-28 mtd6.
TEST_P(ManifestDamage, RefusesTheLineAtFault) {
    std::string text = two_partitions();
    const Damage& d = GetParam();
    // Only the first match is replaced, so a row aimed at a line both partitions have, such as the
    // size, must carry the mtd6 prefix to reach the second. A row whose text the writer no longer
    // produces fails here.
    const size_t at = text.find(d.from);
    ASSERT_NE(at, std::string::npos) << d.from;
    text.replace(at, std::strlen(d.from), d.to);
    Manifest m;
    ManifestRefusal refusal;
    const ManifestParse parsed = parse_manifest(text.c_str(), m, refusal);
    // Line 0 in the table: the text is taken.
    EXPECT_EQ(parsed, d.line == 0 ? ManifestParse::parsed : ManifestParse::refused)
        << refusal.why << "\n"
        << text;
    if (d.line != 0) {
        EXPECT_EQ(refusal.line, d.line) << refusal.why << "\n" << text;
    }
}

// A fault within a line is reported at that line, but one that needs the whole partition or text
// is reported one past the end. The text has 28 lines, so 0x40800, which is no multiple of
// 0x20000, gives 29, as does 0x200000, equal to the size. Dropping the oobsize line leaves 27
// lines and gives 28. Sizes may be decimal or hex, while bad-block offsets must be hex: 262144 is
// refused although it equals 0x40000.
INSTANTIATE_TEST_SUITE_P(
    Lines, ManifestDamage,
    ::testing::Values(
        Damage{"comment_and_blank_lines", "\nmtd6 device", "\n# note\n  \nmtd6 device", 0},
        Damage{"no_final_newline", "corrected-bitflips 3\n\nmtd6", "corrected-bitflips 3\n\nmtd6",
               0},
        Damage{"hex_size", "mtd6 size 2097152", "mtd6 size 0x200000", 0},
        Damage{"format_missing", "format 1\n", "", 5},
        Damage{"format_unknown", "format 1", "format 2", 4},
        Damage{"format_with_extra", "format 1", "format 1 x", 4},
        Damage{"unknown_key", "mtd0 records", "mtd0 pages", 12},
        Damage{"partition_out_of_range", "mtd6 records", "mtd10 records", 24},
        Damage{"not_a_number", "mtd0 records 960", "mtd0 records many", 12},
        Damage{"trailing_garbage", "mtd0 records 960", "mtd0 records 960k", 12},
        Damage{"negative", "mtd0 records 960", "mtd0 records -1", 12},
        Damage{"too_large", "mtd0 records 960", "mtd0 records 4294967296", 12},
        Damage{"two_values", "mtd0 records 960", "mtd0 records 960 961", 12},
        Damage{"key_twice", "mtd0 records 960", "mtd0 records 960\nmtd0 records 960", 13},
        Damage{"key_missing", "mtd6 oobsize 64\n", "", 28},
        Damage{"bad_blocks_empty", "mtd0 bad-blocks none", "mtd0 bad-blocks", 13},
        Damage{"bad_blocks_decimal", "0x40000 0x1e0000", "262144 0x1e0000", 25},
        Damage{"bad_blocks_unordered", "0x40000 0x1e0000", "0x1e0000 0x40000", 25},
        Damage{"bad_blocks_none_and_more", "mtd0 bad-blocks none", "mtd0 bad-blocks none 0x0", 13},
        Damage{"bad_block_inside_a_block", "0x40000 0x1e0000", "0x40800 0x1e0000", 29},
        Damage{"bad_block_past_the_end", "0x40000 0x1e0000", "0x40000 0x200000", 29},
        Damage{"page_not_dividing_block", "mtd6 writesize 2048", "mtd6 writesize 3000", 29},
        Damage{"same_file_twice", "rootfs_0.mem", "boot.mem", 29},
        Damage{"name_too_long", "rootfs_0.mem", "a_name_longer_than_the_slot_is.mem", 19}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Manifest, EmptyTextHasNoFormat) {
    Manifest m;
    ManifestRefusal refusal;
    EXPECT_EQ(parse_manifest("", m, refusal), ManifestParse::refused);
    EXPECT_EQ(refusal.line, 1);
    EXPECT_NE(refusal.why, nullptr);
}

// Kept in lower case because sha256_hex output is compared with it exactly, also for rows that
// list the digest in capitals.
const char* kDigest = "9221bddbc3143b166aaed5d7c63a6a210d48553b47a415cd5a20334b43f6cf97";

struct SumsCase {
    const char* name;
    std::string text;
    ChecksumLookup result;
};

void PrintTo(const SumsCase& c, std::ostream* os) {
    *os << c.name;
}

class Checksums : public ::testing::TestWithParam<SumsCase> {};

TEST_P(Checksums, FindsTheFileInSha256sumsForms) {
    uint8_t digest[SHA256_DIGEST_SIZE] = {};
    EXPECT_EQ(find_checksum(GetParam().text.c_str(), "kernel_0.mem", digest), GetParam().result);
    if (GetParam().result == ChecksumLookup::found) {
        char hex[SHA256_HEX_SIZE];
        sha256_hex(digest, hex);
        EXPECT_STREQ(hex, kDigest);
    }
}

// A well-formed line for another file: put first, it makes the lookup go on to a later line;
// alone, it gives not_listed.
const std::string kOther = std::string(64, '0') + "  boot.mem\n";

// A damaged line makes the whole text malformed, even after the wanted file was matched, as
// damaged_line_after shows. The not_hex digest has the full 64 characters, so only its last one,
// g, is at fault, while short_digest has 63 valid ones. Names are compared whole, so
// kernel_0.mem.old is not a match.
INSTANTIATE_TEST_SUITE_P(
    Lines, Checksums,
    ::testing::Values(
        SumsCase{"text_mode", kOther + kDigest + "  kernel_0.mem\n", ChecksumLookup::found},
        SumsCase{"binary_mode", std::string(kDigest) + " *kernel_0.mem\n", ChecksumLookup::found},
        SumsCase{"upper_case_digest",
                 "9221BDDBC3143B166AAED5D7C63A6A210D48553B47A415CD5A20334B43F6CF97  kernel_0.mem",
                 ChecksumLookup::found},
        SumsCase{"no_final_newline", std::string(kDigest) + "  kernel_0.mem",
                 ChecksumLookup::found},
        SumsCase{"crlf_line_ends",
                 kOther.substr(0, kOther.size() - 1) + "\r\n" + kDigest + "  kernel_0.mem\r\n",
                 ChecksumLookup::found},
        SumsCase{
            "crlf_upper_case_binary",
            "9221BDDBC3143B166AAED5D7C63A6A210D48553B47A415CD5A20334B43F6CF97 *kernel_0.mem\r\n",
            ChecksumLookup::found},
        SumsCase{"absent", kOther, ChecksumLookup::not_listed},
        SumsCase{"longer_name_is_another_file", std::string(kDigest) + "  kernel_0.mem.old\n",
                 ChecksumLookup::not_listed},
        SumsCase{"empty", "", ChecksumLookup::not_listed},
        SumsCase{"short_digest", std::string(kDigest).substr(1) + "  kernel_0.mem\n",
                 ChecksumLookup::malformed},
        SumsCase{"one_blank", std::string(kDigest) + " kernel_0.mem\n", ChecksumLookup::malformed},
        SumsCase{"not_hex", std::string(63, '0') + "g  kernel_0.mem\n", ChecksumLookup::malformed},
        SumsCase{"damaged_line_after", kOther + kDigest + "  kernel_0.mem\nnonsense\n",
                 ChecksumLookup::malformed}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Checksums, WritesWhatSha256sumReads) {
    uint8_t digest[SHA256_DIGEST_SIZE];
    // The 32 bytes run 0, 7, 14 up to 217 without wrapping, so all differ and a misplaced byte
    // shows; the first two also need a leading zero in hex.
    for (size_t i = 0; i < sizeof digest; ++i) digest[i] = static_cast<uint8_t>(i * 7);
    char* buf = nullptr;
    size_t len = 0;
    // text_of can't serve here: it takes a plain function pointer, and a lambda that captures
    // digest doesn't convert to one.
    FILE* f = open_memstream(&buf, &len);
    write_checksum_line(f, digest, "app_1.mem");
    std::fclose(f);
    std::string line(buf, len);
    std::free(buf);
    char hex[SHA256_HEX_SIZE];
    sha256_hex(digest, hex);
    EXPECT_EQ(line, std::string(hex) + "  app_1.mem\n");
    uint8_t back[SHA256_DIGEST_SIZE] = {};
    EXPECT_EQ(find_checksum(line.c_str(), "app_1.mem", back), ChecksumLookup::found);
    EXPECT_EQ(std::memcmp(back, digest, sizeof digest), 0);
}

}  // namespace
