/*
 * Writes a dump's description as text, one fact per line, and reads it back strictly. Writer and
 * parser share the key tables, so a numeric key is spelled in one place. Parsing goes in two
 * stages: lines are split into words and stored in their partition's entry while a bit mask notes
 * the keys seen, then, at the end of the text, entries with any lines are checked for completeness
 * and consistency. An entry counts as present once it passes, and the first problem ends the parse
 * with a line number and a reason.
 */
#include "backup/manifest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backup/checksums.h"

namespace {

constexpr int kFormat = 1;

// The numeric facts of an entry, by key, in the order they are written.
struct NumberKey {
    const char* key;
    // The member pointer lets one loop print or fill any of these fields, so a new number needs
    // just a table row.
    uint32_t ManifestEntry::*field;
};

constexpr NumberKey kNumbers[] = {
    {"size", &ManifestEntry::size},           {"erasesize", &ManifestEntry::erasesize},
    {"writesize", &ManifestEntry::writesize}, {"oobsize", &ManifestEntry::oobsize},
    {"records", &ManifestEntry::records},
};
// Kept apart from kNumbers because these are written after the bad-blocks line. The parser treats
// both tables as one run of indexes.
constexpr NumberKey kCounts[] = {
    {"unreadable-pages", &ManifestEntry::unreadable},
    {"uncorrectable-pages", &ManifestEntry::uncorrectable},
    {"corrected-bitflips", &ManifestEntry::bitflips},
};

// One bit per key an entry must have; an entry is complete with all of them.
enum : unsigned {
    SEEN_DEVICE = 1u << 0,
    SEEN_FILE = 1u << 1,
    SEEN_BAD = 1u << 2,
    SEEN_NUMBERS = 1u << 3,  // and up, one per kNumbers and kCounts entry
};
constexpr int kNumberKeys = sizeof kNumbers / sizeof kNumbers[0];
constexpr int kCountKeys = sizeof kCounts / sizeof kCounts[0];
// With 5 numbers and 3 counts this is (8 << 8) - 1 = 2047: bits 0 to 10, one for each of the 11
// keys.
constexpr unsigned kAllSeen = (SEEN_NUMBERS << (kNumberKeys + kCountKeys)) - 1;

// A view into the caller's text, not NUL-terminated, so it is valid no longer than that text and
// must be used with its length.
struct Line {
    const char* start;
    size_t len;
};

// The next blank-separated word of the line from `*pos`; empty at its end.
Line next_word(const Line& line, size_t* pos) {
    while (*pos < line.len && (line.start[*pos] == ' ' || line.start[*pos] == '\t')) ++*pos;
    const size_t begin = *pos;
    while (*pos < line.len && line.start[*pos] != ' ' && line.start[*pos] != '\t') ++*pos;
    return {line.start + begin, *pos - begin};
}

bool equals(const Line& word, const char* text) {
    return word.len == std::strlen(text) && std::memcmp(word.start, text, word.len) == 0;
}

// A whole word as an unsigned 32-bit number: decimal, or hexadecimal with 0x.
bool to_number(const Line& word, uint32_t* out) {
    // Twelve characters and the NUL fit in text[16], and leave room for 4294967295 or 0xffffffff.
    if (word.len == 0 || word.len > 12) return false;
    char text[16];
    std::memcpy(text, word.start, word.len);
    text[word.len] = '\0';
    // strtoull would skip blanks and take a sign, turning "-1" into a huge value, so the word must
    // start with a digit.
    if (text[0] < '0' || text[0] > '9') return false;
    // The base is chosen here, not by strtoull, so "010" is ten and not octal. A bare "0x" is read
    // as decimal and fails at the 'x'.
    const bool hex = word.len > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool to_name(const Line& word, char* out) {
    // A name of exactly MANIFEST_NAME_SIZE characters is refused, as the NUL needs the last place.
    if (word.len == 0 || word.len >= MANIFEST_NAME_SIZE) return false;
    std::memcpy(out, word.start, word.len);
    out[word.len] = '\0';
    return true;
}

// The number of the layout's partition named by `word` ("mtd4") into `out`.
bool to_partition(const Line& word, int* out) {
    for (const LayoutPartition& p : kLayout) {
        if (!equals(word, p.word)) continue;
        *out = p.number;
        return true;
    }
    return false;
}

// The offsets after "bad-blocks": "none", or one or more, each a block start.
const char* parse_bad_blocks(const Line& line, size_t pos, ManifestEntry& e) {
    size_t probe = pos;
    Line word = next_word(line, &probe);
    if (equals(word, "none")) {
        if (next_word(line, &probe).len != 0) return "words after none";
        e.bad.reserve(0);
        return nullptr;
    }
    uint32_t count = 0;
    // Counts the words with a copy of the position first, so the list can be reserved in full
    // before the second pass fills it.
    for (probe = pos; next_word(line, &probe).len != 0;) ++count;
    if (count == 0) return "no bad-block offsets (none when there are none)";
    if (!e.bad.reserve(count)) return "no memory for the bad blocks";
    while ((word = next_word(line, &pos)).len != 0) {
        uint32_t offset = 0;
        if (word.len < 3 || word.start[0] != '0' || word.start[1] != 'x' ||
            !to_number(word, &offset)) {
            return "a bad-block offset is not a hexadecimal number";
        }
        // Strictly ascending, so a repeated offset is refused as well: "0x20000 0x20000" fails at
        // the second word.
        if (e.bad.count() > 0 && offset <= e.bad.at(e.bad.count() - 1)) {
            return "bad-block offsets out of order";
        }
        e.bad.push(offset);
    }
    return nullptr;
}

// One "mtdN key value" line into its entry; nullptr when accepted.
const char* parse_fact(const Line& line, Manifest& m, unsigned seen[PARTITION_COUNT]) {
    // A missing value comes back as an empty word, which to_name() and to_number() refuse, so it
    // needs no test of its own here.
    size_t pos = 0;
    int mtd = 0;
    if (!to_partition(next_word(line, &pos), &mtd)) return "not a line of mtd0 to mtd9";
    ManifestEntry& e = m.entries[mtd];
    const Line key = next_word(line, &pos);
    unsigned bit = 0;
    const char* why = nullptr;
    if (equals(key, "bad-blocks")) {
        bit = SEEN_BAD;
        // A second bad-blocks line is not parsed, since its offsets would go onto a list already
        // filled. The test of `seen` at the end then reports it.
        if (!(seen[mtd] & bit)) why = parse_bad_blocks(line, pos, e);
    } else {
        const Line value = next_word(line, &pos);
        if (next_word(line, &pos).len != 0) return "more than one value";
        if (equals(key, "device")) {
            bit = SEEN_DEVICE;
            if (!to_name(value, e.device)) why = "device name missing or too long";
        } else if (equals(key, "file")) {
            bit = SEEN_FILE;
            if (!to_name(value, e.file)) why = "file name missing or too long";
        } else {
            for (int i = 0; i < kNumberKeys + kCountKeys && bit == 0; ++i) {
                const NumberKey& k = i < kNumberKeys ? kNumbers[i] : kCounts[i - kNumberKeys];
                if (!equals(key, k.key)) continue;
                // Bits follow the tables' order: "records" is index 4 and gets 8 << 4 = 128,
                // "unreadable-pages" is index 5 and gets 256.
                bit = SEEN_NUMBERS << i;
                if (!to_number(value, &(e.*k.field))) why = "not a number";
            }
            if (bit == 0) return "unknown key";
        }
    }
    if (why) return why;
    if (seen[mtd] & bit) return "key given twice";
    seen[mtd] |= bit;
    return nullptr;
}

// What makes a complete entry unusable: sizes the block arithmetic can't use,
// bad blocks that are not block starts inside the partition, a file that
// another entry names too.
const char* entry_problem(const Manifest& m, int mtd) {
    const ManifestEntry& e = m.entries[mtd];
    // The zero tests must stay in front: the remainders here and in the loop below divide by these
    // sizes.
    if (e.writesize == 0 || e.erasesize == 0 || e.erasesize % e.writesize != 0 ||
        e.size % e.erasesize != 0) {
        return "sizes that don't fit together";
    }
    for (uint32_t i = 0; i < e.bad.count(); ++i) {
        // With an erasesize of 131072, 0x20000 is a block start and 0x20800 is not.
        if (e.bad.at(i) % e.erasesize != 0 || e.bad.at(i) >= e.size) {
            return "a bad block that is not a block of its partition";
        }
    }
    // Looking at lower numbers is enough, because parse_manifest() checks entries in ascending
    // order and marks each one present before the next.
    for (int other = 0; other < mtd; ++other) {
        if (m.entries[other].present && std::strcmp(m.entries[other].file, e.file) == 0) {
            return "two partitions name the same file";
        }
    }
    return nullptr;
}

}  // namespace

void write_manifest_header(FILE* out) {
    std::fprintf(out,
                 "# nandtool dump manifest: what the dump saved, one line per fact.\n"
                 "# Sizes and counts in decimal, offsets in hexadecimal from the start of\n"
                 "# the partition. The files' checksums are in %s.\n"
                 "format %d\n",
                 CHECKSUMS_NAME, kFormat);
}

// The leading newline leaves a blank line between partitions, which the parser skips.
void write_manifest_entry(FILE* out, int mtd, const ManifestEntry& e) {
    std::fprintf(out, "\nmtd%d device %s\nmtd%d file %s\n", mtd, e.device, mtd, e.file);
    for (const NumberKey& k : kNumbers) std::fprintf(out, "mtd%d %s %u\n", mtd, k.key, e.*k.field);
    std::fprintf(out, "mtd%d bad-blocks", mtd);
    // An explicit "none" keeps a partition without bad blocks apart from one whose line is
    // lacking, which the parser refuses.
    if (e.bad.count() == 0) std::fputs(" none", out);
    for (uint32_t i = 0; i < e.bad.count(); ++i) std::fprintf(out, " 0x%x", e.bad.at(i));
    std::fputc('\n', out);
    for (const NumberKey& k : kCounts) std::fprintf(out, "mtd%d %s %u\n", mtd, k.key, e.*k.field);
}

// `text` must be NUL-terminated; its last line may lack the newline. After a refusal `out` can be
// partly filled, so go by the return value.
ManifestParse parse_manifest(const char* text, Manifest& out, ManifestRefusal& refusal) {
    const auto refuse = [&refusal](int line, const char* why) {
        refusal = ManifestRefusal{line, why};
        return ManifestParse::refused;
    };
    out = Manifest{};
    unsigned seen[PARTITION_COUNT] = {};
    bool format_seen = false;
    int number = 0;
    for (const char* p = text; *p != '\0';) {
        const char* end = std::strchr(p, '\n');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        const Line line{p, len};
        p += len + (end ? 1 : 0);
        ++number;
        size_t pos = 0;
        const Line first = next_word(line, &pos);
        if (first.len == 0 || first.start[0] == '#') continue;  // blank or comment
        if (!format_seen) {
            uint32_t format = 0;
            // The operands run left to right and each next_word() moves `pos`, so their order is
            // the order of the words.
            if (!equals(first, "format") || !to_number(next_word(line, &pos), &format) ||
                next_word(line, &pos).len != 0) {
                return refuse(number, "the first line must be: format 1");
            }
            if (format != kFormat) {
                return refuse(number, "a format this version doesn't know");
            }
            format_seen = true;
            continue;
        }
        if (const char* refused = parse_fact(line, out, seen)) {
            return refuse(number, refused);
        }
    }
    if (!format_seen) {
        // No single line is at fault here or in the checks below, so the refusal names the one
        // after the last.
        return refuse(number + 1, "empty: no format line");
    }
    // Waits for the end of the text because a partition's lines may come in any order, and bad
    // blocks can't be judged before the sizes are known. A partition without any lines is left
    // out, not refused.
    for (int mtd = 0; mtd < PARTITION_COUNT; ++mtd) {
        if (seen[mtd] == 0) continue;
        const char* why =
            seen[mtd] != kAllSeen ? "a partition lacks some of its lines" : entry_problem(out, mtd);
        if (why) return refuse(number + 1, why);
        out.entries[mtd].present = true;
    }
    return ManifestParse::parsed;
}

// The result points into `m` and lives as long as it does. In a parsed manifest no two present
// entries share a file name, so the first match is the only one.
const ManifestEntry* manifest_find(const Manifest& m, const char* file) {
    for (const ManifestEntry& e : m.entries) {
        if (e.present && std::strcmp(e.file, file) == 0) return &e;
    }
    return nullptr;
}
