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
