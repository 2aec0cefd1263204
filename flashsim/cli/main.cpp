// flashsim: creates, inspects and runs programs against a simulated flash.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/faults.h"
#include "core/launch.h"
#include "core/partition.h"
#include "core/sys.h"

using namespace flashsim::core;
namespace sys = flashsim::sys;

namespace {

// Hands back 2 so a command can refuse its arguments with "return usage()"; run-time errors leave
// through fail() with 1, so a script can tell a bad command line from a failed operation.
int usage() {
    std::fputs(
        "usage:\n"
        "  flashsim create DIR [--page 512|2048|4096] [--block SIZE]\n"
        "                      [--ecc hamming|bch4|bch8] [--parts SIZE,SIZE,...]\n"
        "  flashsim fault DIR mtdN KIND [INDEX|all] [ARG]\n"
        "      KIND: bad erase-fail program-fail read-fail read-short read-garbage\n"
        "            oob-fail badblock-fail getinfo-fail missing zero-page zero-block\n"
        "            bitflips PAGE COUNT, ecc-fail PAGE, bitflip-threshold N,\n"
        "            memread-unknown memwrite-unknown readonly, cut N,\n"
        "            erase-errno BLOCK ERRNO, program-errno PAGE ERRNO,\n"
        "            memwrite-errno PAGE ERRNO, badblock-errno BLOCK ERRNO,\n"
        "            readback-ebadmsg PAGE, markbad-fail-good BLOCK, oob-readback PAGE,\n"
        "            memread-short PAGE, eccstats-fail\n"
        "  flashsim info DIR\n"
        "  flashsim log DIR on|off|show\n"
        "  flashsim run DIR -- PROGRAM [ARGS...]\n",
        stderr);
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "flashsim: %s\n", message.c_str());
    return 1;
}

// Prints the reason itself, so callers just return 1. The -EINVAL of read_config covers both a
// line it can't parse and a geometry that config_problem refuses; other errors are named by
// strerror.
bool load(const std::string& dir, Config* c) {
    int rc = read_config(dir, c);
    if (rc == 0) return true;
    fail(conf_path(dir) + ": " +
         (rc == -EINVAL ? "not a valid flash description" : std::strerror(-rc)));
    return false;
}

// Options come as name and value pairs after DIR. The ECC kind and block size wait in locals until
// the loop is over, because a --page preset replaces the whole Config; applied at once, they would
// be lost whenever --page came after them.
int cmd_create(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    Config c;
    preset_for_page(2048, &c);
    c.sizes = default_sizes();
    EccKind ecc = EccKind::hamming;
    uint32_t block = 0;  // the page size's own unless given
    for (size_t i = 1; i < args.size(); i += 2) {
        // The loop steps by two, so an option at the end without its value has to be caught before
        // args[i + 1] is read.
        if (i + 1 >= args.size()) return usage();
        const std::string& value = args[i + 1];
        if (args[i] == "--page") {
            uint32_t page = 0;
            // preset_for_page assigns a complete Config with an empty partition list. Keeping the
            // sizes aside lets "--parts 1M --page 4096" mean the same as the reverse order.
            std::vector<uint32_t> sizes = c.sizes;
            if (!parse_size(value, &page) || !preset_for_page(page, &c))
                return fail("page size must be 512, 2048 or 4096");
            c.sizes = sizes;
        } else if (args[i] == "--block") {
            if (!parse_size(value, &block)) return fail("bad block size \"" + value + "\"");
        } else if (args[i] == "--ecc") {
            if (!parse_ecc(value, &ecc)) return fail("ECC must be hamming, bch4 or bch8");
        } else if (args[i] == "--parts") {
            // The given list replaces the default partitions instead of adding to them.
            c.sizes.clear();
            size_t begin = 0;
            // The test is <= so that an empty last piece is still parsed and refused: for "1M,"
            // the second round starts at 3, the string's length, and parse_size turns down "".
            // After a proper last piece, begin is the length plus one and the loop ends.
            while (begin <= value.size()) {
                size_t end = value.find(',', begin);
                if (end == std::string::npos) end = value.size();
                uint32_t size = 0;
                if (!parse_size(value.substr(begin, end - begin), &size))
                    return fail("bad partition size in \"" + value + "\"");
                c.sizes.push_back(size);
                begin = end + 1;
            }
        } else {
            return usage();
        }
    }
    c.ecc = ecc;
    // Just the block size changes here; OOB and sub-page sizes stay those of the page preset.
    if (block != 0) c.block = block;
    // create_flash makes the same check but reports a bare -EINVAL, so asking first is what gives
    // the user the actual reason.
    if (const char* why = config_problem(c)) return fail(why);
    if (int rc = create_flash(args[0], c); rc < 0) return fail(args[0] + ": " + std::strerror(-rc));
    return 0;
}

