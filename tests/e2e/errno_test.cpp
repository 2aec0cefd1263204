// Only the chip's own failure (EIO) retires a block. A request broken off by a
// signal or a busy driver (EINTR, EAGAIN) is made again; anything else the
// kernel answers ends the command as a failure with nothing marked.
#include <cerrno>
#include <cstring>

#include "support.h"

namespace {

enum class Request { erase, program, memwrite };

struct Command {
    const char* name;
    int mtd;
    std::vector<Request> requests;  // the requests it makes
    int eio_status;                 // its status when the chip fails one request
};

// Sets up the flash and the input files of a command; returns its arguments.
std::vector<std::string> prepare(SimFixture& sim, const Command& c) {
    auto& flash = sim.flash();
    const auto g = sim.geo();
    const std::string name = c.name;
    if (name == "erase") return {"erase", "mtd4"};
    if (name == "write plain") {
        write_file(sim.path("img"), random_bytes(3 * g.block, 1));
        return {"write", "mtd4", "img"};
    }
    if (name == "write boot") {
        write_file(sim.path("boot.img"), random_bytes(3 + 0x20000, 2));
        return {"write", "mtd0", "boot.img"};
    }
    if (name == "write env") {
        write_file(sim.path("env.txt"), Bytes{'a', '=', '1', '\n'});
        return {"write", "mtd3", "env.txt"};
    }
    flash.program(4, 0, random_bytes(3 * g.block, 3));
    if (name == "restore one") {
        // Three blocks' records: the partition has room for a block retired.
        if (sim.tool({"read", "mtd4", "0x60000", "k.mem"}).status != 0) ADD_FAILURE() << "read";
    } else if (sim.tool({"dump"}).status != 0) {
        ADD_FAILURE() << "dump";
    }
    // Erased, so that its blocks no longer hold their records and are written.
    if (sim.tool({"erase", "mtd4"}).status != 0) ADD_FAILURE() << "erase";
    if (name == "restore one") return {"restore", "mtd4", "k.mem"};
    return {"restore"};
}

const char* kind_of(Request r) {
    switch (r) {
        case Request::erase:
            return "erase-errno";
        case Request::program:
            return "program-errno";
        case Request::memwrite:
            return "memwrite-errno";
    }
    return "";
}

struct ErrnoCase {
    int err;
    int times;  // how many requests in a row fail so
};

const std::vector<Command> kCommands = {
    {"erase", 4, {Request::erase}, 0},
    {"write plain", 4, {Request::erase, Request::program}, 0},
    // The copy on the failing block is lost for this write.
    {"write boot", 0, {Request::erase, Request::program}, 1},
    {"write env", 3, {Request::erase, Request::program}, 0},
    {"restore one", 4, {Request::erase, Request::memwrite}, 0},
    // A whole partition's records: no room left once a block is retired.
    {"restore", 4, {Request::erase, Request::memwrite}, 1},
};

void PrintTo(const Command& c, std::ostream* os) {
    *os << c.name;
}

class OnlyEioRetires : public ::testing::TestWithParam<Command> {};

TEST_P(OnlyEioRetires, EveryRequestAndErrno) {
    const std::vector<ErrnoCase> errnos = {
        {EIO, 1},   {EINTR, 1}, {EAGAIN, 1}, {EINTR, 4},  {ENOMEM, 1},
        {EROFS, 1}, {EPERM, 1}, {EACCES, 1}, {EINVAL, 1},
    };
    const Command& c = GetParam();
    {
        for (Request r : c.requests) {
            for (const ErrnoCase& e : errnos) {
                SCOPED_TRACE(std::string(c.name) + " " + kind_of(r) + " " + strerrorname_np(e.err) +
                             " x" + std::to_string(e.times));
                SimFixture sim;
                const auto args = prepare(sim, c);
                auto& flash = sim.flash();
                const auto g = sim.geo();
                // The environment's first block is the one written; elsewhere
                // the second block, so the first is done already.
                const uint32_t block = c.mtd == 3 ? 0 : 1;
                const uint32_t index = r == Request::erase ? block : block * (g.block / g.page);
                if (e.err == EIO) {
                    // The chip's failure stays: a block that failed once fails again.
                    flash.fault(c.mtd, r == Request::erase ? "erase-fail" : "program-fail", index);
                } else {
                    for (int i = 0; i < e.times; ++i)
                        flash.fault(c.mtd, kind_of(r), index, static_cast<uint32_t>(e.err));
                }
                const uint64_t marks_before = flash.markbad_calls(c.mtd);
                auto run = sim.tool(args);
                const uint64_t marks = flash.markbad_calls(c.mtd) - marks_before;
                if (e.err == EIO) {
                    EXPECT_EQ(marks, 1u) << run.out;
                    EXPECT_EQ(run.status, c.eio_status) << run.out << run.err;
                } else if ((e.err == EINTR || e.err == EAGAIN) && e.times == 1) {
                    EXPECT_EQ(marks, 0u) << run.out;
                    EXPECT_EQ(run.status, 0) << run.out << run.err;
                } else {
                    EXPECT_EQ(marks, 0u) << run.out;
                    EXPECT_EQ(run.status, 1) << run.out << run.err;
                    EXPECT_NE(run.err.find(std::strerror(e.err)), std::string::npos) << run.err;
                    EXPECT_EQ(run.out.find("marked bad"), std::string::npos) << run.out;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, OnlyEioRetires, ::testing::ValuesIn(kCommands),
                         [](const auto& p) {
                             std::string name = p.param.name;
                             for (char& ch : name) ch = ch == ' ' ? '_' : ch;
                             return name;
                         });

}  // namespace
