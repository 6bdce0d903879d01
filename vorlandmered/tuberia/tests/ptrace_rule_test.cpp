// The ptrace rule's decision on fixture trees, its request names, its
// description and its key per tracer.
#include <gtest/gtest.h>

#include "proc_fixture.hpp"
#include "sensors_fixture.hpp"
#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/tuberia/ptrace_rule.hpp"

namespace vorlandmere::tuberia {
namespace {

using namespace std::chrono_literals;
using sensors::Policy;
using sensors::PolicySetup;

constexpr const char* kHostNs = "pid:[4026531836]";
constexpr const char* kContainerNs = "pid:[4026532200]";

struct PtraceRuleTest : ::testing::Test {
    sensors::testenv::LocalState local{[](config::Sensors& s) {
        s.enforce = true;
        s.debugger_allowlist = {"gdb", "GDB"};
    }};
    testenv::FakeProc proc;
    ManualClock clock;
    std::vector<uint32_t> kills;
    std::optional<Policy> policy;

    // Tracer 200 (comm app) whose parent is 150, both running /usr/bin/app;
    // its child 201; 202 a thread of 201.
    void SetUp() override {
        proc.ns("self", kHostNs);
        for (uint32_t pid : {150u, 200u, 201u}) {
            proc.ns(std::to_string(pid), kHostNs);
            proc.status(pid, pid);
        }
        proc.status(202, 201);
        proc.exe(150, "/usr/bin/app");
        proc.exe(200, "/usr/bin/app");
    }
    Policy& p() {
        if (!policy) {
            PolicySetup s;
            s.proc_root = proc.root;
            s.installed_dirs = {proc.tmp / "bin"};
            s.clock = clock.clock();
            s.own_pid = 4000;
            s.kill = [this](const ebpf::SensorEvent& e) {
                kills.push_back(e.pid);
                return 0;
            };
            s.rules.ptrace = ptrace_rule;
            policy.emplace(local.state, std::move(s));
        }
        return *policy;
    }
    void scope(const std::optional<std::string>& text) {
        const std::string path = proc.root + "/sys/kernel/yama/ptrace_scope";
        if (text)
            proc.file(path, *text);
        else
            std::filesystem::remove(path);
    }
    static ebpf::SensorEvent seize(int32_t target, std::string comm = "app", uint32_t pid = 200, uint32_t ppid = 150) {
        ebpf::SensorEvent e;
        e.kind = ebpf::SensorEventKind::Ptrace;
        e.pid = pid;
        e.ppid = ppid;
        e.comm = std::move(comm);
        e.arg = 0x4206;
        e.target_pid = target;
        return e;
    }
    // Handles the event with the duplicate window long past; true when it
    // was reported.
    bool reported(ebpf::SensorEvent e) {
        clock.advance(10s);
        const auto before = local.events().size();
        p().handle(std::move(e));
        return local.events().size() > before;
    }
};

TEST_F(PtraceRuleTest, DecisionTable) {
    struct Case {
        const char* what;
        std::optional<std::string> scope;  // nothing: no Yama
        std::string parent_exe;
        int32_t target;
        std::string comm;  // of tracer 200, whose parent is 150
        bool report;
    };
    const std::vector<Case> cases = {
        {"target 0", std::nullopt, "/usr/bin/app", 0, "app", false},
        {"negative target", std::nullopt, "/usr/bin/app", -3, "app", false},
        {"a listed command name counts for nothing", std::nullopt, "/usr/bin/other", 201, "gdb", true},
        {"traces itself", std::nullopt, "/usr/bin/other", 200, "app", false},
        {"traces its own child", std::nullopt, "/usr/bin/app", 201, "app", true},
        {"a thread of its child", std::nullopt, "/usr/bin/app", 202, "app", true},
        {"unresolvable target", "1\n", "/usr/bin/app", 999, "app", true},
        {"parent, scope 1", "1\n", "/usr/bin/other", 150, "app", false},
        {"parent, scope +2 padded", " +2 \n", "/usr/bin/other", 150, "app", false},
        {"parent, scope 0, same exe", "0\n", "/usr/bin/app", 150, "app", false},
        {"parent, same exe, doubled slash", "0", "/usr//bin/app", 150, "app", false},
        {"parent, scope 0, other exe", "0\n", "/usr/bin/other", 150, "app", true},
        {"parent, no Yama, same exe", std::nullopt, "/usr/bin/app", 150, "app", false},
        {"parent, no Yama, other exe", std::nullopt, "/usr/bin/other", 150, "app", true},
        {"parent, scope not a number", "one\n", "/usr/bin/other", 150, "app", true},
        {"parent, scope beyond 8 bits", "256\n", "/usr/bin/app", 150, "app", false},
        {"parent, scope beyond 8 bits, other exe", "256\n", "/usr/bin/other", 150, "app", true},
        {"parent, its exe unreadable", "0\n", "", 150, "app", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scope(c.scope);
        if (c.parent_exe.empty())
            std::filesystem::remove(proc.dir("150") + "/exe");
        else
            proc.exe(150, c.parent_exe);
        EXPECT_EQ(reported(seize(c.target, c.comm)), c.report);
    }
    EXPECT_TRUE(kills.empty());  // never a kill, enforce notwithstanding
}

TEST_F(PtraceRuleTest, ReportNamesRequestTracerAndTarget) {
    p().handle(seize(201));
    auto evs = local.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["source"], "sensor");
    EXPECT_EQ(evs[0]["pid"], 200);
    EXPECT_EQ(evs[0]["exe"], "/usr/bin/app");
    EXPECT_EQ(evs[0]["path"], i18n::t("svc.sens.ptrace", {{"request", "SEIZE"}, {"pid", "200"}, {"target", "201"},
                                                          {"comm", "app"}}));
    EXPECT_EQ(i18n::tr_args(i18n::Lang::Es, "svc.sens.ptrace",
                            {{"request", "SEIZE"}, {"pid", "200"}, {"target", "201"}, {"comm", "app"}}),
              "ptrace SEIZE de app (pid 200) hacia el pid 201");
    ASSERT_EQ(evs[0]["detections"].size(), 1u);
    EXPECT_EQ(evs[0]["detections"][0]["name"], "Comportamiento.InyeccionDeCodigo");
    EXPECT_EQ(evs[0]["detections"][0]["severity"], "high");
    EXPECT_EQ(evs[0]["detections"][0]["category"], "behavior");
    EXPECT_EQ(evs[0]["action"], "alerted");

    // A thread id resolves to its process, and the text says both.
    auto thread = seize(202, "inject", 210, 150);
    thread.arg = 16;
    p().handle(std::move(thread));
    evs = local.events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1]["exe"], "inject");  // no /proc entry for 210
    EXPECT_EQ(evs[1]["path"],
              i18n::t("svc.sens.ptrace",
                      {{"request", "ATTACH"},
                       {"pid", "210"},
                       {"target", i18n::t("svc.sens.ns_victim", {{"real", "201"}, {"inner", "202"}})},
                       {"comm", "inject"}}));
}

