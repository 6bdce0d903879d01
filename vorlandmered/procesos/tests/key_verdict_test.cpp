// The verdict on a read of a private key, and the installed-program test
// it rests on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_proc.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/procesos/agentes.hpp"
#include "vorlandmere/procesos/installed.hpp"
#include "vorlandmere/procesos/secretos.hpp"

namespace vorlandmere::procesos {
namespace {

namespace fs = std::filesystem;

void install(const std::string& path, fs::perms mode, uid_t owner = 0) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    fs::permissions(path, mode);
}

// A test list of installed folders (`bin`) with root-owned programs named
// ssh and gpg, bad copies beside them, and a fixture tree in which process
// 200 is an agent and process 100 is not.
struct KeyFixture {
    vorlandmere::testing::TempDir tmp;
    std::string bin = tmp / "bin", home = tmp / "home";
    testing::FakeProc proc;
    KeyVerdictSetup setup;
    config::Config config;

    KeyFixture() {
        install(bin + "/ssh", fs::perms(0755));
        install(bin + "/gpg", fs::perms(0755));
        install(bin + "/gw/ssh", fs::perms(0775));
        install(bin + "/ow/ssh", fs::perms(0757));
        install(bin + "/user/ssh", fs::perms(0755), 1000);
        install(home + "/ssh", fs::perms(0755));
        fs::create_directories(bin + "/dir/ssh");
        proc.add({200, 1, "/usr/local/bin/claude", ""});
        proc.add({100, 1, "/usr/bin/bash", ""});
        setup.proc_root = proc.root();
        setup.installed_dirs = {bin};
        config.sensors.agentes_estrictos = true;
    }
    // A reader process `pid` under `parent` running `exe`.
    KeyRead reader(uint32_t pid, uint32_t parent, const std::optional<std::string>& exe, KeyKind kind) {
        proc.add({pid, parent, exe, ""});
        return KeyRead{"/home/ana/.ssh/id_rsa", exe, static_cast<int32_t>(pid), kind};
    }
};

TEST(KeyVerdict, Table) {
    struct Case {
        const char* what;
        std::optional<std::string> exe;  // relative to the fixture folder
        uint32_t parent;
        KeyKind kind;
        bool strict;
        bool allow;
    };
    const Case cases[] = {
        {"the installed ssh", "bin/ssh", 200, KeyKind::Ssh, true, true},
        {"ssh copied outside the list", "home/ssh", 200, KeyKind::Ssh, true, false},
        {"the copy with strict mode off", "home/ssh", 200, KeyKind::Ssh, false, true},
        {"the copy without an agent", "home/ssh", 100, KeyKind::Ssh, true, true},
        {"group-writable ssh", "bin/gw/ssh", 200, KeyKind::Ssh, true, false},
        {"ssh writable by others", "bin/ow/ssh", 200, KeyKind::Ssh, true, false},
        {"ssh owned by a user", "bin/user/ssh", 200, KeyKind::Ssh, true, false},
        {"a folder named ssh", "bin/dir/ssh", 200, KeyKind::Ssh, true, false},
        {"gpg on a gnupg key", "bin/gpg", 200, KeyKind::Gnupg, true, true},
        {"gpg on a signing key", "bin/gpg", 200, KeyKind::Signing, true, true},
        {"gpg on an ssh key", "bin/gpg", 200, KeyKind::Ssh, true, false},
        {"ssh on a gnupg key", "bin/ssh", 200, KeyKind::Gnupg, true, false},
        {"unknown program, no agent", std::nullopt, 100, KeyKind::Ssh, true, true},
        {"unknown program under an agent", std::nullopt, 200, KeyKind::Ssh, true, false},
    };
    for (const auto& c : cases) {
        KeyFixture fx;
        fx.config.sensors.agentes_estrictos = c.strict;
        const auto exe = c.exe ? std::optional<std::string>(fx.tmp / *c.exe) : std::nullopt;
        const KeyRead read = fx.reader(300, c.parent, exe, c.kind);
        const KeyVerdict v = key_verdict(read, fx.config, fx.setup);
        EXPECT_EQ(v.allow, c.allow) << c.what;
        EXPECT_EQ(v.denial.has_value(), !c.allow) << c.what;
    }
}

TEST(KeyVerdict, DenialCarriesTheEventAndLogFields) {
    KeyFixture fx;
    const std::string exe = fx.home + "/ssh";
    const KeyRead read = fx.reader(300, 200, exe, KeyKind::Ssh);
    const auto before = utc_now();
    const KeyVerdict v = key_verdict(read, fx.config, fx.setup);
    ASSERT_FALSE(v.allow);
    ASSERT_TRUE(v.denial);
    const KeyDenial& d = *v.denial;
    EXPECT_EQ(d.agent, "claude");
    EXPECT_EQ(d.fields, (log::Fields{{"ruta", "/home/ana/.ssh/id_rsa"}, {"exe", exe}, {"agente", "claude"}}));
    const records::SecurityEvent& e = d.event;
    EXPECT_EQ(e.source, records::Source::Realtime);
    EXPECT_EQ(e.path, "/home/ana/.ssh/id_rsa");
    EXPECT_EQ(e.sha256, std::nullopt);
    EXPECT_EQ(e.pid, 300);
    EXPECT_EQ(e.exe, exe);
    EXPECT_EQ(e.detections, (std::vector<records::Detection>{{"Comportamiento.AgenteLeeClavePrivada",
                                                               records::DetectionKind::Heuristic,
                                                               records::Severity::High, "behavior", {}}}));
    EXPECT_EQ(e.action, records::Action::blocked());
    EXPECT_GE(e.time, before);

    // Without an executable the fields say so with an empty text.
    const KeyRead anonymous = fx.reader(301, 200, std::nullopt, KeyKind::Ssh);
    const KeyVerdict w = key_verdict(anonymous, fx.config, fx.setup);
    ASSERT_TRUE(w.denial);
    EXPECT_EQ(w.denial->fields[1], (std::pair<std::string, std::string>{"exe", ""}));
    EXPECT_EQ(w.denial->event.exe, std::nullopt);
}

TEST(KeyVerdict, ListedNameOnItsOwnIsNotEnough) {
    // The event's exe names ssh, but the process runs something else.
    KeyFixture fx;
    KeyRead read = fx.reader(300, 200, fx.home + "/ssh", KeyKind::Ssh);
    read.exe = fx.bin + "/ssh";
    EXPECT_FALSE(key_verdict(read, fx.config, fx.setup).allow);
    // The default folders are the system's own: the test folder is none.
    KeyVerdictSetup system;
    system.proc_root = fx.setup.proc_root;
    KeyRead installed = fx.reader(302, 200, fx.bin + "/ssh", KeyKind::Ssh);
    EXPECT_FALSE(key_verdict(installed, fx.config, system).allow);
}

// The process whose parent is `parent` and whose executable link starts
// with `exe`, waited for.
std::optional<uint32_t> child_running(pid_t parent, const std::string& exe) {
    for (int i = 0; i < 500; ++i) {
        if (auto pids = list_pids("/proc"); pids.is_ok()) {
            for (int32_t pid : *pids) {
                if (pid <= 0 || read_parent_pid("/proc", static_cast<uint32_t>(pid)) != static_cast<uint32_t>(parent)) continue;
                if (read_link_lossy("/proc/" + std::to_string(pid) + "/exe").value_or("").starts_with(exe))
                    return static_cast<uint32_t>(pid);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TEST(KeyVerdict, RunningGpgWhoseFileWasReplacedKeepsItsName) {
    KeyFixture fx;
    const std::string agent = fx.home + "/claude";
    fs::copy_file("/bin/sh", agent);
    fs::permissions(agent, fs::perms(0755));
    const std::string gpg = fx.bin + "/gpg";
    vorlandmere::testing::Child shell = vorlandmere::testing::Child::spawn({agent, "-c", "\"$0\" 30; :", gpg});
    const auto pid = child_running(shell.pid(), gpg);
    ASSERT_TRUE(pid);
    struct Kill {
        uint32_t pid;
        ~Kill() { ::kill(static_cast<pid_t>(pid), SIGKILL); }
    } kill_gpg{*pid};
    // An update replaces the file under the running program.
    fs::remove(gpg);
    install(gpg, fs::perms(0755));
    const auto exe = read_link_lossy("/proc/" + std::to_string(*pid) + "/exe");
    ASSERT_TRUE(exe && exe->ends_with(" (deleted)")) << exe.value_or("?");

    KeyVerdictSetup live;
    live.installed_dirs = {fx.bin};
    EXPECT_TRUE(runs_installed_program(static_cast<int32_t>(*pid), live.installed_dirs));
    const KeyRead gnupg{"/root/.gnupg/private-keys-v1.d/ABCD.key", exe, static_cast<int32_t>(*pid), KeyKind::Gnupg};
    EXPECT_TRUE(key_verdict(gnupg, fx.config, live).allow);
    // The same process on an SSH key is judged as an agent's.
    const KeyRead ssh{"/root/.ssh/id_rsa", exe, static_cast<int32_t>(*pid), KeyKind::Ssh};
    const KeyVerdict v = key_verdict(ssh, fx.config, live);
    EXPECT_FALSE(v.allow);
    ASSERT_TRUE(v.denial);
    EXPECT_EQ(v.denial->agent, "claude");
}

TEST(RunsInstalledProgram, RealProcessesAndFolders) {
    // This test program lives in the build tree, sleep in the system's folders.
    EXPECT_FALSE(runs_installed_program(::getpid(), installed_program_dirs()));
    vorlandmere::testing::Child sleep = vorlandmere::testing::Child::spawn({"/bin/sleep", "30"}, {.cwd = {}, .stop_at_exec = true});
    EXPECT_TRUE(runs_installed_program(sleep.pid(), installed_program_dirs()));
    EXPECT_FALSE(runs_installed_program(sleep.pid(), {"/usr/local/bin"}));
    EXPECT_FALSE(runs_installed_program(sleep.pid(), {""}));
    EXPECT_FALSE(runs_installed_program(sleep.pid(), {}));
    EXPECT_FALSE(runs_installed_program(0, installed_program_dirs()));
}

}  // namespace
}  // namespace vorlandmere::procesos

namespace vorlandmere::procesos {
namespace {

// A reader whose parent chain is gone (re-parented to process 1) is still
// an agent's when its session leader descends from one, or when its cgroup
// (not the root one) holds one.
TEST(AgentBehind, OrphansByTheirSessionOrCgroup) {
    struct Case {
        const char* what;
        uint32_t session;
        std::string cgroup;              // the reader's cgroup file
        std::vector<uint32_t> members;   // of that cgroup, in cgroup.procs
        std::optional<std::string> agent;
    };
    const Case cases[] = {
        {"session led by the agent's shell", 300, "0::/\n", {}, "claude"},
        {"session of a plain login", 100, "0::/\n", {}, std::nullopt},
        {"cgroup holding the agent", 900, "1:name=systemd:/x\n0::/user.slice/term-1.scope\n", {900, 950}, "codex"},
        {"cgroup holding an agent's runtime", 900, "0::/user.slice/term-1.scope\n", {960, 900}, "claude-code"},
        {"cgroup without an agent", 900, "0::/user.slice/term-1.scope\n", {900, 100}, std::nullopt},
        {"the root cgroup says nothing", 900, "0::/\n", {900, 950}, std::nullopt},
        // A host that places processes in version 1 hierarchies only (the
        // unified one mounted, but everything in its root).
        {"a version 1 hierarchy holding the agent", 900, "4:memory:/user.slice/term-1.scope\n0::/\n", {900, 950}, "codex"},
        {"a named version 1 hierarchy", 900, "9:name=systemd:/session-3.scope\n0::/\n", {950}, "codex"},
        {"a hierarchy that is not mounted", 900, "5:pids:/user.slice\n", {900, 950}, std::nullopt},
        {"member list with junk", 900, "0::/t.scope\n", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::FakeProc proc;
        vorlandmere::testing::TempDir cgroups;
        proc.add({200, 1, "/usr/local/bin/claude", ""});
        proc.add({300, 200, "/usr/bin/bash", ""});  // the agent's shell, a session leader
        proc.add({100, 1, "/usr/bin/bash", ""});
        proc.add({950, 1, "/usr/bin/codex", ""});
        proc.add({960, 1, "/usr/bin/node", testing::nul_joined({"node", "/opt/claude-code/cli.js"})});
        proc.add({900, 1, "/usr/bin/cat", ""});
        proc.write(900, "stat", "900 (cat) S 1 900 " + std::to_string(c.session) + " 0 -1 0 0 0\n");
        proc.write(900, "cgroup", c.cgroup);
        // The first line that is not a root names the cgroup whose members are listed.
        std::string hierarchy, path;
        for (std::size_t at = 0; at < c.cgroup.size();) {
            const std::size_t nl = c.cgroup.find('\n', at);
            const std::string line = c.cgroup.substr(at, nl - at);
            at = nl + 1;
            const std::size_t a = line.find(':'), b = line.find(':', a + 1);
            if (line.substr(b + 1) == "/") continue;
            hierarchy = line.substr(a + 1, b - a - 1);
            path = line.substr(b + 1);
            break;
        }
        const std::string folder = hierarchy.empty() ? "unified" : hierarchy == "memory" ? "memory" : "systemd";
        std::string procs;
        for (const uint32_t m : c.members) procs += std::to_string(m) + "\n";
        if (c.members.empty()) procs = "x\n\n950z\n";
        fs::create_directories(cgroups / (folder + path));
        vorlandmere::testing::write_file(cgroups / (folder + path + "/cgroup.procs"), procs);
        const std::string at = cgroups.path();
        vorlandmere::testing::write_file(cgroups / "mountinfo",
                                         "25 1 0:22 / /sys rw - sysfs sysfs rw\n"
                                         "30 25 0:26 / " + at + "/unified rw,relatime - cgroup2 cgroup2 rw\n"
                                         "31 25 0:27 / " + at + "/memory rw,relatime - cgroup cgroup rw,memory\n"
                                         "32 25 0:28 / " + at + "/systemd rw,relatime - cgroup cgroup rw,xattr,name=systemd\n"
                                         "33 25 0:29 / " + at + "/cpu rw,relatime - cgroup cgroup rw,cpu\n");
        KeyVerdictSetup setup;
        setup.proc_root = proc.root();
        setup.mountinfo = cgroups / "mountinfo";
        EXPECT_EQ(agent_behind(900, setup), c.agent) << c.what;
        EXPECT_EQ(coding_agent_of(900, proc.root()), std::nullopt) << c.what << ": not by the parent chain";
    }
}

}  // namespace
}  // namespace vorlandmere::procesos
