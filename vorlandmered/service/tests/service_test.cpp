// The service program as a child process: command line, the one-shot jobs,
// start-up order against the recording hooks, readiness, the quarantine
// store and events file, limits and signal masks. Every test that starts the
// service runs as root inside its own mount and network namespaces (Sandbox).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/error.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::service {
namespace {

using namespace std::chrono_literals;
using testing::NotifyReceiver;
using testing::Sandbox;
using testing::ServiceOptions;
using testing::ServiceProcess;

// Goes into signature files as the first field of a line, followed by a tab and the name to
// report.
const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
// An unprivileged user, both to run the program without root and to own a key file that root
// should own.
constexpr uid_t kNobody = 65534;

std::string es(std::string_view key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang{0}, key, args); }

// Drops one final line feed before searching, so "a\nb\n" gives "b". Text without a line feed
// comes back whole, and empty text stays empty.
std::string last_line(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    const auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A file that cannot be opened gives an empty string and no error, which lets a test poll a record
// that the program has not created yet.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Uses lstat, so a symbolic link would be described itself and not its target. The mask keeps the
// permission and special bits and drops the file type.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A notification address whose name (the path, or what follows "@" for an
// abstract one) is exactly `n` bytes.
std::string address_of_length(const std::string& dir, std::size_t n, bool abstract) {
    // `resize` pads with a filler or cuts, so the name has exactly `n` bytes; the "@" comes on top
    // and makes the string `n` + 1 long. The process id keeps names from parallel test programs
    // apart.
    if (abstract) {
        std::string name = "vorlandmere-test-" + std::to_string(::getpid()) + "-";
        name.resize(n, 'n');
        return "@" + name;
    }
    // With a folder of 20 bytes and `n` = 107, the slash is followed by 86 filler letters. `dir`
    // must be shorter than `n` - 1, or the cut would reach into it.
    std::string path = dir + "/";
    path.resize(n, 's');
    return path;
}

ServiceOptions with_args(std::vector<std::string> args, uid_t uid = 0, std::vector<std::string> env = {}) {
    ServiceOptions o;
    o.args = std::move(args);
    o.uid = uid;
    o.env = std::move(env);
    return o;
}

// These options end the program by themselves, so this test needs neither the sandbox nor a
// configuration file.
TEST(ServiceCommandLine, VersionAndUnknownOption) {
    vorlandmere::testing::TempDir tmp;
    {
        ServiceProcess p(VORLANDMERE_DOVA, with_args({"--version"}), tmp.path());
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(p.out(), "VorlandMere Antivirus 3.8.5\n");
    }
    {
        ServiceProcess p(VORLANDMERE_DOVA, with_args({"--foo"}), tmp.path());
        EXPECT_EQ(p.wait(), 2);
        // A usage error leaves standard output empty, so a caller that captures the output does
        // not take the message for a result.
        EXPECT_EQ(p.out(), "");
        EXPECT_NE(p.err().find(es("cli.error.prefix")), std::string::npos) << p.err();
        EXPECT_NE(p.err().find("--foo"), std::string::npos) << p.err();
    }
    {
        // The environment variable switches the help to English, and the text is compared with the
        // English catalog entry to show that the switch took effect.
        ServiceProcess p(VORLANDMERE_DOVA, with_args({"--help"}, 0, {"VORLANDMERE_ANV_LANG=en"}), tmp.path());
        EXPECT_EQ(p.wait(), 0);
        EXPECT_NE(p.out().find(i18n::tr(*i18n::parse_language_code("en"), "svc.main.arg_migrar")), std::string::npos)
            << p.out();
        EXPECT_NE(p.out().find("--config <CONFIG>"), std::string::npos) << p.out();
    }
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::running_as_root()) GTEST_SKIP() << "service tests run as root in their own mount namespace";
        sandbox_.emplace();
        config_ = testing::write_test_config(root());
    }
    const std::string& root() const { return sandbox_->root(); }
    std::string path(std::string_view name) const { return *sandbox_ / name; }

    // Uses the current `config_`, so a test must write or redirect its configuration before it
    // calls this.
    ServiceOptions options(std::vector<std::string> extra_args = {}) const {
        ServiceOptions o;
        o.args = {"--config", config_};
        o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
        return o;
    }

    // Starts the program with a receiver, waits for READY=1, then stops it
    // with SIGTERM; the exit status, what was received, and the process for
    // its output.
    struct Run {
        int status = -1;
        std::vector<std::string> received;
        std::string out, err;
    };
    // Returns in all cases with the process ended. `received` tells a start that became ready
    // (READY=1 first, then whatever came up to the exit) from one that failed (empty), so callers
    // can check both kinds the same way.
    Run start_and_stop(ServiceOptions o, const char* program = VORLANDMERE_DOVA) {
        NotifyReceiver rx(path("notify"));
        EXPECT_TRUE(rx.bound());
        o.env.push_back("NOTIFY_SOCKET=" + rx.address());
        ServiceProcess p(program, o, root());
        Run r;
        // Receives in 50 ms slices and looks at the process in between: a program that exits
        // without a message ends the wait early, instead of using up the 20 s.
        std::optional<std::string> first;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!first && p.running() && std::chrono::steady_clock::now() < deadline) first = rx.receive(50);
        // The message may have arrived between the last slice and the exit, so the socket is
        // looked at once more without waiting.
        if (!first) first = rx.receive(0);
        if (first) {
            r.received.push_back(*first);
            // Sent only after a message came. A start that failed is left to end by itself, so the
            // status is its own and not the effect of a signal.
            p.signal(SIGTERM);
        }
        r.status = p.wait(30);
        while (auto more = rx.receive(0)) r.received.push_back(*more);
        // Read after the exit, when the output is complete.
        r.out = p.out();
        r.err = p.err();
        return r;
    }

    void write_config(const testing::ConfigOverrides& o) { config_ = testing::write_test_config(root(), o); }
    // Bypasses the writer of valid configurations to plant broken text at the same path. The mode
    // lets the unprivileged user read it, so that a failure comes from the content and not from
    // access.
    void write_raw_config(const std::string& text) {
        vorlandmere::testing::write_file(config_, text);
        ::chmod(config_.c_str(), 0644);
    }

    std::optional<Sandbox> sandbox_;
    std::string config_;
};

