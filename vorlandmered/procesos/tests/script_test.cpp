// Whether an interpreter that opens a file runs it as a script.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_proc.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/procesos/secretos.hpp"

namespace vorlandmere::procesos {
namespace {

namespace fs = std::filesystem;
using vorlandmere::testing::Child;

// A folder with x.sh, a link to it and a subfolder, by its canonical name.
struct Scripts {
    vorlandmere::testing::TempDir tmp;
    std::string dir = fs::canonical(tmp.path()).native();
    Scripts() {
        vorlandmere::testing::write_file(dir + "/x.sh", "exit 0\n");
        fs::create_symlink("x.sh", dir + "/link.sh");
        fs::create_directory(dir + "/sub");
    }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

TEST(NamesTargetFile, Table) {
    Scripts s;
    struct Case {
        bool with_cwd;
        std::string arg;
        bool names;
    };
    const Case cases[] = {
        {true, "x.sh", true},
        {true, "./x.sh", true},
        {true, "sub/../x.sh", true},
        {true, "link.sh", true},
        {true, s / "x.sh", true},
        {false, s / "link.sh", true},
        {true, "y.sh", false},
        {true, "missing/../x.sh", false},  // cannot be resolved
        {false, "x.sh", false},            // relative, and no folder to take it from
        {true, "", false},
    };
    for (const auto& c : cases) {
        const auto cwd = c.with_cwd ? std::optional<std::string>(s.dir) : std::nullopt;
        EXPECT_EQ(names_target_file(cwd, s / "x.sh", c.arg), c.names) << c.arg;
    }
}

TEST(CommandTextRuns, Table) {
    Scripts s;
    struct Case {
        const char* text;
        bool runs;
    };
    const Case cases[] = {
        {"bash ./x.sh", true},   {". ./x.sh", true},          {"sh<x.sh", true},          {"source x.sh", true},
        {"exec ./x.sh", true},   {"/bin/bash x.sh", true},    {"echo hi; . x.sh", true},  {"(. x.sh)", true},
        {"bash 'x.sh'", true},   {"true&&sh \"x.sh\"", true}, {"cat x.sh|sh", false},     {"cat x.sh", false},
        {"x.sh", false},         {"", false},                 {"busybox x.sh", false},    {"python3 x.sh", false},
        {"bash -x x.sh", false}, {". ./y.sh", false},         {"zsh\u00a0x.sh", true},    {". link.sh", true},
    };
    for (const auto& c : cases) EXPECT_EQ(command_text_runs(c.text, s.dir, s / "x.sh"), c.runs) << c.text;
}

// Real processes held at exec: their cmdline, folder and executable are the
// kernel's own, and nothing of them runs.
struct RealCase {
    const char* what;
    std::vector<std::string> argv;
    std::string target;
    bool runs;
};

TEST(RunsAsScript, RealProcesses) {
    Scripts s;
    vorlandmere::testing::write_file(s / "x.py", "pass\n");
    vorlandmere::testing::write_file(s / "env.sh", "A=1\n");
    vorlandmere::testing::write_file(s / "tool.pl", "1;\n");
    vorlandmere::testing::write_file(s / "notes.txt", "notes\n");
    vorlandmere::testing::write_file(s / "pip.py", "pass\n");
    vorlandmere::testing::write_file(s / "ls", "exit 0\n");
    fs::create_symlink("x.py", s / "link.py");
    const RealCase cases[] = {
        {"python script in its folder", {"/usr/bin/python3", "./x.py"}, "x.py", true},
        {"bash with an option first", {"/usr/bin/bash", "-x", "./x.sh"}, "x.sh", true},
        {"sh sourcing in a command text", {"/bin/sh", "-c", ". ./env.sh"}, "env.sh", true},
        {"perl's later argument", {"/usr/bin/perl", "tool.pl", "notes.txt"}, "notes.txt", true},
        {"perl's script", {"/usr/bin/perl", "tool.pl", "notes.txt"}, "tool.pl", true},
        {"link to the script", {"/usr/bin/python3", "link.py"}, "x.py", true},
        {"python module", {"/usr/bin/python3", "-m", "pip"}, "pip.py", false},
        {"bash command text", {"/usr/bin/bash", "-c", "ls"}, "ls", false},
        {"-c as the last argument", {"/usr/bin/bash", "x.sh", "-c"}, "x.sh", false},
        {"a program that is no interpreter", {"/usr/bin/cat", "x.sh"}, "x.sh", false},
    };
    for (const auto& c : cases) {
        Child child = Child::spawn(c.argv, {.cwd = s.dir, .stop_at_exec = true});
        const auto exe = read_link_lossy("/proc/" + std::to_string(child.pid()) + "/exe");
        ASSERT_TRUE(exe) << c.what;
        EXPECT_EQ(runs_as_script(child.pid(), *exe, s / c.target), c.runs) << c.what << " (" << *exe << ")";
    }
}

TEST(RunsAsScript, InterpreterReplacedWhileItRunsIsNotOne) {
    Scripts s;
    vorlandmere::testing::write_file(s / "x.py", "pass\n");
    const std::string python = s / "python3";
    fs::copy_file(fs::canonical("/usr/bin/python3"), python);
    fs::permissions(python, fs::perms(0755));
    Child child = Child::spawn({python, "./x.py"}, {.cwd = s.dir, .stop_at_exec = true});
    const std::string link = "/proc/" + std::to_string(child.pid()) + "/exe";
    EXPECT_TRUE(runs_as_script(child.pid(), read_link_lossy(link).value(), s / "x.py"));
    fs::remove(python);
    const std::string deleted = read_link_lossy(link).value();
    ASSERT_TRUE(deleted.ends_with(" (deleted)")) << deleted;
    EXPECT_FALSE(runs_as_script(child.pid(), deleted, s / "x.py"));
}

TEST(RunsAsScript, FixtureProcesses) {
    Scripts s;
    using testing::nul_joined;
    struct Case {
        const char* what;
        const char* exe;
        std::string cmdline;
        bool with_cwd;
        bool runs;
    };
    const Case cases[] = {
        {"busybox applet skipped", "/usr/bin/busybox", nul_joined({"busybox", "sh", "./x.sh"}), true, true},
        {"busybox applet is no script", "/usr/bin/busybox", nul_joined({"busybox", "x.sh"}), true, false},
        {"versioned shell name", "/opt/bash5", nul_joined({"bash", "x.sh"}), true, true},
        {"only the first -c counts", "/bin/dash", nul_joined({"sh", "-c", "true", "-c", ". x.sh"}), true, false},
        {"first candidate only for shells", "/bin/dash", nul_joined({"sh", "other.sh", "x.sh"}), true, false},
        {"empty argument is the shell's candidate", "/bin/dash", nul_joined({"sh", "", "x.sh"}), true, false},
        {"every argument for other interpreters", "/usr/bin/ruby3.1", nul_joined({"ruby", "a.rb", "x.sh"}), true, true},
        {"relative script without a folder", "/usr/bin/bash", nul_joined({"bash", "x.sh"}), false, false},
        {"absolute script without a folder", "/usr/bin/bash", nul_joined({"bash", s / "x.sh"}), false, true},
        {"unreadable cmdline", "/usr/bin/bash", "", true, false},
    };
    for (const auto& c : cases) {
        testing::FakeProc fx;
        fx.add({42, 1, c.exe, c.cmdline});
        if (c.with_cwd) fs::create_symlink(s.dir, fx.root() + "/42/cwd");
        if (c.cmdline.empty()) fs::remove(fx.root() + "/42/cmdline");
        EXPECT_EQ(runs_as_script(42, c.exe, s / "x.sh", fx.root()), c.runs) << c.what;
    }
}

}  // namespace
}  // namespace vorlandmere::procesos
