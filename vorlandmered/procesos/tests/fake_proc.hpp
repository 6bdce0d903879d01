// A /proc tree of the test's own: per process an exe link, a cmdline file
// and a stat file naming its parent, which a live system cannot be made to
// show (deep ancestries, replaced executables, names with ")" in them).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::procesos::testing {

class FakeProc {
public:
    struct Process {
        uint32_t pid;
        uint32_t ppid;
        std::optional<std::string> exe;  // the link's target; no link when absent
        std::string cmdline;             // bytes, NUL-separated
        std::string comm = "x";
    };

    void add(const Process& p) {
        const std::string dir = root() + "/" + std::to_string(p.pid);
        std::filesystem::create_directories(dir);
        if (p.exe) {
            std::filesystem::remove(dir + "/exe");
            std::filesystem::create_symlink(*p.exe, dir + "/exe");
        }
        vorlandmere::testing::write_file(dir + "/cmdline", p.cmdline);
        vorlandmere::testing::write_file(
            dir + "/stat", std::to_string(p.pid) + " (" + p.comm + ") S " + std::to_string(p.ppid) + " 1 1 0 -1 4194560 0 0\n");
    }
    // A chain of `count` plain processes, pid first down to pid-count+1, the
    // last one's parent `top_parent`.
    void chain(uint32_t first, uint32_t count, uint32_t top_parent) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t pid = first - i;
            add({pid, i + 1 == count ? top_parent : pid - 1, "/usr/bin/bash", std::string("bash\0", 5)});
        }
    }
    void write(uint32_t pid, const std::string& name, const std::string& contents) {
        vorlandmere::testing::write_file(root() + "/" + std::to_string(pid) + "/" + name, contents);
    }
    std::string root() const { return dir_.path(); }

private:
    vorlandmere::testing::TempDir dir_;
};

inline std::string nul_joined(std::initializer_list<std::string_view> args) {
    std::string out;
    for (auto a : args) {
        out.append(a);
        out.push_back('\0');
    }
    return out;
}

}  // namespace vorlandmere::procesos::testing