TEST_F(ServiceTest, CheckNeedsNoRootButStartingDoes) {
    vorlandmere::testing::write_file(path("signatures/eicar.hdb"), kEicarSha + "\tEICAR-Test-File\n");
    ::chmod(path("signatures/eicar.hdb").c_str(), 0644);
    // The file planted above has no signature beside it, so the configuration has to allow
    // unsigned ones for its hash to be counted.
    write_config({{"engine", {"allow_unsigned_signatures = true"}}});
    {
        ServiceOptions o = options({"--check"});
        o.uid = kNobody;
        ServiceProcess p(VORLANDMERE_DOVA, o, root());
        EXPECT_EQ(p.wait(), 0) << p.err();
        // The whole output is compared: one line that names the file and one with the counts, a
        // single hash from the planted file and no rules.
        EXPECT_EQ(p.out(), es("svc.main.config_valid", {{"path", config_}}) + "\n" +
                               es("svc.main.signatures", {{"hashes", "1 hash"}, {"rules", "0 reglas"}}) + "\n");
    }
    {
        ServiceOptions o = options();
        o.uid = kNobody;
        ServiceProcess p(VORLANDMERE_DOVA, o, root());
        EXPECT_EQ(p.wait(), 1);
        // The text is written out here instead of being taken from the catalog, which also pins
        // the wording and the program name in it.
        EXPECT_EQ(last_line(p.err()), "vorlandmere-dova: vorlandmere-dova debe ejecutarse como root") << p.err();
    }
}

TEST_F(ServiceTest, InvalidConfigurationIsReportedBeforeTheRootCheck) {
    // `absent` is what must not leak into standard error: a hint about root, the success text, or
    // the secret value itself.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> args;
        std::string absent;  // never in standard error
    };
    // The tokens are numbers where text belongs, once under its key and once inside an array that
    // replaces the whole section. An error message that quotes the offending value would print
    // them.
    const std::vector<Case> cases = {
        {"syntax", "[engine\n", {}, "root"},
        {"syntax, check", "[engine\n", {"--check"}, "configuración válida"},
        {"secret token", "[console]\nenroll_token = 123456\n", {}, "123456"},
        {"secret token in an array", "console = [false, \"https://c.example\", 987654]\n", {"--check"}, "987654"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw_config(c.text);
        ServiceOptions o = options(c.args);
        // Run without root on purpose: if the root check came first, a start would end with its
        // message and status 1 instead of the configuration status.
        o.uid = kNobody;
        ServiceProcess p(VORLANDMERE_DOVA, o, root());
        // A configuration that cannot be used: no restart can cure it.
        EXPECT_EQ(p.wait(), kExitConfigInvalid);
        EXPECT_EQ(p.out(), "");
        const std::string err = p.err();
        EXPECT_FALSE(testing::lines_with(err, "vorlandmere-dova: ").empty()) << err;
        EXPECT_EQ(err.find(c.absent), std::string::npos) << err;
        EXPECT_EQ(err.find(es("svc.main.must_be_root", {{"program", "vorlandmere-dova"}})), std::string::npos) << err;
    }
}

