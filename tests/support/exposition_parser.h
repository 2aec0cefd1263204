/*
 * Walks a metrics text line by line, sorts it into families and samples, and records a breach of
 * the format as a message instead of stopping, so one pass can report several. parse() does the
 * walk and leaves names, label values and numbers to is_name(), is_utf8() and parse_value();
 * value() and devices() then query the result. The checks on order rest on state kept between
 * lines: the family of the latest sample and the set of families already left behind. Samples are
 * stored even when some errors were found, so look at the errors before relying on them.
 */
#pragma once

// A strict reader of Prometheus' text exposition format 0.0.4, written for
// the tests: it parses the metrics output back and lists what a scraper
// would refuse or misread (names, labels and their escapes, HELP and TYPE
// once per family and before its samples, a family's samples together,
// counters named *_total, timestamps, duplicates, the final line end).

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace exposition {

struct Sample {
    std::string name;
    // Values are stored with their escapes undone. The map sorts by label name, which the check
    // for duplicate series relies on.
    std::map<std::string, std::string> labels;
    double value = 0;
};

struct Family {
    std::string help;
    std::string type;
    // Kept apart from the text, so that a HELP line with an empty text still counts as present.
    bool has_help = false;
    bool has_type = false;
};

struct Parsed {
    std::vector<std::string> errors;
    std::map<std::string, Family> families;
    std::vector<std::string> order;  // families in the order they appear
    std::vector<Sample> samples;

    // The value of `name` for the sample labelled device=`device`.
    std::optional<double> value(const std::string& name, const std::string& device) const {
        // The first match wins. A sample without a device label never matches, not even when
        // `device` is empty.
        for (const Sample& s : samples) {
            auto it = s.labels.find("device");
            if (s.name == name && it != s.labels.end() && it->second == device) return s.value;
        }
        return std::nullopt;
    }
    // The devices that have a sample of `name`.
    std::set<std::string> devices(const std::string& name) const {
        std::set<std::string> out;
        for (const Sample& s : samples)
            if (s.name == name) out.insert(s.labels.count("device") ? s.labels.at("device") : "");
        return out;
    }
};

// `colon` is true for metric and family names and false for label names, which may not hold one. A
// digit is refused only in first place.
inline bool is_name(const std::string& s, bool colon) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                        (colon && c == ':') || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Valid UTF-8 as Go's utf8.ValidString has it (the scraper's test of a label
// value): no overlong forms, no surrogates, nothing past U+10FFFF.
inline bool is_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Gives the length from the lead byte. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1
        // could only start overlong forms, and 0xF5 and up would pass U+10FFFF, so these get 0 and
        // are refused.
        size_t len = c < 0x80                 ? 1
                     : c >= 0xC2 && c <= 0xDF ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
        if (len == 0 || i + len > s.size()) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // The smallest code point that needs each length, indexed by `len`. E0 80 80 decodes to 0,
        // below 0x800, and is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The family a sample belongs to: the name itself for the types this tool uses.
inline bool parse_value(const std::string& text, double* out) {
    if (text == "+Inf" || text == "-Inf" || text == "NaN") {
        *out = text == "NaN" ? NAN : text[0] == '-' ? -INFINITY : INFINITY;
        return true;
    }
    // Without this check an empty text would pass as 0: strtod would consume nothing and `end`
    // would equal the end of the text.
    if (text.empty()) return false;
    char* end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    // The number must use up the whole text: for "12abc" strtod stops at the 'a', and the value is
    // refused.
    return end == text.c_str() + text.size();
}

inline Parsed parse(const std::string& text) {
    Parsed p;
    auto error = [&](size_t line, const std::string& what) {
        p.errors.push_back("line " + std::to_string(line) + ": " + what);
    };
    if (!text.empty() && text.back() != '\n')
        p.errors.push_back("the text does not end with a line end");
    std::set<std::string> ended;  // families whose samples are over
    std::string current;
    std::set<std::string> seen_series;
    size_t number = 0;
    // A last line without a line end is still read: `nl` becomes the text's size and `pos` goes
    // one past it, which ends the loop. Empty lines count in `number`, so messages match the lines
    // of the text.
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++number;
        if (line.empty()) continue;
        if (line[0] == '#') {
            const bool help = line.rfind("# HELP ", 0) == 0, type = line.rfind("# TYPE ", 0) == 0;
            if (!help && !type) continue;  // a comment
            // Both prefixes are seven characters long.
            const std::string rest = line.substr(7);
            const size_t sp = rest.find(' ');
            const std::string name = rest.substr(0, sp);
            const std::string arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
            if (!is_name(name, true)) error(number, "bad family name '" + name + "'");
            Family& f = p.families[name];
            if (std::find(p.order.begin(), p.order.end(), name) == p.order.end())
                p.order.push_back(name);
            // `current` covers the family whose samples are being read, `ended` those before it.
            // Both are needed, because a family enters `ended` only when a sample of another one
            // arrives.
            if (ended.count(name) || current == name)
                error(number, name + ": HELP or TYPE after its samples");
            if (help) {
                if (f.has_help) error(number, name + ": a second HELP");
                f.has_help = true;
                // Steps over the character after a backslash, so an escaped backslash followed by
                // 'n' isn't read as a line end escape. The stored help keeps its escapes as
                // written.
                for (size_t i = 0; i < arg.size(); ++i) {
                    if (arg[i] == '\\' &&
                        (i + 1 >= arg.size() || (arg[i + 1] != '\\' && arg[i + 1] != 'n')))
                        error(number, name + ": a bad escape in HELP");
                    if (arg[i] == '\\') ++i;
                }
                f.help = arg;
            } else {
                if (f.has_type) error(number, name + ": a second TYPE");
                f.has_type = true;
                f.type = arg;
                static const std::set<std::string> types{"counter", "gauge", "histogram", "summary",
                                                         "untyped"};
                if (!types.count(arg)) error(number, name + ": unknown type '" + arg + "'");
                if (arg == "counter" && !name.ends_with("_total"))
                    error(number, name + ": a counter not named *_total");
            }
            continue;
        }
        // name{label="value",...} value
        Sample s;
        size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        s.name = line.substr(0, i);
        if (!is_name(s.name, true)) error(number, "bad metric name '" + s.name + "'");
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                size_t eq = line.find('=', i);
                // Here `i` isn't on a '}', so after the break the labels are also reported as not
                // closed and the sample is dropped.
                if (eq == std::string::npos) {
                    error(number, "a label without '='");
                    break;
                }
                const std::string label = line.substr(i, eq - i);
                if (!is_name(label, false) || label.rfind("__", 0) == 0)
                    error(number, "bad label name '" + label + "'");
                i = eq + 1;
                if (i >= line.size() || line[i] != '"') {
                    error(number, "a label value without quotes");
                    break;
                }
                ++i;
                std::string value;
                bool closed = false;
                // Braces, commas and '=' within the quotes are plain text; only an unescaped quote
                // ends the value. A backslash at the very end of the line leaves `closed` false.
                for (; i < line.size(); ++i) {
                    if (line[i] == '\\') {
                        if (i + 1 >= line.size()) break;
                        const char e = line[++i];
                        if (e == '\\' || e == '"') {
                            value += e;
                        } else if (e == 'n') {
                            value += '\n';
                        } else {
                            error(number, std::string("a bad escape \\") + e);
                        }
                    } else if (line[i] == '"') {
                        closed = true;
                        ++i;
                        break;
                    } else {
                        value += line[i];
                    }
                }
                if (!closed) {
                    error(number, "an unterminated label value");
                    break;
                }
                if (!is_utf8(value)) error(number, "label " + label + " is not UTF-8");
                if (s.labels.count(label)) error(number, "label " + label + " twice");
                s.labels[label] = value;
                // A comma right before the '}' is accepted, since the loop then ends on the brace.
                if (i < line.size() && line[i] == ',') ++i;
            }
            if (i >= line.size() || line[i] != '}') {
                error(number, "labels not closed");
                // The line is given up here, before `current` changes, so it neither ends a family
                // nor adds a sample.
                continue;
            }
            ++i;
        }
        if (i >= line.size() || line[i] != ' ') {
            error(number, "no value");
            continue;
        }
        const std::string rest = line.substr(i + 1);
        if (rest.find(' ') != std::string::npos)
            error(number, "more than a value (a timestamp?): '" + rest + "'");
        // Parses only up to the first space, so "5 1700" is reported above and still yields the
        // value 5.
        if (!parse_value(rest.substr(0, rest.find(' ')), &s.value))
            error(number, "bad value '" + rest + "'");
        // Families this tool writes are gauges and counters: a sample's name is its family's.
        if (!p.families.count(s.name) || !p.families[s.name].has_type ||
            !p.families[s.name].has_help)
            error(number, s.name + ": a sample before its HELP and TYPE");
        // With samples in the order a, b, a, the first b puts a into `ended`, and the second a is
        // reported. Further samples of a directly after it don't repeat the error, because
        // `current` is a again.
        if (s.name != current) {
            if (!current.empty()) ended.insert(current);
            if (ended.count(s.name)) error(number, s.name + ": its samples are not together");
            current = s.name;
        }
        std::string series = s.name;
        // The labels come sorted from the map, so {a="1",b="2"} and {b="2",a="1"} give the same
        // key and count as duplicates.
        for (const auto& [k, v] : s.labels) series += "\x01" + k + "=" + v;
        if (!seen_series.insert(series).second) error(number, s.name + ": the same labels twice");
        p.samples.push_back(s);
    }
    return p;
}

}  // namespace exposition
