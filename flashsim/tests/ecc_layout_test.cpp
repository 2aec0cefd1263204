// The driver's ECC, chosen when the flash is made: the layout ECCGETLAYOUT
// reports, the ECC bytes an ECC-mode program puts into the OOB, how much each
// step corrects, and the sysfs attributes that tell of it.

#include <string>
#include <vector>

#include "sim_fixture.h"

namespace flashsim::testing {
namespace {

struct LayoutCase {
    const char* name;
    uint32_t page;
    Ecc ecc;
    std::string layout;  // the probe's ECCGETLAYOUT line
    uint32_t step, strength, threshold, free_offset, free;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

// As Linux 6.1 lays them out for nandsim: Hamming's small-page layout, its
// large-page one with ECC from byte 40 (or 80) and an empty last free region,
// and BCH's ECC at the end of the OOB, its positions cut off at 64 entries.
const LayoutCase layout_cases[] = {
    {"Hamming512", 512, Ecc::hamming, "eccbytes 6 pos 0-3,6-7 avail 8 free 8+8", 256, 1, 1, 8, 8},
    {"Hamming2048", 2048, Ecc::hamming, "eccbytes 24 pos 40-63 avail 38 free 2+38 64+0", 256, 1, 1,
     2, 38},
    {"Hamming4096", 4096, Ecc::hamming, "eccbytes 48 pos 80-127 avail 78 free 2+78 128+0", 256, 1,
     1, 2, 78},
    {"Bch4On2048", 2048, Ecc::bch4, "eccbytes 28 pos 36-63 avail 34 free 2+34", 512, 4, 3, 2, 34},
    {"Bch8On2048", 2048, Ecc::bch8, "eccbytes 52 pos 12-63 avail 10 free 2+10", 512, 8, 6, 2, 10},
    {"Bch4On4096", 4096, Ecc::bch4, "eccbytes 56 pos 72-127 avail 70 free 2+70", 512, 4, 3, 2, 70},
    {"Bch8On4096", 4096, Ecc::bch8, "eccbytes 64 pos 24-87 avail 22 free 2+22", 512, 8, 6, 2, 22},
};

class EccLayoutTest : public SimTest, public ::testing::WithParamInterface<LayoutCase> {
   protected:
    EccLayoutTest() : SimTest(geometry_for_page(GetParam().page, GetParam().ecc)) {}
    const LayoutCase& c() const { return GetParam(); }
    uint32_t oob() const { return flash_.geometry().oob; }
    std::vector<uint8_t> page_oob(uint32_t page) const {
        const std::vector<uint8_t> all = flash_.oob(1);
        return {all.begin() + page * oob(), all.begin() + (page + 1) * oob()};
    }
    uint32_t per_step() const { return c().step == 256 ? 3 : c().strength == 4 ? 7 : 13; }
    // Where the layout puts ECC bytes, step after step (all of them, past the
    // 64 the ioctl gives).
    std::vector<uint32_t> ecc_positions() const {
        const uint32_t total = c().page / c().step * per_step();
        if (oob() == 16) return {0, 1, 2, 3, 6, 7};
        const uint32_t from = c().ecc == Ecc::hamming ? (oob() == 64 ? 40 : 80) : oob() - total;
        std::vector<uint32_t> pos;
        for (uint32_t i = from; i < from + total; ++i) pos.push_back(i);
        return pos;
    }
    std::vector<bool> ecc_bytes() const {
        std::vector<bool> is(oob(), false);
        for (uint32_t i : ecc_positions()) is[i] = true;
        return is;
    }
};

TEST_P(EccLayoutTest, ReportsTheDriversLayoutOnAReadOnlyDescriptor) {
    flash_.log(true);
    EXPECT_EQ(probe({"open", "/dev/mtd1", "ro", "ecclayout"}),
              (std::vector<std::string>{"open 3", "ecclayout 0 " + c().layout}));
    EXPECT_EQ(flash_.log_lines().at(1), "mtd1 ioctl ECCGETLAYOUT -> 0");
    EXPECT_EQ(Flash::open(flash_.dir()).geometry().ecc, c().ecc) << "kept in flash.conf";
}

TEST_P(EccLayoutTest, AutoPlacementUsesTheFreeBytes) {
    const std::string free = std::to_string(c().free), page = std::to_string(c().page);
    const std::vector<std::string> out = probe({"open",
                                                "/dev/mtd1",
                                                "rw",
                                                "memwrite",
                                                "0",
                                                page,
                                                "0x5a",
                                                free,
                                                "0",
                                                "auto",
                                                "memread",
                                                "0",
                                                page,
                                                free,
                                                "auto",
                                                "memread",
                                                std::to_string(flash_.size(1) - c().page),
                                                page,
                                                std::to_string(c().free + 1),
                                                "auto"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1], "memwrite 0");
    EXPECT_EQ(out[2], "memread 0 len " + page + " ooblen " + free + " ecc 0 0 0 data 5a*" + page +
                          " oob 00*" + free);
    EXPECT_EQ(out[3].rfind("memread -1 EINVAL", 0), 0u)
        << "more than the last page has: " << out[3];
    const std::vector<uint8_t> cells = page_oob(0);
    for (uint32_t i = 0; i < oob(); ++i) {
        const bool in_free = i >= c().free_offset && i < c().free_offset + c().free;
        if (in_free) {
            EXPECT_EQ(cells[i], 0x00) << "byte " << i;
        } else if (!ecc_bytes()[i]) {
            EXPECT_EQ(cells[i], 0xFF) << "byte " << i;
        }
    }
}

// An ECC-mode program writes the driver's ECC bytes, over whatever the caller
// put there: an OOB image with 0xFF there reads back with the driver's bytes.
// They depend on the data alone; steps left erased keep 0xFF; a raw program
// and an OOB-only one keep the caller's bytes.
TEST_P(EccLayoutTest, EccModeProgramsWriteTheDriversEccBytes) {
    const uint32_t p = c().page, sub = flash_.geometry().page <= 512 ? p / 2 : p / 4;
    const std::string page = std::to_string(p), n = std::to_string(oob());
    auto at = [&](uint32_t pg) { return std::to_string(pg * p); };
    probe({"open", "/dev/mtd1", "rw",
           // page 0: write() of the whole page; page 1: the same by MEMWRITE
           // with an OOB of 0xFF; page 2: the same, OOB all 0x00.
           "pwrite", page, "0x5a", "0", "memwrite", at(1), page, "0x5a", n, "0xff", "place",
           "memwrite", at(2), page, "0x5a", n, "0", "place",
           // page 3: other data; page 4: raw; page 5: OOB only; page 6: the
           // first sub-page only.
           "pwrite", page, "0x33", at(3), "memwrite", at(4), page, "0x5a", n, "0x0f", "raw",
           "writeoob", at(5), n, "0x0f", "pwrite", std::to_string(sub), "0x5a", at(6)});
    const std::vector<uint8_t> p0 = page_oob(0), p1 = page_oob(1), p2 = page_oob(2),
                               p3 = page_oob(3);
    const std::vector<bool> ecc = ecc_bytes();
    bool any = false;
    for (uint32_t i = 0; i < oob(); ++i) {
        SCOPED_TRACE("OOB byte " + std::to_string(i));
        EXPECT_EQ(p1[i], p0[i]) << "the image's 0xFF bytes read back as the driver wrote them";
        if (ecc[i]) {
            EXPECT_EQ(p2[i], p0[i]) << "the caller's bytes give way to the driver's";
            any = any || p0[i] != p3[i];
        } else {
            EXPECT_EQ(p0[i], 0xFF);
            EXPECT_EQ(p2[i], 0x00);
        }
    }
    EXPECT_TRUE(any) << "other data, other ECC bytes";
    EXPECT_EQ(page_oob(4), std::vector<uint8_t>(oob(), 0x0f)) << "raw";
    EXPECT_EQ(page_oob(5), std::vector<uint8_t>(oob(), 0x0f)) << "OOB only";
    // The sub-page's steps have their bytes (the same as page 0's, whose
    // steps hold the same data), the others stay erased.
    const std::vector<uint8_t> p6 = page_oob(6);
    const std::vector<uint32_t> pos = ecc_positions();
    const uint32_t written = sub / c().step * per_step();
    for (uint32_t k = 0; k < pos.size(); ++k) {
        SCOPED_TRACE("ECC byte " + std::to_string(k) + " at " + std::to_string(pos[k]));
        EXPECT_EQ(p6[pos[k]], k < written ? p0[pos[k]] : 0xFF);
    }
    // And in a later process the same data gives the same bytes.
    probe({"open", "/dev/mtd1", "rw", "pwrite", page, "0x5a", at(7)});
    EXPECT_EQ(page_oob(7), p0);
}

// ecc-fail flips one bit more than the strength at the start of every step;
// bitflips up to the strength are corrected; on BCH more are not.
TEST_P(EccLayoutTest, FaultsFollowTheStrength) {
    const uint32_t p = c().page, steps = p / c().step, s = c().strength;
    const std::string page = std::to_string(p);
    flash_.program(1, 0, std::vector<uint8_t>(4 * p, 0x00));
    flash_.fault(1, "ecc-fail", 0);
    flash_.fault(1, "bitflips", 1, s);
    flash_.fault(1, "bitflips", 2, s + 1);
    const std::vector<std::string> out =
        probe({"open", "/dev/mtd1", "ro",    "memread", "0",
               page,   "0",         "raw",   "memread", "0",
               page,   "0",         "place", "memread", std::to_string(p),
               page,   "0",         "place", "memread", std::to_string(2 * p),
               page,   "0",         "place", "memread", std::to_string(2 * p),
               page,   "0",         "raw",   "eccstats"});
    ASSERT_EQ(out.size(), 7u);
    // strength + 1 bits set again at each step's start (the data is 0x00).
    std::vector<uint8_t> dead(p, 0x00);
    for (uint32_t st = 0; st < steps; ++st)
        for (uint32_t k = 0; k <= s; ++k)
            dead[st * c().step + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    std::vector<uint8_t> flipped(p, 0x00);
    for (uint32_t k = 0; k <= s; ++k) flipped[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    const std::string len = " len " + page + " ooblen 0 ecc ";
    EXPECT_EQ(out[1], "memread 0" + len + "0 0 0 data " + runs_of(dead) + " oob -");
    EXPECT_EQ(out[2], "memread -1 EBADMSG" + len + std::to_string(steps) + " 0 0 data " +
                          runs_of(dead) + " oob -");
    EXPECT_EQ(out[3], "memread -1 EUCLEAN" + len + "0 " + std::to_string(s) + " " +
                          std::to_string(s) + " data 00*" + page + " oob -");
    if (c().ecc == Ecc::hamming) {
        // Hamming counts any number of flips in one step as corrected.
        EXPECT_EQ(out[4], "memread -1 EUCLEAN" + len + "0 2 2 data 00*" + page + " oob -");
    } else {
        EXPECT_EQ(out[4], "memread -1 EBADMSG" + len + "1 0 0 data " + runs_of(flipped) + " oob -");
    }
    EXPECT_EQ(out[5], "memread 0" + len + "0 0 0 data " + runs_of(flipped) + " oob -");
    const uint32_t failed = steps + (c().ecc == Ecc::hamming ? 0 : 1);
    const uint32_t corrected = s + (c().ecc == Ecc::hamming ? 2 : 0);
    EXPECT_EQ(out[6], "eccstats 0 corrected " + std::to_string(corrected) + " failed " +
                          std::to_string(failed) + " badblocks 0 bbtblocks 0");
}

TEST_P(EccLayoutTest, SysfsTellsTheStrengthStepAndThreshold) {
    EXPECT_EQ(
        probe({"cat", "/sys/class/mtd/mtd1/ecc_strength", "cat",
               "/sys/class/mtd/mtd1/ecc_step_size", "cat", "/sys/class/mtd/mtd1/bitflip_threshold",
               "cat", "/sys/class/mtd/mtd1/oobavail", "cat", "/sys/class/mtd/mtd1/name"}),
        (std::vector<std::string>{"cat 0 " + std::to_string(c().strength) + "|",
                                  "cat 0 " + std::to_string(c().step) + "|",
                                  "cat 0 " + std::to_string(c().threshold) + "|",
                                  "cat 0 " + std::to_string(c().free) + "|",
                                  "cat 0 NAND simulator partition 1|"}));
    flash_.fault(1, "bitflip-threshold", 2);
    EXPECT_EQ(probe({"cat", "/sys/class/mtd/mtd1/bitflip_threshold"}),
              std::vector<std::string>{"cat 0 2|"});
}

INSTANTIATE_TEST_SUITE_P(Chips, EccLayoutTest, ::testing::ValuesIn(layout_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace flashsim::testing