// Checks the shape of the words: which are present and whether they parse. Whether the index lies
// inside the partition, and whether the kind takes "all", is left to add_fault, which knows the
// geometry.
int cmd_fault(const std::vector<std::string>& args) {
    if (args.size() < 3 || args.size() > 5) return usage();
    Config c;
    if (!load(args[0], &c)) return 1;
    Fault f;
    const std::string& mtd = args[1];
    if (mtd.size() < 4 || mtd.compare(0, 3, "mtd") != 0 ||
        mtd.find_first_not_of("0123456789", 3) != std::string::npos)
        return fail("\"" + mtd + "\" is not a device name like mtd3");
    f.mtd = std::stoi(mtd.substr(3));
    if (!parse_fault_kind(args[2], &f.kind)) return fail("unknown fault \"" + args[2] + "\"");
    // The unit decides how the fourth word is read: device kinds refuse one, value kinds need a
    // number, and page or block kinds may leave it out and keep the index Fault starts with.
    const FaultUnit unit = fault_unit(f.kind);
    if (args.size() >= 4) {
        if (unit == FaultUnit::device) return fail(args[2] + " takes no index");
        if (args[3] == "all" && unit != FaultUnit::value) {
            f.index = every_block;
        } else if (!parse_size(args[3], &f.index)) {
            return fail("bad index \"" + args[3] + "\"");
        }
    } else if (unit == FaultUnit::value) {
        return fail(args[2] + " takes a number");
    }
    const bool errno_arg = fault_arg_is_errno(f.kind);
    // True when a second word is missing or surplus. "bitflips 7" has four words but needs a
    // count, so the two sides differ and the message asks for one after the page; "read-fail 7 2"
    // differs the other way round.
    if (fault_has_arg(f.kind) != (args.size() == 5)) {
        if (!fault_has_arg(f.kind)) return fail(args[2] + " takes no second word");
        return fail(args[2] + (errno_arg ? " takes an errno name" : " takes a count") +
                    " after its " + (unit == FaultUnit::page ? "page" : "block"));
    }
    if (args.size() == 5 && errno_arg && !parse_errno_name(args[4], &f.arg))
        return fail("\"" + args[4] + "\" is not an errno name like EINTR");
    if (args.size() == 5 && !errno_arg && !parse_size(args[4], &f.arg))
        return fail("bad count \"" + args[4] + "\"");
    std::string why;
    // add_fault leaves the reason empty when appending to the list is what failed, and then the
    // errno text has to serve.
    if (int rc = add_fault(args[0], c, f, &why); rc < 0)
        return fail(why.empty() ? std::strerror(-rc) : why);
    return 0;
}

// Gathers its figures from the state files and changes none of them. A partition's contents are
// judged by its per-page and per-block counter files, not by the data itself.
int cmd_info(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage();
    Config c;
    if (!load(args[0], &c)) return 1;
    const EccLayout layout = layout_of(c);
    std::printf("geometry: page %u, block %u, oob %u, subpage %u\n", c.page, c.block, c.oob,
                c.subpage);
    std::printf("ecc: %s, %u-byte steps, %u bits each, %zu ECC bytes from OOB byte %u, %u free\n",
                ecc_name(c.ecc), layout.step, layout.strength, layout.eccpos.size(),
                layout.eccpos.empty() ? 0 : layout.eccpos[0], layout.free_bytes());
    std::vector<Fault> faults;
    read_faults(args[0], &faults);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        const int mtd = static_cast<int>(i);
        // Both divisions are exact, since load() accepts only partitions of whole blocks and
        // blocks of whole pages: 1 MiB with 2048-byte pages and 128 KiB blocks gives 512 pages and
        // 8 blocks.
        const uint32_t pages = c.sizes[i] / c.page, blocks = c.sizes[i] / c.block;
        std::string prog, erase;
        sys::read_file(part_path(args[0], mtd, ".prog"), &prog);
        sys::read_file(part_path(args[0], mtd, ".erase"), &erase);
        unsigned programmed = 0, twice = 0, erased = 0;
        // Each byte counts one page's programs since its block's last erase, so a page programmed
        // twice adds to both totals. Reading as unsigned char matters: a count above 127 could be
        // negative as a plain char.
        for (unsigned char n : prog) {
            programmed += n > 0;
            twice += n > 1;
        }
        // The per-block counts saturate, so the sum is a lower bound once a block has reached 255.
        for (unsigned char n : erase) erased += n;
        std::printf(
            "/dev/mtd%d: %u bytes, %u blocks, %u pages; %u pages programmed, %u more than "
            "once since erase; %u erases\n",
            mtd, c.sizes[i], blocks, pages, programmed, twice, erased);
    }
    std::printf("faults:%s\n", faults.empty() ? " none" : "");
    for (const Fault& f : faults) std::printf("  %s\n", format_fault(f).c_str());
    std::vector<Marked> marked;
    read_marked(args[0], &marked);
    std::printf("marked bad:%s\n", marked.empty() ? " none" : "");
    for (const Marked& m : marked) std::printf("  mtd%d block %u\n", m.mtd, m.block);
    // What programs did, per partition that saw anything.
    std::printf("activity:\n");
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        const int mtd = static_cast<int>(i);
        OpCounts ops;
        EccCounters ecc;
        read_op_counts(args[0], mtd, &ops);
        read_ecc(args[0], mtd, &ecc);
        std::string torn;
        sys::read_file(part_path(args[0], mtd, ".torn"), &torn);
        unsigned torn_pages = 0;
        for (unsigned char t : torn) torn_pages += t != 0;
        // A partition is skipped when all five figures are zero; one torn page or one corrected
        // bit is enough to list it.
        if (ops.operations == 0 && ops.markbad == 0 && ecc.corrected == 0 && ecc.failed == 0 &&
            torn_pages == 0)
            continue;
        std::printf(
            "  /dev/mtd%d: %llu erases and page programs; %llu MEMSETBADBLOCK calls; "
            "ECC corrected %u, failed %u; %u torn pages\n",
            mtd, static_cast<unsigned long long>(ops.operations),
            static_cast<unsigned long long>(ops.markbad), ecc.corrected, ecc.failed, torn_pages);
    }
    return 0;
}

