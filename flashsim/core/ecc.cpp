#include "core/ecc.h"

namespace flashsim::core {

uint32_t EccLayout::free_bytes() const {
    uint32_t n = 0;
    for (const OobRegion& r : free) n += r.length;
    return n;
}

const char* ecc_name(EccKind kind) {
    switch (kind) {
        case EccKind::bch4:
            return "bch4";
        case EccKind::bch8:
            return "bch8";
        case EccKind::hamming:
            break;
    }
    return "hamming";
}

// Compares with ecc_name's own spellings, so the two can't drift apart; a new kind must be added
// to this list as well.
bool parse_ecc(const std::string& name, EccKind* out) {
    for (EccKind k : {EccKind::hamming, EccKind::bch4, EccKind::bch8}) {
        if (name == ecc_name(k)) {
            *out = k;
            return true;
        }
    }
    return false;
}

namespace {
void add_ecc_run(EccLayout* l, uint32_t offset, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) l->eccpos.push_back(offset + i);
}
}  // namespace

// Builds the layout in a local and copies it out at the end, so a refusal leaves the caller's
// untouched.
const char* ecc_layout(uint32_t page, uint32_t oob, EccKind kind, EccLayout* out) {
    EccLayout l;
    if (kind == EccKind::hamming) {
        l.step = 256;
        l.strength = 1;
        l.bytes = 3;
        const uint32_t steps = page / l.step, total = steps * l.bytes;
        if (steps == 0) return "Hamming ECC needs pages of at least 256 bytes";
        if (oob == 16) {
            // Keeps the unsigned total - 4 below from wrapping: a 256-byte page has one step and
            // just 3 ECC bytes.
            if (total < 4) return "the small-page layout needs at least 4 ECC bytes";
            add_ecc_run(&l, 0, 4);
            add_ecc_run(&l, 6, total - 4);
            l.free = {{8, 8}};
            // A 512-byte page has 6 ECC bytes, at 0-3 and 6-7, which ends right where the free
            // region starts. A 1024-byte page would need 12 and run into it.
            if (6 + total - 4 > 8) return "the ECC bytes don't fit a 16-byte OOB";
        } else if (oob == 64 || oob == 128) {
            // With 2048-byte pages and 64 bytes of OOB, 8 steps give 24 ECC bytes at 40-63,
            // leaving 38 free bytes from 2 and an empty region at 64.
            const uint32_t at = oob == 64 ? 40 : 80;
            if (at + total > oob) return "the ECC bytes don't fit the OOB";
            add_ecc_run(&l, at, total);
            l.free = {{2, at - 2}, {at + total, oob - at - total}};
        } else {
            return "no Hamming OOB layout for this OOB size (16, 64 or 128 bytes)";
        }
    } else {
        const uint32_t t = kind == EccKind::bch4 ? 4 : 8;
        l.step = 512;
        l.strength = t;
        // 13 bits per correctable bit, rounded up to bytes: 52 bits make 7, 104 make 13.
        l.bytes = (13 * t + 7) / 8;
        const uint32_t steps = page / l.step, total = steps * l.bytes;
        if (oob < 64 || steps == 0) return "BCH is not available on small-page chips";
        // The 2 keeps the first two OOB bytes out of the ECC area. For bch8 on 2048 + 64 bytes the
        // code takes 52, so it starts at 12 and bytes 2-11 are free.
        if (total + 2 > oob) return "the BCH ECC bytes don't fit the OOB";
        add_ecc_run(&l, oob - total, total);
        l.free = {{2, oob - total - 2}};
    }
    *out = l;
    return nullptr;
}

void ecc_code(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t n) {
    bool erased = true;
    for (uint32_t i = 0; i < len && erased; ++i) erased = data[i] == 0xFF;
    if (erased) {
        for (uint32_t i = 0; i < n; ++i) out[i] = 0xFF;
        return;
    }
    // FNV-1a over the step, then stretched to n bytes.
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; i < len; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    // h carries over from one byte to the next, so the output bytes differ although the data was
    // hashed once.
    for (uint32_t i = 0; i < n; ++i) {
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 32;
        out[i] = static_cast<uint8_t>(h);
    }
}

void place_ecc(const EccLayout& layout, uint32_t page, uint32_t col, const uint8_t* data,
               uint32_t len, uint8_t* oob) {
    // Without this, col + len - 1 would wrap round for an empty program at column 0.
    if (len == 0) return;
    std::vector<uint8_t> step(layout.step), code(layout.bytes);
    // With 256-byte steps, 300 bytes at column 100 end at 399 and touch steps 0 and 1. Step 0 is
    // then computed over 100 bytes of 0xFF and 156 of data.
    const uint32_t first = col / layout.step, last = (col + len - 1) / layout.step;
    for (uint32_t s = first; s <= last && s < page / layout.step; ++s) {
        const uint32_t from = s * layout.step;
        for (uint32_t i = 0; i < layout.step; ++i) {
            const uint32_t at = from + i;
            step[i] = at >= col && at < col + len ? data[at - col] : 0xFF;
        }
        ecc_code(step.data(), layout.step, code.data(), layout.bytes);
        for (uint32_t j = 0; j < layout.bytes; ++j) {
            const size_t k = size_t{s} * layout.bytes + j;
            if (k < layout.eccpos.size()) oob[layout.eccpos[k]] = code[j];
        }
    }
}

// The + 3 rounds the integer division up: strength 1 gives 1, 4 gives 3 and 8 gives 6.
uint32_t default_bitflip_threshold(uint32_t strength) {
    return (strength * 3 + 3) / 4;
}

}  // namespace flashsim::core
