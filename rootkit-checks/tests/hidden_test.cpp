// Hidden processes and modules, on fixture trees and on this machine.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <map>
#include <set>

#include "rk_fixture.hpp"

namespace vorlandmere::rootkit {
namespace {

using namespace testing;

// A kernel as the probe sees it: ids that answer signals, with a count of
// probes per id.
struct FakeKernel {
    // Answers both probes: an id in this set takes signals and has a proc entry, whatever the
    // tree's folders say.
    std::set<int32_t> alive;
    std::map<int32_t, int> probes;
    std::function<void(int32_t, int)> on_probe;  // (pid, nth probe)

    // The lambdas hold a pointer to this object, so it must stay in place and outlive every check
    // run with o.
    void install(RootkitOptions& o) {
        o.probe.pid_alive = [this](int32_t pid) {
            const int n = ++probes[pid];
            if (on_probe) on_probe(pid, n);
            return alive.count(pid) > 0;
        };
        o.probe.proc_entry_exists = [this](const std::string&, int32_t pid) { return alive.count(pid) > 0; };
    }
};

// Only pid 1 counts as listed, while six ids are alive. Id 4 is cleared because its Tgid names
// process 1, which is listed; for 5 to 8 no listed process accounts for them and they are
// reported.
TEST(HiddenProcesses, SuspectsAndHowTheyAreCleared) {
    Tree t;
    t.process(1, "init");
    t.write("proc/1/status", "Name:\tinit\nTgid:\t1\n");
    // 4: a thread of process 1; 5: status without Tgid; 6: Tgid not a
    // number; 7: Tgid is itself; 8: no status at all.
    t.write("proc/4/status", "Name:\tworker\r\nTgid:\t1\r\n");
    t.write("proc/5/status", "Name:\tx\n");
    t.write("proc/6/status", "Tgid:\tabc\n");
    t.write("proc/7/status", "Tgid:\t 7 \n");
    // Gives 7 a name to print; 5, 6 and 8 have none and show as "?".
    t.process(7, "kworkerd");
    RootkitOptions o = t.options();
    o.pid_list = std::vector<int32_t>{1};
    o.pid_max = 10;
    FakeKernel k;
    k.alive = {1, 4, 5, 6, 7, 8};
    k.install(o);

    const auto r = check_procesos_ocultos(o);
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r->size(), 1u);
    const Finding& f = r->front();
    EXPECT_EQ(f.check, "procesos_ocultos");
    EXPECT_EQ(f.severity, records::Severity::Critical);
    EXPECT_EQ(f.title, "4 procesos ocultos del listado de /proc");
    EXPECT_EQ(f.detail, "Existen para el kernel pero no aparecen al listar /proc. Es la firma de un rootkit de kernel.");
    EXPECT_EQ(f.evidence, (std::vector<std::string>{"pid 5 (?)", "pid 6 (?)", "pid 7 (kworkerd)", "pid 8 (?)"}));
    EXPECT_EQ(k.probes.count(1), 0u) << "a listed process is never probed";
}

TEST(HiddenProcesses, ProcessesThatComeOrGoBetweenListings) {
    Tree t;
    RootkitOptions o = t.options();
    // pid_list stays unset, so the listing comes from the tree and can change while the check
    // runs.
    o.pid_max = 10;
    FakeKernel k;
    k.alive = {3, 5, 6};
    // 3 ends after the first probe; 5 shows up in the proc listing after it
    // was probed; 6 has no entry under the proc root.
    k.on_probe = [&](int32_t pid, int n) {
        if (pid == 3 && n == 1) k.alive.erase(3);
        // Making the folder during the probe imitates a process that started after the first
        // listing; a later listing clears it.
        if (pid == 5 && n == 1) t.process(5, "late");
    };
    k.install(o);
    // Replaces the probe that install has just set, so it must come after that call.
    o.probe.proc_entry_exists = [](const std::string&, int32_t pid) { return pid != 6; };
    const auto r = check_procesos_ocultos(o);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r->empty());
}

// The evidence goes by number, 7, 30, 1200, where sorting the lines as text would put 1200 first.
TEST(HiddenProcesses, ThreeHiddenInIdOrder) {
    Tree t;
    RootkitOptions o = t.options();
    // An empty list is still a given list: it replaces the reading of the tree, and nothing counts
    // as listed.
    o.pid_list = std::vector<int32_t>{};
    o.pid_max = 2000;
    FakeKernel k;
    k.alive = {30, 7, 1200};
    k.install(o);
    const auto r = check_procesos_ocultos(o);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().title, "3 procesos ocultos del listado de /proc");
    EXPECT_EQ(r->front().evidence, (std::vector<std::string>{"pid 7 (?)", "pid 30 (?)", "pid 1200 (?)"}));
}

// Both values are numbers that read_pid_max passes on unchanged, so the range of ids to probe is
// empty. Id 1 is alive and unlisted and would be reported if any probing took place.
TEST(HiddenProcesses, NoProbingWithoutAPositivePidMax) {
    for (const char* file : {"0\n", "-5"}) {
        Tree t;
        t.write("proc/sys/kernel/pid_max", file);
        RootkitOptions o = t.options();
        // 0 makes the check read the limit from the file written above.
        o.pid_max = 0;
        FakeKernel k;
        k.alive = {1};
        k.install(o);
        const auto r = check_procesos_ocultos(o);
        ASSERT_TRUE(r.is_ok());
        EXPECT_TRUE(r->empty());
        EXPECT_TRUE(k.probes.empty()) << file;
    }
}

