/*
 * Works out how to start a program with a library preloaded into it, and starts it.
 * simulator_environment resolves the program with find_program, reads the library names stored in
 * its ELF file through needed_libraries, and merges the result into a copy of the current
 * environment. spawn is a separate step that takes the finished argument and environment arrays.
 * The ELF answers are remembered in a list shared by all threads, behind a mutex.
 */
#include "core/launch.h"

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/sys.h"

extern char** environ;

namespace flashsim::core {

// Joins text only: "../x" from /a/b gives "/a/b/../x". If the working directory cannot be read,
// the path comes back still relative.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path_env = std::getenv("PATH");
    std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    size_t begin = 0;
    // The test is <= so that a trailing colon counts as an empty entry, meaning the current
    // directory: "/bin:" gives "/bin" and, at begin 5, "", which is searched as ".".
    while (begin <= path.size()) {
        size_t end = path.find(':', begin);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(begin, end - begin);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return "";
}

namespace {
// One body serves both ELF classes, since only the struct layouts differ. Structs are copied out
// with memcpy because nothing aligns them within the image.
template <typename Ehdr, typename Phdr, typename Dyn>
std::vector<std::string> needed_in(const std::string& image) {
    std::vector<std::string> names;
    if (image.size() < sizeof(Ehdr)) return names;
    Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    auto phdr_at = [&](size_t i, Phdr* out) {
        uint64_t off = eh.e_phoff + uint64_t{i} * eh.e_phentsize;
        // The table is stepped by the entry size the file states, so that size must hold a whole
        // Phdr and the entry must end inside the image.
        if (eh.e_phentsize < sizeof(Phdr) || off + sizeof(Phdr) > image.size()) return false;
        std::memcpy(out, image.data() + off, sizeof(Phdr));
        return true;
    };
    // Dynamic entries give virtual addresses; the load segments map them back
    // to file offsets.
    auto file_offset = [&](uint64_t vaddr, uint64_t* out) {
        Phdr ph;
        for (size_t i = 0; i < eh.e_phnum && phdr_at(i, &ph); ++i) {
            // p_filesz is the limit because memory beyond it is zero-filled and has no bytes in
            // the file. With p_vaddr 0x2000 and p_offset 0x1000, address 0x3000 maps to offset
            // 0x2000.
            if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr < ph.p_vaddr + ph.p_filesz) {
                *out = vaddr - ph.p_vaddr + ph.p_offset;
                return true;
            }
        }
        return false;
    };
    Phdr dyn_ph;
    bool found = false;
    // The assignment inside the condition is intended: it records the match, and the break leaves
    // dyn_ph holding that header.
    for (size_t i = 0; i < eh.e_phnum && phdr_at(i, &dyn_ph); ++i)
        if (dyn_ph.p_type == PT_DYNAMIC && (found = true)) break;
    if (!found) return names;
    std::vector<uint64_t> needed;
    uint64_t strtab = 0;
    for (uint64_t off = dyn_ph.p_offset; off + sizeof(Dyn) <= image.size() &&
                                         off + sizeof(Dyn) <= dyn_ph.p_offset + dyn_ph.p_filesz;
         off += sizeof(Dyn)) {
        Dyn d;
        std::memcpy(&d, image.data() + off, sizeof d);
        if (d.d_tag == DT_NULL) break;
        // DT_NEEDED holds an offset into the string table, whose address may come in a later
        // entry, so the offsets are collected first and turned into names after the loop.
        if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    }
    uint64_t strtab_off = 0;
    if (!file_offset(strtab, &strtab_off)) return names;
    for (uint64_t n : needed) {
        uint64_t at = strtab_off + n;
        if (at >= image.size()) continue;
        // strnlen stops at the end of the image if the last name has no terminator.
        names.emplace_back(image.c_str() + at, strnlen(image.c_str() + at, image.size() - at));
    }
    return names;
}

std::vector<std::string> read_needed_libraries(const std::string& path) {
    std::string image;
    if (sys::read_file(path, &image) < 0 || image.size() < EI_NIDENT ||
        std::memcmp(image.data(), ELFMAG, SELFMAG) != 0)
        return {};
    if (image[EI_CLASS] == ELFCLASS64) return needed_in<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image);
    if (image[EI_CLASS] == ELFCLASS32) return needed_in<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(image);
    return {};
}
}  // namespace

std::vector<std::string> needed_libraries(const std::string& path) {
    // A test starts the same program hundreds of times: the answer is kept
    // for the file as it stands (same inode, size and modification time).
    struct Known {
        std::string path;
        struct stat st;
        std::vector<std::string> names;
    };
    static std::vector<Known> known;
    static std::mutex guard;  // tests run programs from several threads
    struct stat st;
    // The stat comes before the read: if the file is replaced in between, the names are stored
    // under the old stat and the next call reads the file again.
    const bool stated = ::stat(path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> hold(guard);
    if (stated)
        for (const Known& k : known)
            if (k.path == path && k.st.st_ino == st.st_ino && k.st.st_dev == st.st_dev &&
                k.st.st_size == st.st_size && k.st.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                k.st.st_mtim.tv_nsec == st.st_mtim.tv_nsec)
                return k.names;
    // The lock is still held here, so a second thread asking for the same file waits and then
    // finds the stored answer. A file that cannot be stat'ed is not remembered.
    std::vector<std::string> names = read_needed_libraries(path);
    if (stated) known.push_back({path, st, names});
    return names;
}

std::vector<std::string> simulator_environment(const std::string& dir, const std::string& library,
                                               const std::string& program) {
    // With an inherited LD_PRELOAD of /x.so and a program needing libasan.so.8, the list becomes
    // "libasan.so.8:LIBRARY:/x.so". A program that is not found yields no names, so no runtime is
    // added.
    std::string preload = library, asan_options = "verify_asan_link_order=0";
    for (const std::string& lib : needed_libraries(find_program(program)))
        if (lib.rfind("libasan.so", 0) == 0) preload = lib + ":" + preload;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        // Inherited values of the three variables are left out here and pushed once after the
        // loop, so no name appears twice.
        if (entry.rfind("FLASHSIM_DIR=", 0) == 0) continue;
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            if (entry.size() > 11) preload += ":" + entry.substr(11);
            continue;
        }
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            // The inherited options go first because the runtime lets a later setting override an
            // earlier one.
            if (entry.size() > 13) asan_options = entry.substr(13) + ":" + asan_options;
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("FLASHSIM_DIR=" + dir);
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASAN_OPTIONS=" + asan_options);
    return env;
}

// The posix_spawn family returns its error number instead of setting errno, so each failure is
// copied into errno for the caller.
int spawn(const std::string& program, char* const argv[], char* const envp[], int out_fd,
          int err_fd, const std::string& cwd) {
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
        errno = rc;
        return -1;
    }
    ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing else leaks in, so the program numbers its descriptors from 3.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The directory changes before the exec, so a relative `program` is looked up from `cwd`, not
    // from the caller's directory.
    if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

}  // namespace flashsim::core