// The switch is the mere existence of an empty file: "on" creates it and "off" removes it. The
// log's text is a separate file, so switching off keeps what was recorded for "show".
int cmd_log(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage();
    Config c;
    if (!load(args[0], &c)) return 1;
    const std::string& dir = args[0];
    if (args[1] == "on")
        return sys::write_file(log_switch_path(dir), "") < 0 ? fail("cannot switch the log on") : 0;
    if (args[1] == "off")
        return sys::unlink(log_switch_path(dir)) < 0 ? fail("cannot switch the log off") : 0;
    if (args[1] != "show") return usage();
    std::string text;
    // A log that does not exist yet counts as empty, so "show" prints nothing and succeeds.
    if (int rc = sys::read_file(log_path(dir), &text); rc < 0 && rc != -ENOENT)
        return fail(log_path(dir) + ": " + std::strerror(-rc));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

// The preloaded library lives next to this program in a build tree, and in
// ../lib of an installed prefix.
std::string library_path() {
    char self[4096];
    // readlink does not terminate what it writes, so one byte of the buffer is held back for the
    // terminator added below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    // The kernel gives an absolute path here, so there is a last slash to cut at:
    // "/opt/bin/flashsim" becomes "/opt/bin".
    dir.erase(dir.rfind('/'));
    for (const std::string& candidate : {dir + "/libflashsim.so", dir + "/../lib/libflashsim.so"})
        if (sys::exists(candidate)) return candidate;
    return "";
}

// Replaces this process with the program, so on success the caller sees the program's own exit
// status. Every check has to come before execve, as nothing after it runs unless it failed.
int cmd_run(const std::vector<std::string>& args) {
    if (args.size() < 3 || args[1] != "--") return usage();
    Config c;
    // The configuration itself is not used further; loading it stops a wrong directory here,
    // before the program starts.
    if (!load(args[0], &c)) return 1;
    std::string library = library_path();
    if (library.empty()) return fail("libflashsim.so not found beside flashsim or in ../lib");
    std::string program = find_program(args[2]);
    if (program.empty()) return fail(args[2] + ": command not found");
    std::vector<std::string> env = simulator_environment(absolute(args[0]), library, program);
    // These arrays hold pointers into the strings of env and words. Both loops go by reference, as
    // a copy's pointer would dangle, and neither vector may change before execve. The null entry
    // at the end of each array is how execve finds its length.
    std::vector<char*> envp, argv;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program's argv[0] is the word as typed, while execve gets the path that find_program
    // returned.
    std::vector<std::string> words(args.begin() + 2, args.end());
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    return fail(program + ": " + std::strerror(errno));
}

}  // namespace

// The words after the command go on as args, so args[0] is DIR in each command. The argc test has
// to come first, since without a command argv + 2 would lie past argv + argc.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "create") return cmd_create(args);
    if (command == "fault") return cmd_fault(args);
    if (command == "info") return cmd_info(args);
    if (command == "log") return cmd_log(args);
    if (command == "run") return cmd_run(args);
    return usage();
}
