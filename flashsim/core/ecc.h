#pragma once

// The driver's ECC as the simulator keeps it: which code, the OOB layout the
// kernel reports for it (ECCGETLAYOUT, MTD_OPS_AUTO_OOB), how many bits a step
// corrects, and the ECC bytes an ECC-mode program writes into the OOB.
//
// The layouts are those of Linux 6.1's software ECC over raw NAND:
//   hamming  256-byte steps, 3 bytes each, 1 bit corrected. 16-byte OOB: the
//            small-page layout (ECC at 0-3 and 6-7, free 8-15, marker at 5);
//            64 and 128 bytes: ECC from byte 40 or 80 on, free from byte 2 up
//            to it and a last, empty region after the ECC bytes.
//   bch4     512-byte steps, 7 bytes each (ceil(13 * 4 / 8)), 4 bits;
//   bch8     512-byte steps, 13 bytes each, 8 bits: ECC bytes at the end of
//            the OOB, free from byte 2 up to them; refused on OOBs under 64
//            bytes or too small for the ECC bytes and the marker, as nandsim
//            refuses to load.

#include <cstdint>
#include <string>
#include <vector>

namespace flashsim::core {

enum class EccKind { hamming, bch4, bch8 };

struct OobRegion {
    uint32_t offset = 0, length = 0;
};

struct EccLayout {
    uint32_t step = 256;           // data bytes per ECC step
    uint32_t strength = 1;         // bit flips a step corrects
    uint32_t bytes = 3;            // ECC bytes per step
    std::vector<uint32_t> eccpos;  // every ECC byte's OOB offset, step after step
    std::vector<OobRegion> free;   // the free regions, as the kernel lists them
    uint32_t free_bytes() const;
};

const char* ecc_name(EccKind kind);
bool parse_ecc(const std::string& name, EccKind* out);

// The layout of `kind` on a chip with these page and OOB sizes; nullptr, or
// why the kernel would refuse it.
const char* ecc_layout(uint32_t page, uint32_t oob, EccKind kind, EccLayout* out);

// The ECC bytes (`n` of them) an ECC-mode program stores for one step of
// data: a fixed function of the data, 0xFF throughout for an erased (all
// 0xFF) step, as the kernel's codes give for erased data. Not the real code:
// only its place in the OOB and its being the same for the same data matter.
void ecc_code(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t n);

// Puts into `oob` (a whole page's OOB) the ECC bytes of a page program of
// `len` bytes at `col`: the page as programmed is those bytes and 0xFF
// around them, so steps the program does not touch get 0xFF (no change to
// the cells).
void place_ecc(const EccLayout& layout, uint32_t page, uint32_t col, const uint8_t* data,
               uint32_t len, uint8_t* oob);

// The kernel's default bitflip threshold for a code of this strength
// (three quarters of it, rounded up).
uint32_t default_bitflip_threshold(uint32_t strength);

}  // namespace flashsim::core