// A tracer in a container whose target 7 is 45210 here, seen while the
// tracer is there, and after it has exited with its parent in this
// namespace, where 7 is another process: the namespace the kernel named at
// the call decides, not the parent's.
TEST_F(PtraceRuleTest, TracerInAContainerNamesTheHostPid) {
    proc.ns("45210", kContainerNs);
    proc.thread(45210, 45210, "45210\t7");
    proc.status(7, 7);
    proc.ns("49999", kHostNs);
    proc.ns("50000", kContainerNs);
    proc.thread(50000, 50000, "50000\t1");
    const struct {
        uint32_t tracer;
        uint32_t pidns;  // from the kernel; 0: not told
    } cases[] = {{50000, 0}, {50001, 4026532200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tracer);
        auto e = seize(7, "injector", c.tracer, 49999);
        e.pidns = c.pidns;
        const auto before = local.events().size();
        p().handle(std::move(e));
        const auto evs = local.events();
        ASSERT_EQ(evs.size(), before + 1);
        EXPECT_EQ(evs.back()["path"],
                  i18n::t("svc.sens.ptrace",
                          {{"request", "SEIZE"},
                           {"pid", std::to_string(c.tracer)},
                           {"target", i18n::t("svc.sens.ns_victim", {{"real", "45210"}, {"inner", "7"}})},
                           {"comm", "injector"}}));
    }
    EXPECT_EQ(i18n::tr_args(i18n::Lang::Es, "svc.sens.ns_victim", {{"real", "45210"}, {"inner", "7"}}),
              "45210 (7 dentro de su espacio de procesos)");
}