// A file that is not there is no configuration to check nor to run with:
// the check and the start both say so, naming it, with the status after
// which the unit is not restarted, and the start starts nothing.
TEST_F(ServiceTest, CheckAndStartAgreeOnAMissingFile) {
    config_ = path("no/such/x.toml");
    for (const bool check : {true, false}) {
        SCOPED_TRACE(check ? "--check" : "start");
        // Removed in each round, so a record found afterwards can only come from this round.
        const std::string record = path("hooks.log");
        ::unlink(record.c_str());
        ServiceOptions o = options(check ? std::vector<std::string>{"--check"} : std::vector<std::string>{});
        // The check runs without root and the start with it, so the start cannot be turned away by
        // the root check before it looks for the file.
        if (check) o.uid = kNobody;
        o.env = {"VORLANDMERE_TEST_HOOKS_LOG=" + record};
        ServiceProcess p(VORLANDMERE_DOVA_HOOKS, o, root());
        EXPECT_EQ(p.wait(), kExitConfigInvalid);
        EXPECT_EQ(p.out(), "");
        EXPECT_EQ(last_line(p.err()), "vorlandmere-dova: " + es("svc.main.config_missing", {{"path", config_}})) << p.err();
        // The hooks write the record when a module is touched. No file means that the program gave
        // up before the first of them.
        EXPECT_FALSE(std::filesystem::exists(record)) << read_text(record);
    }
}

TEST_F(ServiceTest, ReadyOnlyAfterTheModulesStartInOrder) {
    const std::string record = path("hooks.log");
    // Also uses the longest path address, 107 bytes, for a complete start and stop.
    NotifyReceiver rx(address_of_length(root(), 107, false));
    ASSERT_TRUE(rx.bound()) << rx.address();
    ServiceOptions o = options();
    o.env = {"NOTIFY_SOCKET=" + rx.address(), "VORLANDMERE_TEST_HOOKS_LOG=" + record};
    ServiceProcess p(VORLANDMERE_DOVA_HOOKS, o, root());
    const auto ready = rx.receive(20000);
    ASSERT_TRUE(ready) << p.err();
    EXPECT_EQ(*ready, "READY=1");
    // Read as soon as READY=1 arrives, so the record must already hold every start, down to ipc.
    // Sending the notification any earlier could leave lines out.
    EXPECT_EQ(read_text(record),
              "make firewall\nrestore firewall\nstart realtime 1\nstart sensors 1\nstart console 1\nstart telemetria 1\n"
              "start rootkit 1\nstart updates 1\nstart ipc 1\n");
    p.signal(SIGTERM);
    EXPECT_EQ(rx.receive(10000).value_or(""), "STOPPING=1");
    EXPECT_EQ(p.wait(), 0) << p.err();
    // STOPPING=1 is the last message; nothing follows the exit.
    EXPECT_EQ(rx.receive(200), std::nullopt);
    std::string stops;
    for (const auto& line : testing::lines_with(read_text(record), "stop ")) stops += line + "\n";
    // Not simply the start order reversed: ipc, updates and rootkit go first, sensors, console and
    // telemetria follow in their start order, and realtime, which started first, stops last.
    EXPECT_EQ(stops,
              "stop ipc 1\nstop updates 1\nstop rootkit 1\nstop sensors 1\nstop console 1\nstop telemetria 1\n"
              "stop realtime 1\n");
    EXPECT_EQ(testing::lines_with(p.err(), es("svc.main.stopping")).size(), 1u);
    EXPECT_EQ(testing::lines_with(p.err(), "senal=SIGTERM").size(), 1u);
}

