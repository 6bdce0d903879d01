// The runner, the report and its JSON form, and the shared helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rk_fixture.hpp"

namespace vorlandmere::rootkit {
namespace {

using namespace testing;

// The request is out of order, names one check twice and one that doesn't exist. The run follows
// the table, runs each check once and passes over the unknown id without an error.
TEST(RootkitRunner, RunsRequestedChecksInTableOrder) {
    Tree t;
    const Report r = run_checks(t.options(), {"interfaces_promiscuas", "procesos_ocultos", "no_such_check", "procesos_ocultos"});
    EXPECT_EQ(r.checks_run, (std::vector<std::string>{"procesos_ocultos", "interfaces_promiscuas"}));
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.findings.empty());

    // An empty request means no checks, not all of them.
    const Report none = run_checks(t.options(), {});
    EXPECT_TRUE(none.checks_run.empty());
    EXPECT_TRUE(none.errors.empty());
    EXPECT_TRUE(none.findings.empty());
}

// The order of the ids matters: it sets the order of a run and, among findings of equal severity,
// the order in the report.
TEST(RootkitRunner, AllChecksAndTheirIds) {
    Tree t;
    const Report r = run_all_checks(t.options());
    EXPECT_EQ(r.checks_run, (std::vector<std::string>{"procesos_ocultos", "modulos_ocultos", "kernel_alterado", "ld_preload",
                                                      "procesos_sin_archivo", "mapeos_sospechosos",
                                                      "sockets_sin_due\xc3\xb1o", "interfaces_promiscuas"}));
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(rootkit_checks()[6].description_key, "rk.check.sockets_sin_duenio");
}

// The two high findings tie on severity and fall back to table order, kernel_alterado before
// ld_preload.
TEST(RootkitRunner, FindingsSortedBySeverityThenTableOrder) {
    Tree t;
    t.write("sys/class/net/eth1/flags", "0x1103\n");                 // low
    t.write("proc/sys/kernel/tainted", "8192\n");                    // high, kernel_alterado
    t.write("etc/ld.so.preload", "/lib/evil.so\n");                  // high, ld_preload
    t.process(1, "init");
    RootkitOptions o = t.options();
    // Pid 3 isn't in this list but answers both probes, and pid_max is 3, so it alone counts as
    // hidden.
    o.pid_list = std::vector<int32_t>{1};
    o.pid_max = 3;
    o.probe.pid_alive = [](int32_t pid) { return pid == 3; };        // critical, hidden
    o.probe.proc_entry_exists = [](const std::string&, int32_t) { return true; };
    const Report r = run_all_checks(o);
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    std::vector<std::string> checks;
    for (const auto& f : r.findings) checks.push_back(f.check);
    EXPECT_EQ(checks, (std::vector<std::string>{"procesos_ocultos", "kernel_alterado", "ld_preload", "interfaces_promiscuas"}));
}

// Moving only proc_root breaks the checks that need a process listing and leaves the others
// running: five errors, yet all eight ids in checks_run.
TEST(RootkitRunner, FailingChecksAreReportedAndTheRunGoesOn) {
    Tree t;
    t.write("sys/class/net/eth1/flags", "0x1103\n");
    t.write("proc/sys/kernel/tainted", "abc\n");
    RootkitOptions o = t.options();
    const std::string missing = t.path("no-proc");
    o.proc_root = missing;
    const Report r = run_all_checks(o);
    EXPECT_EQ(r.checks_run.size(), 8u);
    const std::string enoent = missing + ": No such file or directory (os error 2)";
    for (const char* id : {"procesos_ocultos", "ld_preload", "procesos_sin_archivo", "mapeos_sospechosos", "sockets_sin_due\xc3\xb1o"}) {
        EXPECT_TRUE(has_line(r.errors, std::string(id) + ": " + enoent)) << id;
    }
    // modulos_ocultos and kernel_alterado also read under the proc root, but for them a missing
    // file there is no error.
    EXPECT_EQ(r.errors.size(), 5u);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].check, "interfaces_promiscuas");

    // A check's own translated error text.
    Report taint = run_checks(t.options(), {"kernel_alterado"});
    EXPECT_EQ(taint.errors, (std::vector<std::string>{"kernel_alterado: valor inesperado: abc"}));
    EXPECT_TRUE(taint.findings.empty());
}

// Compares the dumped text rather than parsed JSON, since parsing would hide the key order. Empty
// lists must still appear as [] and the duration as 0.
TEST(RootkitReport, JsonKeysInOrder) {
    Report r;
    r.findings.push_back(new_finding("ld_preload", records::Severity::High, "t", "d", {"/lib/x.so"}));
    r.checks_run = {"ld_preload"};
    r.duration_ms = 12;
    EXPECT_EQ(report_to_json(r).dump(),
              R"({"findings":[{"check":"ld_preload","severity":"high","title":"t","detail":"d","evidence":["/lib/x.so"]}],)"
              R"("checks_run":["ld_preload"],"errors":[],"duration_ms":12})");
    EXPECT_EQ(report_to_json(Report{}).dump(), R"({"findings":[],"checks_run":[],"errors":[],"duration_ms":0})");
}