// A victim that is gone by the time the policy looks cannot be named by
// its host pid; its pid in the tracer's namespace is shown with that
// namespace, never as if it were a pid of this one.
TEST_F(PtraceRuleTest, AGoneVictimInAnotherNamespaceIsShownWithIt) {
    proc.ns("50000", kContainerNs);
    proc.ns("49999", kHostNs);
    auto e = seize(8, "injector", 50000, 49999);
    e.pidns = 4026532200;
    p().handle(std::move(e));
    const auto evs = local.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs.back()["path"],
              i18n::t("svc.sens.ptrace", {{"request", "SEIZE"},
                                          {"pid", "50000"},
                                          {"target", i18n::t("svc.sens.ns_inner", {{"inner", "8"}, {"ns", kContainerNs}})},
                                          {"comm", "injector"}}));
    EXPECT_EQ(i18n::tr_args(i18n::Lang::Es, "svc.sens.ns_inner", {{"inner", "8"}, {"ns", kContainerNs}}),
              "8 en el espacio de procesos pid:[4026532200]");
}

// The list names programs: a tracer is let through by the installed
// program it runs, never by the command name it gives itself.
TEST_F(PtraceRuleTest, DebuggerListMatchesTheInstalledProgram) {
    const std::string bin = proc.tmp / "bin";
    const std::string elsewhere = proc.tmp / "elsewhere";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(elsewhere);
    for (const std::string& dir : {bin, elsewhere})
        for (const char* name : {"gdb", "app"}) {
            vorlandmere::testing::write_file(dir + "/" + name, "x");
            ::chmod((dir + "/" + name).c_str(), 0755);
        }
    const struct {
        const char* what;
        std::string exe;
        mode_t mode;  // of bin/gdb
        std::string comm;
        bool report;
    } cases[] = {
        {"installed and listed", bin + "/gdb", 0755, "anything", false},
        {"listed with another case", bin + "/gdb", 0755, "gdb", false},
        {"a copy outside the installed folders", elsewhere + "/gdb", 0755, "gdb", true},
        {"installed but writable by its group", bin + "/gdb", 0775, "gdb", true},
        {"installed, not listed, named gdb", bin + "/app", 0755, "gdb", true},
        {"executable unreadable", "", 0755, "gdb", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::chmod((bin + "/gdb").c_str(), c.mode);
        if (c.exe.empty())
            std::filesystem::remove(proc.dir("200") + "/exe");
        else
            proc.exe(200, c.exe);
        EXPECT_EQ(reported(seize(201, c.comm)), c.report);
    }
}

// One report per tracer and victim within the window; the tracer's own
// children count as one victim, said to be its child.
TEST_F(PtraceRuleTest, OneReportPerTracerAndVictim) {
    const auto stat = [&](uint32_t pid, uint32_t ppid) {
        proc.file(proc.dir(std::to_string(pid)) + "/stat",
                  std::to_string(pid) + " (x) S " + std::to_string(ppid) + " 1 1\n");
    };
    stat(201, 200);
    proc.status(204, 204);
    stat(204, 200);
    proc.status(203, 203);
    stat(203, 1);
    p().handle(seize(201));
    clock.advance(1s);
    p().handle(seize(202));  // a thread of the child 201
    clock.advance(1s);
    p().handle(seize(204));  // another child
    auto evs = local.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["path"], i18n::t("svc.sens.ptrace", {{"request", "SEIZE"},
                                                          {"pid", "200"},
                                                          {"target", "201" + i18n::t("svc.sens.own_child")},
                                                          {"comm", "app"}}));
    EXPECT_EQ(i18n::tr(i18n::Lang::Es, "svc.sens.own_child"), ", un proceso hijo suyo");

    p().handle(seize(203));  // not its child: a report of its own
    clock.advance(1s);
    p().handle(seize(203));
    evs = local.events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1]["path"], i18n::t("svc.sens.ptrace",
                                      {{"request", "SEIZE"}, {"pid", "200"}, {"target", "203"}, {"comm", "app"}}));
    p().handle(seize(201, "app", 205, 150));  // another tracer
    EXPECT_EQ(local.events().size(), 3u);
    clock.advance(7s);  // 9 s after the first
    p().handle(seize(204));
    EXPECT_EQ(local.events().size(), 4u);
}

TEST(PtraceRequestName, Table) {
    const std::vector<std::pair<uint32_t, std::string_view>> cases = {
        {4, "POKETEXT"}, {5, "POKEDATA"},   {6, "POKEUSR"}, {13, "SETREGS"}, {16, "ATTACH"},
        {0x4205, "SETREGSET"}, {0x4206, "SEIZE"}, {0, "ptrace"},  {0x4207, "ptrace"},
    };
    for (const auto& [request, name] : cases) EXPECT_EQ(ptrace_request_name(request), name) << request;
}

}  // namespace
}  // namespace vorlandmere::tuberia