// The longest address of each kind is used; one byte more and nothing is
// sent, not even to the address the first 107 bytes would name, and the
// service starts anyway.
TEST_F(ServiceTest, NotificationAddressLengths) {
    for (bool abstract : {false, true}) {
        for (bool too_long : {false, true}) {
            SCOPED_TRACE(std::string(abstract ? "abstract" : "path") + (too_long ? ", 108 bytes" : ", 107 bytes"));
            const std::string bound = address_of_length(root(), 107, abstract);
            // The address told is the bound one plus one byte. A sender that cut it to 107 bytes
            // would reach this receiver, and the silence checked below rules that out.
            const std::string told = too_long ? bound + "x" : bound;
            NotifyReceiver rx(bound);
            ASSERT_TRUE(rx.bound()) << bound;
            const std::string record = path("hooks.log");
            ::unlink(record.c_str());
            ServiceOptions o = options();
            o.env = {"NOTIFY_SOCKET=" + told, "VORLANDMERE_TEST_HOOKS_LOG=" + record};
            ServiceProcess p(VORLANDMERE_DOVA_HOOKS, o, root());
            if (!too_long) {
                EXPECT_EQ(rx.receive(20000).value_or(""), "READY=1");
            } else {
                // No notification can mark the end of the start here, so the record of the last
                // module to start takes its place.
                EXPECT_TRUE(testing::wait_until([&] { return read_text(record).find("start ipc 1") != std::string::npos; }, 20s));
                // Give a wrong send time to arrive.
                EXPECT_EQ(rx.receive(500), std::nullopt);
                EXPECT_TRUE(p.running());
            }
            p.signal(SIGTERM);
            EXPECT_EQ(p.wait(), 0) << p.err();
            if (too_long) {
                // The stop must be silent too, not just the start.
                EXPECT_EQ(rx.receive(100), std::nullopt);
            }
        }
    }
}

