// Starting the window program: a fake `vorlandmere-anv` first on PATH writes
// its arguments and process group down; the cases check the command line,
// the inherited group, a missing program and that no child is left a zombie,
// also when the waiting thread cannot be started.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/bandeja/abrir_gui.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::bandeja {
namespace {

namespace vt = vorlandmere::testing;
using namespace std::chrono_literals;

// PATH set to the fake's folder (then the system's) for one test.
class FakeWindow {
public:
    explicit FakeWindow(bool install = true) {
        const char* old = std::getenv("PATH");
        old_path_ = old ? old : "";
        if (install) {
            const std::string script = dir_.path() + "/vorlandmere-anv";
            std::ofstream(script) << "#!/bin/sh\n"
                                  << "[ -e '" << dir_.path() << "/slow' ] && sleep 0.5\n"
                                  << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << dir_.path() << "/args'\n"
                                  << "cut -d' ' -f5 /proc/$$/stat >> '" << dir_.path() << "/runs'\n";
            ::chmod(script.c_str(), 0755);
        }
        // Without the fake, PATH holds only its empty folder.
        ::setenv("PATH", (install ? dir_.path() + ":/usr/bin:/bin" : dir_.path()).c_str(), 1);
    }
    ~FakeWindow() { ::setenv("PATH", old_path_.c_str(), 1); }

    std::string file(const char* name) const {
        auto r = read_file(dir_.path() + "/" + name);
        return r ? *r : std::string();
    }
    // Waits until the fake has run `n` times; the lines of its `runs` file.
    std::vector<std::string> wait_runs(std::size_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (true) {
            std::vector<std::string> lines;
            std::string text = file("runs");
            for (std::size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
                lines.push_back(text.substr(p, nl - p));
            if (lines.size() >= n || std::chrono::steady_clock::now() > deadline) return lines;
            std::this_thread::sleep_for(10ms);
        }
    }
    void make_slow() const { std::ofstream(dir_.path() + "/slow") << ""; }

private:
    vt::TempDir dir_;
    std::string old_path_;
};

struct ChildInfo {
    pid_t pid;
    char state;
};

// This process's children as /proc sees them.
std::vector<ChildInfo> children() {
    std::vector<ChildInfo> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        auto stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        if (!stat) continue;
        const std::size_t close = stat->rfind(')');
        if (close == std::string::npos || close + 4 > stat->size()) continue;
        const char state = (*stat)[close + 2];
        const pid_t ppid = std::atoi(stat->c_str() + close + 4);
        if (ppid == ::getpid()) out.push_back({pid, state});
    }
    ::closedir(d);
    return out;
}

std::size_t zombies() {
    std::size_t n = 0;
    for (const auto& c : children()) n += c.state == 'Z';
    return n;
}

std::size_t threads() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// Waits until every child has ended and been reaped.
bool no_children_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!children().empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(AbrirGui, PageGivesTwoArgumentsAndNoPageNone) {
    FakeWindow fake;
    abrir_gui("firewall");
    auto runs = fake.wait_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(fake.file("args"), "--pagina\nfirewall\n");
    // The child stays in the tray's process group.
    EXPECT_EQ(runs[0], std::to_string(::getpgrp()));

    abrir_gui();
    runs = fake.wait_runs(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(fake.file("args"), "--pagina\nfirewall\n") << "no arguments for a launch without a page";
    EXPECT_TRUE(no_children_within(5s));
}

TEST(AbrirGui, MissingProgramLeavesNothingBehind) {
    FakeWindow fake(false);
    ASSERT_TRUE(no_children_within(5s));
    std::this_thread::sleep_for(100ms);  // earlier waiting threads finish ending
    const std::size_t before = threads();
    abrir_gui("eventos");
    abrir_gui();
    EXPECT_LE(threads(), before);
    EXPECT_TRUE(children().empty());
    EXPECT_EQ(detalle::hijos_pendientes(), 0u);
}

TEST(AbrirGui, QuickExitsLeaveNoZombie) {
    FakeWindow fake;
    for (int i = 0; i < 20; ++i) abrir_gui();
    ASSERT_EQ(fake.wait_runs(20).size(), 20u);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(zombies(), 0u);
    EXPECT_TRUE(no_children_within(5s));
}

TEST(AbrirGui, ChildWithoutAWaitingThreadIsReapedByTheNextLaunch) {
    FakeWindow fake;
    fake.make_slow();
    detalle::abrir_gui("seguridad", [](pid_t) { return false; });
    EXPECT_EQ(detalle::hijos_pendientes(), 1u) << "the child is still running and kept for the sweep";
    ASSERT_EQ(fake.wait_runs(1).size(), 1u);
    // Ended, unreaped: a zombie until the next launch sweeps it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (zombies() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(zombies(), 1u);
    abrir_gui("eventos");
    EXPECT_EQ(detalle::hijos_pendientes(), 0u);
    EXPECT_TRUE(no_children_within(5s));
    EXPECT_EQ(zombies(), 0u);
}

}  // namespace
}  // namespace vorlandmere::bandeja
