// The health scan in Prometheus' text exposition format (version 0.0.4), for
// node_exporter's textfile collector: every family with its HELP and TYPE
// lines and then one sample per partition, labelled with the device and the
// kernel's partition name. No timestamps (the textfile collector refuses
// them). A fact the kernel doesn't give, or that was not measured, has no
// sample.

#include "health/exposition.h"

#include <cstdint>
#include <cstdlib>

namespace {

// A value for a family's sample, or false when the partition has none.
using Getter = bool (*)(const PartitionHealth&, char* value, size_t size);

struct Family {
    const char* name;
    const char* type;
    const char* help;
    Getter get;
};

bool number(char* value, size_t size, uint32_t n) {
    std::snprintf(value, size, "%u", n);
    return true;
}

// A sysfs fact as a number: only a whole unsigned decimal counts.
bool sysfs_number(const SysfsFact& f, char* value, size_t size) {
    if (!f.known || f.text[0] < '0' || f.text[0] > '9') return false;
    char* end = nullptr;
    const unsigned long n = std::strtoul(f.text, &end, 10);
    if (*end != '\0' || n > UINT32_MAX) return false;
    return number(value, size, static_cast<uint32_t>(n));
}

bool scanned(const PartitionHealth& h) {
    return h.opened() && h.read_any;
}

const Family kFamilies[] = {
    {"nand_size_bytes", "gauge", "Size of the partition in bytes.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return h.opened() && number(v, n, h.geometry.size);
     }},
    {"nand_erase_block_bytes", "gauge", "Size of one erase block in bytes.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return h.opened() && number(v, n, h.geometry.erasesize);
     }},
    {"nand_page_bytes", "gauge", "Size of one page in bytes.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return h.opened() && number(v, n, h.geometry.writesize);
     }},
    {"nand_oob_bytes", "gauge", "Out-of-band bytes of one page.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return h.opened() && number(v, n, h.geometry.oobsize);
     }},
    {"nand_bad_blocks", "gauge", "Erase blocks marked bad; absent when a bad-block query failed.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return h.opened() && h.query_failures == 0 && number(v, n, h.bad.count());
     }},
    {"nand_ecc_strength_bits", "gauge", "Bitflips the ECC corrects in one step.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return h.opened() && sysfs_number(h.ecc_strength, v, n);
     }},
    {"nand_ecc_step_bytes", "gauge", "Data bytes one ECC step covers.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return h.opened() && sysfs_number(h.ecc_step_size, v, n);
     }},
    {"nand_bitflip_threshold", "gauge",
     "Corrected bitflips in one step at which the kernel reports a block as wearing.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return h.opened() && sysfs_number(h.bitflip_threshold, v, n);
     }},
    {"nand_ecc_corrected_total", "counter",
     "Bitflips the ECC corrected on the partition since its driver was loaded, this scan's reads "
     "included.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return h.opened() && h.ecc_counters_known && number(v, n, h.ecc_corrected);
     }},
    {"nand_ecc_failed_total", "counter",
     "ECC steps that could not be corrected on the partition since its driver was loaded, this "
     "scan's reads included.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return h.opened() && h.ecc_counters_known && number(v, n, h.ecc_failed);
     }},
    {"nand_blocks_to_refresh", "gauge",
     "Blocks whose worst ECC step needed the bitflip threshold or more in this scan: to be "
     "rewritten by nandtool refresh.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return scanned(h) && number(v, n, h.worn.count() / 2);
     }},
    {"nand_max_bitflips", "gauge",
     "The most bitflips one ECC step of the partition needed in this scan.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return scanned(h) && h.max_bitflips_known && number(v, n, h.max_bitflips);
     }},
    {"nand_uncorrectable_pages", "gauge",
     "Pages whose ECC failed in this scan: their data is lost.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return scanned(h) && number(v, n, h.uncorrectable.count());
     }},
    {"nand_unreadable_pages", "gauge", "Pages that could not be read at all in this scan.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return scanned(h) && number(v, n, h.unreadable);
     }},
    {"nand_scan_ok", "gauge",
     "1 when every block of the partition was read, 0 when it was busy, not opened or cut short.",
     [](const PartitionHealth& h, char* v, size_t n) {
         return number(v, n,
                       h.availability == Availability::scanned && h.whole && !h.lists_full ? 1 : 0);
     }},
    {"nand_scan_duration_seconds", "gauge", "Time the scan of the partition took.",
     [](const PartitionHealth& h, char* v, size_t n) {
         if (!h.opened()) return false;
         std::snprintf(v, n, "%.6f", h.seconds);
         return true;
     }},
};

// One UTF-8 sequence at `s`: its length, or 0 when it is not valid. The
// second byte's range also turns away what a scraper refuses beyond a bad
// lead byte: overlong forms (E0 80, F0 80), UTF-16 surrogates (ED A0) and
// code points past U+10FFFF (F4 90).
size_t utf8_length(const unsigned char* s) {
    if (s[0] < 0x80) return 1;
    size_t len = s[0] >= 0xF0 && s[0] <= 0xF4  ? 4
                 : s[0] >= 0xE0                ? 3
                 : s[0] >= 0xC2 && s[0] < 0xE0 ? 2
                                               : 0;
    if (s[0] > 0xF4) len = 0;
    const unsigned char low = s[0] == 0xE0 ? 0xA0 : s[0] == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = s[0] == 0xED ? 0x9F : s[0] == 0xF4 ? 0x8F : 0xBF;
    if (len > 1 && (s[1] < low || s[1] > high)) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
    }
    return len;
}

// A label value as the format wants it: backslash, double quote and line
// feed escaped; a byte that is not UTF-8 (which the scraper would refuse) as '?'.
void put_label_value(FILE* out, const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != '\0') {
        const size_t len = utf8_length(s);
        if (len == 0) {
            std::fputc('?', out);
            ++s;
        } else if (*s == '\\' || *s == '"') {
            std::fputc('\\', out);
            std::fputc(*s++, out);
        } else if (*s == '\n') {
            std::fputc('\\', out);
            std::fputc('n', out);
            ++s;
        } else {
            std::fwrite(s, 1, len, out);
            s += len;
        }
    }
}

}  // namespace

void put_exposition(FILE* out, const PartitionHealth* parts, int count) {
    char value[32];
    for (const Family& f : kFamilies) {
        std::fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", f.name, f.help, f.name, f.type);
        for (int i = 0; i < count; ++i) {
            const PartitionHealth& h = parts[i];
            if (!f.get(h, value, sizeof value)) continue;
            std::fprintf(out, "%s{device=\"", f.name);
            put_label_value(out, h.part);
            std::fprintf(out, "\",name=\"");
            put_label_value(out, h.name.known ? h.name.text : "");
            std::fprintf(out, "\"} %s\n", value);
        }
    }
}