// Folder names are read as numbers, so +5 gives 5 and 007 gives 7, while self, 12a and 2147483648,
// one past the int32_t range, are dropped.
TEST(RootkitHelpers, ListPids) {
    Tree t;
    for (const char* name : {"1", "2", "10", "self", "sys", "+5", "-3", "2147483648", "12a", "007"}) t.mkdir(std::string("proc/") + name);
    RootkitOptions o = t.options();
    // The order is that of the names, not the numbers: the signs come before the digits, 007
    // before 1, and 10 before 2.
    EXPECT_EQ(list_pids(o).value(), (std::vector<int32_t>{5, -3, 7, 1, 10, 2}));
    o.pid_list = std::vector<int32_t>{9, 4};
    EXPECT_EQ(list_pids(o).value(), (std::vector<int32_t>{9, 4}));
}

// Covers both ends of the range and one step beyond each, which must give nullopt rather than a
// wrapped value. One leading sign is accepted; spaces, a sign alone and a digit outside ASCII are
// not.
TEST(RootkitHelpers, ParseNumbers) {
    const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
        {"0", 0},           {"+7", 7},    {"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}, {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"٣", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_i32(text), want) << text;
    EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_u64("-1"), std::nullopt);
    EXPECT_EQ(parse_u64("+8192"), 8192u);
}

// A pid_max of 0 in the options means: ask the file. Its value is capped at 4194304; text that
// isn't a number, or no file, gives 32768; zero and negative values come through as they are.
TEST(RootkitHelpers, PidMax) {
    const std::vector<std::pair<std::optional<std::string>, int32_t>> cases = {
        {"4194304\n", 4194304}, {"4194305", 4194304}, {"262145", 262145}, {"abc", 32768}, {"-5", -5}, {"0", 0}, {" 4096 \n", 4096}, {std::nullopt, 32768}};
    for (const auto& [text, want] : cases) {
        Tree t;
        if (text) t.write("proc/sys/kernel/pid_max", *text);
        RootkitOptions o = t.options();
        o.pid_max = 0;
        EXPECT_EQ(read_pid_max(o), want) << text.value_or("(missing)");
    }
    Tree t;
    t.write("proc/sys/kernel/pid_max", "abc");
    RootkitOptions o = t.options();
    o.pid_max = 50;
    EXPECT_EQ(read_pid_max(o), 50);
}

// A text file that cannot be had says why in the catalog's words, up to
// the report of the check that read it.
TEST(RootkitHelpers, ReadTextAndItsFailures) {
    Tree t;
    t.write("etc/ok", "hola\n");
    // The literal is split so that b isn't taken as a further hex digit of \xff.
    t.write("etc/bad", "a\xff" "b");
    t.mkdir("etc/dir");
    EXPECT_EQ(read_optional_text(t.path("etc/ok")).value(), std::optional<std::string>("hola\n"));
    // Missing is a value, nullopt, so a caller can tell it from a failure.
    EXPECT_EQ(read_optional_text(t.path("etc/missing")).value(), std::nullopt);
    EXPECT_EQ(read_optional_text(t.path("etc/dir")).error(), (TextReadError{t.path("etc/dir"), EISDIR}));
    // 0 in place of an errno marks bad UTF-8, where no system call failed.
    EXPECT_EQ(read_optional_text(t.path("etc/bad")).error(), (TextReadError{t.path("etc/bad"), 0}));

    EXPECT_EQ(read_text(t.path("etc/ok")).value(), std::optional<std::string>("hola\n"));
    EXPECT_EQ(read_text(t.path("etc/missing")).value(), std::nullopt);
    EXPECT_EQ(read_text(t.path("etc/dir")).error(), t.path("etc/dir") + ": Is a directory (os error 21)");
    EXPECT_EQ(read_text(t.path("etc/bad")).error(), t.path("etc/bad") + ": el contenido no es UTF-8 válido");

    t.write("proc/sys/kernel/tainted", "\xff\n");
    const Report r = run_checks(t.options(), {"kernel_alterado"});
    EXPECT_EQ(r.errors, std::vector<std::string>{"kernel_alterado: " + t.path("proc/sys/kernel/tainted") +
                                                 ": el contenido no es UTF-8 válido"});
}

TEST(RootkitHelpers, ListDirNamesAndLines) {
    Tree t;
    for (const char* name : {"b", "a", "ab", "B", "a\xff"}) t.write(std::string("etc/d/") + name, "");
    // Sorted by bytes, so B precedes a. The invalid byte becomes U+FFFD, which is ef bf bd in
    // UTF-8, so a file with such a name still shows up.
    EXPECT_EQ(list_dir_names(t.path("etc/d")).value(),
              (std::vector<std::string>{"B", "a", "ab", "a\xef\xbf\xbd", "b"}));
    EXPECT_EQ(list_dir_names(t.path("etc/none")).error(), t.path("etc/none") + ": No such file or directory (os error 2)");

    EXPECT_EQ(trimmed_lines(" a \n\n\t\nb\r\n  c"), (std::vector<std::string>{"a", "b", "c"}));
    // Unlike trimmed_lines, text_lines keeps blank lines and removes only the line ending,
    // carriage return included. A final newline adds no empty last line.
    EXPECT_EQ(text_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_EQ(text_lines("a\n"), (std::vector<std::string_view>{"a"}));
}

TEST(RootkitHelpers, ProcessName) {
    Tree t;
    t.write("proc/12/comm", "  bash \n");
    EXPECT_EQ(process_name(t.path("proc"), 12), "bash");
    EXPECT_EQ(process_name(t.path("proc"), 13), "?");

    // A process that has just ended.
    Child c = Child::spawn({"/bin/true"});
    const pid_t pid = c.pid();
    // Reaping removes the pid's /proc entry; until then a zombie would still have a comm to read.
    c.reap();
    EXPECT_EQ(process_name("/proc", pid), "?");
}

}  // namespace
}  // namespace vorlandmere::rootkit