// A start that fails says so and nothing else: no readiness, no "started"
// line; a refused kernel facility ends with its own status and names the
// setting that lets the service start without it.
TEST_F(ServiceTest, FailedStartSendsNothing) {
    // `last_start` is the last line expected in the hooks record, and `error` the complete last
    // line of standard error.
    struct Case {
        const char* module;
        const char* last_start;
        std::string error;
        int status;
    };
    const std::vector<Case> cases = {
        {"realtime", "fail realtime 1", "vorlandmere-dova: test start failed: realtime refused", 1},
        {"ipc", "fail ipc", "vorlandmere-dova: ipc refused", 1},
        {"realtime-refused", "fail realtime 1",
         "vorlandmere-dova: fanotify refused: " + es("svc.main.setting_off", {{"setting", "realtime.enabled"}}),
         kExitFacilityRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        const std::string record = path("hooks.log");
        ::unlink(record.c_str());
        NotifyReceiver rx(path("notify"));
        ServiceOptions o = options();
        o.env = {"NOTIFY_SOCKET=" + rx.address(), "VORLANDMERE_TEST_HOOKS_LOG=" + record,
                 std::string("VORLANDMERE_TEST_HOOKS_FAIL=") + c.module};
        ServiceProcess p(VORLANDMERE_DOVA_HOOKS, o, root());
        // Ordinary failures end with 1. The refused kernel facility has a status of its own, so
        // whoever starts the service can tell the two apart.
        EXPECT_EQ(p.wait(), c.status);
        EXPECT_EQ(rx.receive(200), std::nullopt);
        EXPECT_EQ(last_line(p.err()), c.error) << p.err();
        // Said once: not also as a log line before it.
        const std::string reason = c.error.substr(std::string("vorlandmere-dova: ").size());
        // The first and the last occurrence coincide when the reason appears once. It does appear,
        // because the last line was compared just above.
        EXPECT_EQ(p.err().find(reason), p.err().rfind(reason)) << p.err();
        // The failed start is the last thing recorded, so no further module was started after it.
        EXPECT_EQ(last_line(read_text(record)), c.last_start);
        EXPECT_EQ(p.err().find(es("svc.main.started")), std::string::npos) << p.err();
    }
}

TEST_F(ServiceTest, QuarantineKeyAndFolder) {
    const std::string dir = path("quarantine");
    const std::string key = dir + "/quarantine.key";
    ::mkdir(dir.c_str(), 0755);
    // The folder exists beforehand with wider permissions: the service narrows it to 0700 and
    // creates the 32-byte key inside with mode 0600.
    auto first = start_and_stop(options());
    ASSERT_EQ(first.received, (std::vector<std::string>{"READY=1", "STOPPING=1"})) << first.err;
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(key), 0600u);
    const std::string made = read_text(key);
    EXPECT_EQ(made.size(), 32u);

    ::chmod(dir.c_str(), 0755);
    ::chmod(key.c_str(), 0644);
    auto second = start_and_stop(options());
    EXPECT_EQ(second.status, 0) << second.err;
    // Loosened permissions are narrowed again, but the key keeps its bytes: a second start reuses
    // the key and does not make a new one.
    EXPECT_EQ(read_text(key), made);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(ServiceTest, QuarantineKeyRefused) {
    const std::string dir = path("quarantine");
    const std::string key = dir + "/quarantine.key";
    // The same message is expected in all three cases, so it does not say which property of the
    // key was wrong.
    const std::string corrupt = es("quar.error.corrupt", {{"id", "quarantine.key"}});
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // Each case breaks one property. The second key has the right length and a foreign owner; the
    // link leads to a file with the right length and mode 0600, so the link itself is the reason
    // for the refusal.
    const std::vector<Case> cases = {
        {"31 bytes", [&] { vorlandmere::testing::write_file(key, std::string(31, 'k')); }},
        {"another owner", [&] {
             vorlandmere::testing::write_file(key, std::string(32, 'k'));
             ASSERT_EQ(::chown(key.c_str(), kNobody, kNobody), 0);
         }},
        {"symbolic link", [&] {
             vorlandmere::testing::write_file(path("k"), std::string(32, 'k'));
             ::chmod(path("k").c_str(), 0600);
             ASSERT_EQ(::symlink(path("k").c_str(), key.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a new folder so that nothing planted in an earlier case remains; `plant` has
        // to come after it because it writes into that folder.
        std::filesystem::remove_all(dir);
        ::mkdir(dir.c_str(), 0700);
        c.plant();
        auto r = start_and_stop(options());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.received.empty());
        EXPECT_EQ(last_line(r.err), "vorlandmere-dova: " + corrupt);
    }
}

TEST_F(ServiceTest, LinkedQuarantineFolderIsRefused) {
    ::mkdir(path("elsewhere").c_str(), 0755);
    // The folder is refused without touching what the link leads to: below, the target keeps its
    // mode 0755, which a chmod through the link would have changed to 0700, and no key appears in
    // it.
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("quarantine").c_str()), 0);
    auto r = start_and_stop(options());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.received.empty());
    EXPECT_TRUE(last_line(r.err).starts_with("vorlandmere-dova: " + path("quarantine") + ": ")) << r.err;
    EXPECT_EQ(mode_of(path("elsewhere")), 0755u);
    EXPECT_FALSE(std::filesystem::exists(path("elsewhere/quarantine.key")));
}

TEST_F(ServiceTest, UnopenableEventsFileDoesNotStopTheStart) {
    // A plain file in place of the parent folder makes the open fail for root as well, which
    // permissions alone would not do.
    vorlandmere::testing::write_file(path("not-a-folder"), "x");
    write_config({{"logging", {"events_file = \"" + path("not-a-folder/events.jsonl") + "\""}}});
    auto r = start_and_stop(options());
    EXPECT_EQ(r.received, (std::vector<std::string>{"READY=1", "STOPPING=1"})) << r.err;
    EXPECT_EQ(r.status, 0);
    const auto lines = testing::lines_with(r.err, es("quar.log.event_log_open_failed"));
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // ERROR fills the five-character level column, so there is no leading space as with WARN and
    // INFO.
    EXPECT_TRUE(lines[0].starts_with("ERROR ")) << lines[0];
    EXPECT_NE(lines[0].find("archivo=" + path("not-a-folder/events.jsonl")), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
}

// The mask is hexadecimal and bit n-1 stands for signal n; stoull skips the tab after the colon.
// Without such a line the result is 0, which fails the comparison of the caller.
uint64_t sigblk_of(const std::string& status_path) {
    for (const auto& line : testing::lines_with(read_text(status_path), "SigBlk:"))
        return std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    return 0;
}

TEST_F(ServiceTest, OpenFileLimitAndSignalMaskOfEveryThread) {
    NotifyReceiver rx(path("notify"));
    ServiceOptions o = options();
    o.env = {"NOTIFY_SOCKET=" + rx.address()};
    // Soft and hard limits differ on purpose: the service has to raise the soft one from 1024 to
    // the hard 20000, and both columns are checked below.
    o.nofile = std::pair<rlim_t, rlim_t>{1024, 20000};
    ServiceProcess p(VORLANDMERE_DOVA, o, root());
    ASSERT_EQ(rx.receive(20000).value_or(""), "READY=1") << p.err();
    const std::string proc = "/proc/" + std::to_string(p.pid());
    const auto limit = testing::lines_with(read_text(proc + "/limits"), "Max open files");
    ASSERT_EQ(limit.size(), 1u);
    // The row's name contains spaces, so it is cut off first; the next two words are then the soft
    // and the hard limit.
    std::istringstream fields(limit[0].substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "20000");
    EXPECT_EQ(hard, "20000");

    // Signals 1, 2 and 15 give bits 0, 1 and 14, that is 0x4003. Other blocked signals are ignored
    // by the mask in the comparison.
    const uint64_t wanted = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    std::size_t threads = 0;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
        ++threads;
        // The main thread's synchronous wait opens the three for itself
        // only while it waits; every other thread keeps them blocked.
        if (task.path().filename() == std::to_string(p.pid())) continue;
        EXPECT_EQ(sigblk_of(task.path().string() + "/status") & wanted, wanted) << task.path();
    }
    EXPECT_GE(threads, 3u);  // main, registro, cuarentena
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(ServiceTest, PrivateMountNamespaceIsReportedOnce) {
    ServiceOptions o = options();
    o.new_pid_namespace = true;
    NotifyReceiver rx(path("notify"));
    o.env = {"NOTIFY_SOCKET=" + rx.address()};
    ServiceProcess p(VORLANDMERE_DOVA, o, root());
    ASSERT_EQ(rx.receive(20000).value_or(""), "READY=1") << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    // Counted over the complete output after the exit, so a report repeated at any time during the
    // run would show.
    const auto lines = testing::lines_with(p.err(), es("svc.main.namespaced"));
    ASSERT_EQ(lines.size(), 1u) << p.err();
    EXPECT_TRUE(lines[0].starts_with(" WARN ")) << lines[0];
}

// With the firewall off the service still deletes its table at start and
// reload: the sandbox's network namespace is what keeps that away from the
// machine's rule set, and the service must be inside it. The test program's
// parent (the test runner or a shell) stands for the machine here.
TEST_F(ServiceTest, RunsInTheSandboxNetworkNamespaceNotItsCallers) {
    // The link's text identifies the namespace, so equal texts mean the same one. If the link
    // cannot be read the result is empty.
    const auto ns_of = [](pid_t pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
    };
    const std::string outside = ns_of(::getppid());
    // An empty value would make the final inequality pass without proving anything.
    ASSERT_FALSE(outside.empty());
    NotifyReceiver rx(path("notify"));
    ServiceOptions o = options();
    o.env = {"NOTIFY_SOCKET=" + rx.address()};
    ServiceProcess p(VORLANDMERE_DOVA, o, root());
    ASSERT_EQ(rx.receive(20000).value_or(""), "READY=1") << p.err();
    // Has to be read while the service runs, because its /proc entry goes away with it.
    const std::string service_ns = ns_of(p.pid());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(service_ns, ns_of(::getpid()));
    EXPECT_NE(service_ns, outside);
}

TEST_F(ServiceTest, MigrationAtStartAndOnRequest) {
    {
        // With nothing to migrate the job succeeds silently. As an unprivileged user it ends with
        // status 1 and a message of its own.
        ServiceProcess p(VORLANDMERE_DOVA, with_args({"--migrar"}), root());
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(p.out(), "");
    }
    {
        ServiceProcess p(VORLANDMERE_DOVA, with_args({"--migrar"}, kNobody), root());
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(last_line(p.err()), "vorlandmere-dova: " + es("svc.main.migrate_root"));
    }
    // The old single-folder layout's signature folder, inside the sandbox.
    std::filesystem::create_directories("/var/lib/vorlandmere/signatures");
    vorlandmere::testing::write_file("/var/lib/vorlandmere/signatures/old.hdb", kEicarSha + "\tOld\n");
    // An ordinary start migrates without being asked. The planted file must then be found in the
    // new folder, and at least one INFO line must describe a change.
    auto r = start_and_stop(options());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = testing::lines_with(r.err, es("svc.main.migration"));
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_TRUE(lines[0].starts_with(" INFO ")) << lines[0];
    EXPECT_NE(lines[0].find("cambio="), std::string::npos) << lines[0];
    EXPECT_TRUE(std::filesystem::exists("/var/lib/vorlandmere/vorlandmere-anv/signatures/old.hdb"));
}

}  // namespace
}  // namespace vorlandmere::service