TEST(HiddenProcesses, UnlistableProcRootFails) {
    Tree t;
    RootkitOptions o = t.options();
    o.proc_root = t.path("gone");
    EXPECT_EQ(check_procesos_ocultos(o).error(), t.path("gone") + ": No such file or directory (os error 2)");
}

TEST(HiddenProcesses, RealProcessLeftOutOfTheListing) {
    // A real child that the listing pretends not to see is reported; a real
    // thread of this process, never listed, is not.
    Child child = Child::spawn({"/bin/sleep", "30"});
    // Between fork and exec the child still carries the name of this test program, so wait until
    // it reads sleep, the name expected in the evidence.
    ASSERT_TRUE(wait_for([&] { return process_name("/proc", child.pid()) == "sleep"; }));
    std::atomic<bool> stop{false};
    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
        // The kernel's thread id, the number /proc uses; std::thread::id is not that number.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(wait_for([&] { return tid != 0; }));

    RootkitOptions o;
    auto pids = list_pids(o).value();
    std::erase(pids, child.pid());
    o.pid_list = pids;
    const auto r = check_procesos_ocultos(o);
    stop = true;
    // Joined before the ASSERTs below, because leaving the test with a joinable std::thread would
    // end the whole program.
    worker.join();
    ASSERT_TRUE(r.is_ok()) << r.error();
    ASSERT_FALSE(r->empty());
    const auto& ev = r->front().evidence;
    EXPECT_TRUE(has_line(ev, "pid " + std::to_string(child.pid()) + " (sleep)"));
    // The trailing space keeps thread 12 from matching a line about pid 123.
    for (const auto& line : ev) EXPECT_EQ(line.find("pid " + std::to_string(tid.load()) + " "), std::string::npos) << line;
}

struct ModuleCase {
    const char* name;
    std::optional<std::string> proc_modules;
    std::vector<std::pair<std::string, bool>> sys_modules;  // name, has initstate
    bool sys_listable;
    // This and the next list are the expected evidence; an empty one means that no finding of that
    // severity may appear.
    std::vector<std::string> critical;
    std::vector<std::string> high;
};

// Names are compared in both directions: loaded under /sys/module but absent from /proc/modules is
// critical, the reverse is high. Without /proc/modules there is nothing to compare with, and no
// finding results.
TEST(HiddenModules, Cases) {
    const std::vector<ModuleCase> cases = {
        {"no module list", std::nullopt, {{"rootkit", true}}, true, {}, {}},
        {"same in both", "ext4 1000 1 - Live 0x0\n", {{"ext4", true}}, true, {}, {}},
        {"built-in folder without initstate", "", {{"printk", false}}, true, {}, {}},
        {"only under /sys/module", "ext4 1 0 - Live 0x0\n", {{"ext4", true}, {"diamorphine", true}}, true, {"diamorphine"}, {}},
        {"only in /proc/modules", "ext4 1 0 - Live 0x0\r\nghost 2 0 - Live 0x0\n\n", {{"ext4", true}}, true, {}, {"ghost"}},
        {"/sys/module not listable", "a 1 0\nb 1 0\n", {}, false, {}, {"a", "b"}},
        {"both differences", "ghost 1 0\nvb 1 0 - Live 0x0 (OE)\n", {{"vb", true}, {"hid", true}, {"hid2", true}}, true,
         {"hid", "hid2"}, {"ghost"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        if (c.proc_modules) t.write("proc/modules", *c.proc_modules);
        if (!c.sys_listable) {
            // remove works only on an empty folder, so this has to come before the module folders
            // are made.
            std::filesystem::remove(t.path("sys"));
            t.write("sys", "");  // a file where the folder should be
        }
        for (const auto& [name, init] : c.sys_modules) {
            t.mkdir("sys/module/" + name + "/parameters");
            // A folder without initstate is code built into the kernel, which /proc/modules
            // doesn't list, so it must not count as hidden.
            if (init) t.write("sys/module/" + name + "/initstate", "live\n");
        }
        const auto r = check_modulos_ocultos(t.options());
        ASSERT_TRUE(r.is_ok()) << r.error();
        // i walks the findings, critical first when expected, then high; the size check at the end
        // catches any extra one.
        std::size_t i = 0;
        if (!c.critical.empty()) {
            ASSERT_GT(r->size(), i);
            EXPECT_EQ((*r)[i].severity, records::Severity::Critical);
            EXPECT_EQ((*r)[i].evidence, c.critical);
            EXPECT_EQ((*r)[i].title, std::to_string(c.critical.size()) +
                                         (c.critical.size() == 1 ? " módulo cargado que no figura en /proc/modules"
                                                                 : " módulos cargados que no figuran en /proc/modules"));
            ++i;
        }
        if (!c.high.empty()) {
            ASSERT_GT(r->size(), i);
            EXPECT_EQ((*r)[i].severity, records::Severity::High);
            EXPECT_EQ((*r)[i].evidence, c.high);
            ++i;
        }
        EXPECT_EQ(r->size(), i);
    }
}

// A folder in place of the file makes reading fail, which is an error, unlike the missing file in
// the cases above.
TEST(HiddenModules, UnreadableModuleListFails) {
    Tree t;
    t.mkdir("proc/modules");
    EXPECT_EQ(check_modulos_ocultos(t.options()).error(), t.path("proc/modules") + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace vorlandmere::rootkit
