// The console's commands over a service state of our own in a sandbox: an
// engine whose hash list holds EICAR and one more digest, the reload signal
// and C2 blocking recorded, `policy.applied` in a folder of the test.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "console_test_util.hpp"
#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/console/commands.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace std::chrono_literals;
using console::testing::console_records;
using console::testing::Logged;
namespace vt = vorlandmere::testing;
using vorlandmere::testing::write_file;
namespace fs = std::filesystem;
namespace st = vorlandmere::service::testing;

namespace {

// Matched by digest, so each byte counts: the raw string keeps the backslash as it stands and ends
// at the first `)"`, which the parentheses inside never form.
const std::string kEicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
// The SHA-256 of exactly the bytes above with no line end; adding a newline to the file would
// leave it undetected.
const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
// Listed in the hash list and among the exceptions.
const std::string kExcepted = "not really a threat, only listed";
// Has to be recomputed if the text above is edited: the file would otherwise be left alone for
// being unknown, and the scan test would no longer prove that the exception works.
const std::string kExceptedSha = "0d3c9e76a1fb1c49afd958213a238cd0b6709e85e0166bf8878c68873235d959";

// Expected messages come from the same catalogue as the logged ones, so the tests compare texts
// without fixing their wording or language here.
std::string t(std::string_view key, const i18n::Args& args = {}) { return i18n::t(key, args); }

// Each test gets a new fixture. Commands run through `run`, and their effects are read back from
// the log capture, the files in the sandbox, `reloads_` and `c2_`; the hooks set in SetUp fill the
// last two.
class ConsoleCommands : public ::testing::Test {
protected:
    // The order matters: the sandbox gives the paths, the configuration names the signatures and
    // the quarantine, and both must be on disk before the service's own loaders run. A skip comes
    // before the sandbox exists, so nothing may touch `root()` then.
    void SetUp() override {
        if (!st::running_as_root()) GTEST_SKIP() << "needs root in a mount namespace of its own";
        sandbox_.emplace();
        // The hash list is written without any signature, so unsigned ones have to be allowed for
        // it to load. The exception covers the second digest of that list.
        config_ = st::write_test_config(root(), {{"engine", {"allow_unsigned_signatures = true"}},
                                                 {"realtime", {"enabled = true"}},
                                                 {"response", {"excepciones_sha256 = [\"" + kExceptedSha + "\"]"}}});
        // One entry a line, digest and name separated by a tab. It has to exist before
        // `load_signatures`, which builds the engine from it.
        write_file(*sandbox_ / "signatures/lista.hdb",
                   kEicarSha + "\tEICAR-Test-File\n" + kExceptedSha + "\tListed-Test-File\n");
        auto loaded = service::load_signatures(config_);
        ASSERT_TRUE(loaded.is_ok()) << loaded.error().render();
        auto store = service::open_quarantine(*loaded->config);
        ASSERT_TRUE(store.is_ok()) << store.error().render();
        // The store is moved into the state, which owns it from here on; `quarantined()` reads it
        // there.
        state_ = std::make_shared<service::ServiceState>(std::move(store).value(), loaded->config->logging.events_file);
        state_->config.store(loaded->config);
        state_->engine.store(loaded->engine);
        state_->config_path = config_;
        // Counts instead of signalling, so the configuration in the state is not reloaded behind a
        // test's back; 0 reports success as a system call would.
        state_->send_reload_signal = [this] {
            reloads_.fetch_add(1);
            return 0;
        };
        // Records the mode and digest of each detection in place of blocking anything. The fstat
        // checks that the descriptor handed over is still open at this point, and `on_c2_` lets a
        // test act in the middle of a scan.
        state_->block_c2_from_file = [this](service::ServiceState&, const config::Firewall&, config::ResponseMode mode,
                                            int fd, const records::ScanReport& report) {
            struct stat sb {};
            EXPECT_EQ(::fstat(fd, &sb), 0);
            c2_.push_back({mode, report.sha256});
            if (on_c2_) on_c2_();
        };
        env_.console_dir = *sandbox_ / "console";
        fs::create_directories(env_.console_dir);
        // A global of the process, not of the fixture: a test that raised it would otherwise leave
        // it raised for the next one.
        console::policy_changed_firewall.store(false);
    }

    // Valid only after SetUp has filled `sandbox_`.
    const std::string& root() const { return sandbox_->root(); }
    std::string applied_path() const { return env_.console_dir + "/policy.applied"; }
    // The configuration held in the state, which can differ from the file's text: some tests edit
    // the file directly, others store a changed copy here and leave the file alone.
    const config::Config& running() const { return *state_->current_config(); }

    // Hands over the fixture's own `stop_`, so a hook that sets it during the command is seen by
    // that command.
    void run(const console::Command& command) { console::execute_console_command(state_, command, stop_, env_); }

    std::vector<Logged> logged() const { return console_records(*cap_); }
    // Starts an empty capture, so that a case in a loop compares its own records only and not
    // those of the cases before it.
    void fresh_log() {
        cap_.reset();
        cap_.emplace();
    }

    // Python's TOML reader: the file is `before` with `changes` made.
    static std::string policy_oracle(const std::string& before, const std::string& after,
                                     std::vector<std::string> changes) {
        // The changes go as `key=value` arguments after the two paths. A reader independent of the
        // service's own judges the result, so a mistake shared by its reader and writer would
        // still show.
        std::vector<std::string> args = {vorlandmere::testing::python3(), VORLANDMERE_POLICY_CHECK_PY, before, after};
        args.insert(args.end(), changes.begin(), changes.end());
        auto r = vorlandmere::testing::run_program(args);
        // Error output is kept as well: a failure of the script then appears in the failed
        // comparison with "ok". Trailing line ends are dropped so that a printed "ok" compares
        // equal.
        std::string out = r.out + r.err;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::vector<nlohmann::json> event_lines() const {
        std::vector<nlohmann::json> out;
        const std::string path = running().logging.events_file;
        // No file means no event was written, which is a valid result and not a failure.
        if (!fs::exists(path)) return out;
        const std::string text = vt::read_file(path);
        for (std::string_view line : text_lines(text))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // Counts what the store itself lists, so a file that merely vanished from its place is not
    // taken for a quarantined one.
    std::size_t quarantined() const { return quarantine::store_list(state_->quarantine)->size(); }

    // Declared first and therefore destroyed last: the state and the log capture are gone before
    // the sandbox is.
    std::optional<st::Sandbox> sandbox_;
    // Capturing starts when the fixture is built, so records made during SetUp would be in it too.
    std::optional<log::Capture> cap_{std::in_place};
    std::string config_;
    service::StatePtr state_;
    console::CommandEnv env_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reloads_{0};
    std::vector<std::pair<config::ResponseMode, std::string>> c2_;
    // Empty unless a test sets it; called after the detection is in `c2_`.
    std::function<void()> on_c2_;
};

console::ApplyConfigCommand policy(std::string id, uint64_t version, std::vector<console::PolicyOverride> overrides) {
    return console::ApplyConfigCommand{{std::move(id), version}, std::move(overrides)};
}

// ------------------------------------------------------------------ policy

TEST_F(ConsoleCommands, PolicyRewritesTheFileRecordsItAndReloads) {
    // `applied` is the whole expected content of `policy.applied`: id, one space, version, and no
    // line end.
    struct Case {
        const char* name;
        console::ApplyConfigCommand command;
        std::vector<std::string> changes;  // for the oracle
        std::string applied;
    };
    // The edges are a policy without overrides, version 0, the largest 64-bit version (2^64 - 1,
    // which a signed or narrower type would garble), a key given twice, where 60 has to win over
    // 50, and an id whose spaces and tab must survive unaltered.
    const Case cases[] = {
        {"one override", policy("pol-7", 12, {{"realtime.enabled", "false"}}), {"realtime.enabled=false"}, "pol-7 12"},
        {"no override", policy("pol-8", 0, {}), {}, "pol-8 0"},
        {"the later of two wins",
         policy("pol-9", 18446744073709551615u, {{"engine.max_scan_size_mb", "50"}, {"engine.max_scan_size_mb", "60"}}),
         {"engine.max_scan_size_mb=60"},
         "pol-9 18446744073709551615"},
        {"id as received", policy(" pol 10\t", 3, {}), {}, " pol 10\t 3"},
    };
    // Read once, before any case: each case starts again from this text, so one policy's overrides
    // do not leak into the next comparison.
    const std::string original = vt::read_file(config_);
    const std::string before = *sandbox_ / "before.toml";
    write_file(before, original);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_log();
        reloads_ = 0;
        // A hand edit not yet reloaded stays: the policy edits the file.
        write_file(config_, original + "\n# a hand edit\n");

        run(c.command);
        EXPECT_EQ(policy_oracle(before, config_, c.changes), "ok");
        EXPECT_NE(vt::read_file(config_).find("# a hand edit"), std::string::npos);
        EXPECT_EQ(vt::read_file(applied_path()), c.applied);
        // One reload for a policy, even for one that overrides nothing.
        EXPECT_EQ(reloads_.load(), 1);
        // No case here touches the firewall section, so the flag has to stay down.
        EXPECT_FALSE(console::policy_changed_firewall.load());
        const std::string version = std::to_string(c.command.policy.version);
        // `ajustes` counts the overrides as received: the key given twice is logged as 2 although
        // one value is written.
        const std::vector<Logged> want = {
            {log::Level::Info,
             t("svc.console.applying_policy"),
             {{"politica", c.command.policy.id},
              {"version", version},
              {"ajustes", std::to_string(c.command.overrides.size())}}},
            {log::Level::Info, t("svc.console.policy_applied"), {{"politica", c.command.policy.id}, {"version", version}}},
        };
        EXPECT_EQ(logged(), want);
    }
    struct stat sb {};
    ASSERT_EQ(::stat(applied_path().c_str(), &sb), 0);
    // The process's umask decides the mode: with 022 it is 0666 & ~022 = 0644. umask can only be
    // read by setting it, so the lambda sets 0 and puts the old value back at once.
    EXPECT_EQ(sb.st_mode & 0777, 0666u & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }());
}

// The running configuration still holds the enrolment token the console
// thread already took out of the file: a policy changes the file's own
// text by its value alone and never writes the token back.
TEST_F(ConsoleCommands, PolicyEditsTheFilesOwnTextAndNeverWritesTheUsedTokenBack) {
    // A copy, because the state's configuration is const. The token goes into the state alone, and
    // the file is left without it, which is the situation the policy has to cope with.
    config::Config with_token = running();
    with_token.console.enroll_token = "NETCHK-7f3a9c1e55";
    state_->config.store(std::make_shared<const config::Config>(with_token));
    // The extra comment line would be lost if the file were written anew from the parsed values,
    // so it shows that the text was edited in place.
    const std::string admin = vt::read_file(config_) + "# kept by the administrator\n";
    write_file(config_, admin);

    run(policy("pol-1", 1, {{"engine.heuristics", "false"}}));
    const std::string after = vt::read_file(config_);
    EXPECT_EQ(after.find("NETCHK"), std::string::npos) << after;
    // Read back with the configuration's own reader too, so the added line is known to count as
    // `engine.heuristics` and not just to look right.
    auto file = config::config_from_toml_text_svc(after);
    ASSERT_TRUE(file.is_ok());
    EXPECT_FALSE(file->engine.heuristics);
    // The administrator's text with one key added to its section, nothing
    // else: the file had left `heuristics` to the default.
    const std::size_t added = after.find("\nheuristics = false\n");
    // The search text begins and ends with a line end, so only a whole unindented line matches;
    // `added` is the position of the line end before it.
    ASSERT_NE(added, std::string::npos) << after;
    const std::size_t engine = after.find("[engine]");
    EXPECT_LT(engine, added);
    // The next section header after `[engine]` must also be the next one after the new line, so no
    // header lies between them. If `[engine]` is the last section, both searches give npos and
    // still agree.
    EXPECT_EQ(after.find("\n[", engine), after.find("\n[", added + 1)) << "added inside [engine]";
    // Takes out the 19 bytes of the added line, from just past the line end before it, and must be
    // left with the administrator's text byte for byte.
    EXPECT_EQ(std::string(after).erase(added + 1, std::string_view("heuristics = false\n").size()), admin);
    EXPECT_EQ(reloads_.load(), 1);
}

TEST_F(ConsoleCommands, RefusedOverrideIsLoggedTheRestAppliedThePolicyNotRecorded) {
    // Gets the expected text by making the same setting fail here. It may only be called with a
    // key or value that `set_setting` refuses, since it reads the error without checking for one.
    auto refusal_of = [&](const std::string& key, const std::string& value) {
        return config::setting_error_fmt(config::set_setting(running(), key, value).error());
    };
    struct Case {
        std::string key, value, error;
    };
    // Two kinds of refusal: keys that the console may not set, whatever the value, which share one
    // message, and keys refused by the configuration itself, for a bad value or an unknown name,
    // which carry its own error.
    std::vector<Case> cases;
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"quarantine.dir", "/etc"},
             {"logging.events_file", "/etc/shadow"},
             {"engine.signatures_dir", "/tmp"},
             {"engine.allow_unsigned_signatures", "false"},
             {"general.grupos_administradores", "users"},
             {"quarantine.users_can_restore", "true"},
             {"console.url", "https://consola.example/"},
             {"console.enabled", "true"},
             {"console.enroll_token", "otro"},
             {"console.interval_secs", "5"},
             {"console.ship_events", "false"},
         })
        cases.push_back({key, value, t("svc.console.override_forbidden", {{"key", key}})});
    // A key the console may set, but with a value that is no boolean; the next case names a key
    // that does not exist.
    cases.push_back({"realtime.enabled", "quizás", refusal_of("realtime.enabled", "quizás")});
    cases.push_back({"no.such_key", "1", refusal_of("no.such_key", "1")});

    const std::string before = *sandbox_ / "before.toml";
    // Taken once for all cases. The configuration is not put back between them, which does no
    // harm: each accepted override writes the same 70.
    write_file(before, vt::read_file(config_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        fresh_log();
        reloads_ = 0;
        // An earlier policy's record, so that both a rewrite and a removal by the refused policy
        // would show.
        write_file(applied_path(), "pol-1 1");
        run(policy("pol-2", 2, {{c.key, c.value}, {"engine.max_scan_size_mb", "70"}}));

        // The other override is written; the refused key keeps its value.
        EXPECT_EQ(policy_oracle(before, config_, {"engine.max_scan_size_mb=70"}), "ok");
        EXPECT_EQ(vt::read_file(applied_path()), "pol-1 1");
        // The accepted override still needs its reload, although the policy as a whole is not
        // recorded.
        EXPECT_EQ(reloads_.load(), 1);
        // No `policy_applied` at the end: the warning about the refused key is the last record.
        const std::vector<Logged> want = {
            {log::Level::Info,
             t("svc.console.applying_policy"),
             {{"politica", "pol-2"}, {"version", "2"}, {"ajustes", "2"}}},
            {log::Level::Warn, t("svc.console.override_rejected"), {{"clave", c.key}, {"error", c.error}}},
        };
        EXPECT_EQ(logged(), want);
    }
}

TEST_F(ConsoleCommands, FirewallFlagRaisedOnlyWhenTheSectionChanges) {
    // Values are taken as text, the form in which an override carries them.
    auto current = [&](const char* key) { return config::get_setting(running(), key)->value; };
    const std::string ping = current("firewall.ping");
    struct Case {
        const char* name;
        std::vector<console::PolicyOverride> overrides;
        bool changed;
    };
    // Naming a firewall key is not enough; its value has to differ. The switch is turned to the
    // opposite of whatever it is now, so the case holds for either default. The file keeps each
    // case's edits, and the two cases that expect no change come first.
    const Case cases[] = {
        {"present values",
         {{"firewall.ping", ping}, {"firewall.modo", current("firewall.modo")},
          {"firewall.bloquear_c2_dias", current("firewall.bloquear_c2_dias")}},
         false},
        {"another section", {{"engine.max_scan_size_mb", "80"}}, false},
        {"one switch", {{"firewall.ping", ping == "true" ? "false" : "true"}}, true},
        {"one number", {{"firewall.bloquear_c2_dias", "7"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lowered by hand before each case, so that what is read afterwards was raised by this
        // policy alone.
        console::policy_changed_firewall.store(false);
        run(policy("pol-fw", 1, c.overrides));
        EXPECT_EQ(console::policy_changed_firewall.load(), c.changed);
    }
}

TEST_F(ConsoleCommands, UnwritableConfigurationFolderChangesNothing) {
    // The configuration on a filesystem of its own, then made read-only.
    const std::string dir = *sandbox_ / "ro";
    fs::create_directories(dir);
    // Root ignores permission bits, so a read-only mode on the folder would not stop the write; a
    // read-only filesystem does. The mount is why the test needs a namespace of its own.
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    const std::string path = dir + "/vorlandmere-anv.toml";
    const std::string text = vt::read_file(config_);
    write_file(path, text);
    // The file has to be in place before this. A remount changes only the flags, so the source and
    // type are left null.
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    // Only the configuration moves to the read-only mount. The console folder stays writable, so
    // an unchanged `policy.applied` means the record was withheld and not that it could not be
    // written.
    state_->config_path = path;
    write_file(applied_path(), "pol-1 1");

    // A firewall key on purpose: with a successful write it would raise the flag, so the flag
    // staying down shows that it depends on the write.
    run(policy("pol-3", 3, {{"firewall.bloquear_c2_dias", "7"}}));
    EXPECT_EQ(vt::read_file(path), text);
    EXPECT_EQ(vt::read_file(applied_path()), "pol-1 1");
    EXPECT_EQ(reloads_.load(), 0);
    EXPECT_FALSE(console::policy_changed_firewall.load());
    const auto records = logged();
    // The first record announces the policy and the second is the failure; nothing claims that it
    // was applied.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, log::Level::Error);
    EXPECT_EQ(records[1].message, t("svc.console.config_write_failed"));
    ASSERT_EQ(records[1].fields.size(), 1u);
    EXPECT_EQ(records[1].fields[0].first, "error");
    // The system's own reason has to reach the log; only its text is looked for, as more may stand
    // around it.
    EXPECT_NE(records[1].fields[0].second.find(std::strerror(EROFS)), std::string::npos) << records[1].fields[0].second;
    ::umount2(dir.c_str(), MNT_DETACH);
}

// ------------------------------------------------------------------ scan

TEST_F(ConsoleCommands, ScanActsOnDetectionsAndLeavesLinksFifosAndExceptions) {
    // `real` is the tree to scan; `elsewhere` is reachable only through links inside it, one to a
    // file and one to a folder, so its EICAR must survive.
    const std::string real = *sandbox_ / "fixture", elsewhere = *sandbox_ / "elsewhere";
    fs::create_directories(real + "/below");
    fs::create_directories(elsewhere);
    write_file(real + "/below/eicar.com", kEicar);
    write_file(real + "/listed.txt", kExcepted);
    write_file(elsewhere + "/eicar2.com", kEicar);
    fs::create_symlink(elsewhere + "/eicar2.com", real + "/enlace");
    fs::create_directory_symlink(elsewhere, real + "/carpeta-enlazada");
    // Opening a FIFO for reading without O_NONBLOCK waits for a writer, so a scan that treated it
    // as a file could hang here.
    ASSERT_EQ(::mkfifo((real + "/fifo").c_str(), 0644), 0);
    const std::string via_link = *sandbox_ / "por-enlace";
    // The path given to the scan is itself a link: that one is followed, unlike the links met on
    // the way down.
    fs::create_directory_symlink(real, via_link);

    // The missing path comes first, so the scan has to pass over it and still reach the second.
    const std::vector<std::string> paths = {*sandbox_ / "no-existe", via_link};
    console::ConsoleScanOutcome outcome;
    outcome = console::console_scan(*state_, paths, stop_);
    // These are `below/eicar.com` and `listed.txt`: the excepted file counts as reached although
    // nothing is done to it.
    EXPECT_EQ(outcome.reached, 2u);  // the two regular files below the folder
    EXPECT_FALSE(outcome.interrupted);

    EXPECT_EQ(quarantined(), 1u);
    EXPECT_FALSE(fs::exists(real + "/below/eicar.com"));
    EXPECT_EQ(vt::read_file(elsewhere + "/eicar2.com"), kEicar);
    EXPECT_TRUE(fs::is_symlink(real + "/enlace"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(real + "/fifo")));
    EXPECT_EQ(vt::read_file(real + "/listed.txt"), kExcepted);
    const auto events = event_lines();
    // One event for the one detection acted on; the excepted file leaves none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["source"], "on_demand");
    EXPECT_EQ(events[0]["pid"], ::getpid());
    EXPECT_TRUE(events[0]["exe"].is_null());
    // The event names the file by the path asked for, through the link, and not by the resolved
    // one.
    EXPECT_EQ(events[0]["path"], via_link + "/below/eicar.com");
    EXPECT_EQ(events[0]["action"], "quarantined");
    ASSERT_EQ(c2_.size(), 1u);
    EXPECT_EQ(c2_[0].second, kEicarSha);

    // Through the command: the paths logged, nothing for the missing one
    // nor at the end.
    fresh_log();
    run(console::ScanCommand{{*sandbox_ / "no-existe"}});
    // `rutas` carries the paths as JSON text, here an array with one element.
    const std::vector<Logged> want = {{log::Level::Info,
                                       t("svc.console.scan_requested"),
                                       {{"rutas", nlohmann::json({*sandbox_ / "no-existe"}).dump()}}}};
    EXPECT_EQ(logged(), want);
}

// Several workers scan at once: every file is counted and acted on once,
// large ones (beyond the budget's share of one file) among them.
TEST_F(ConsoleCommands, ScanActsOnEveryDetectionOnceWithSeveralWorkers) {
    const std::string tree = *sandbox_ / "arbol";
    std::set<std::string> infected;
    std::size_t files = 0;
    for (int d = 0; d < 4; ++d) {
        const std::string dir = tree + "/d" + std::to_string(d) + (d % 2 ? "/mas/abajo" : "");
        fs::create_directories(dir);
        // Twelve files in each of four folders make 48. Every third one (0, 3, 6, 9) is infected,
        // so 16 detections are due; the odd folders sit two levels deeper.
        for (int i = 0; i < 12; ++i, ++files) {
            const std::string path = dir + "/f" + std::to_string(i);
            if (i % 3 == 0) {
                write_file(path, kEicar);
                infected.insert(path);
            } else {
                // File 1 of each folder is 6 MiB plus the folder's number, 6291456 to 6291459
                // bytes, so no two of the large ones have the same content. The others are 100
                // bytes times their index.
                write_file(path, std::string(i == 1 ? (6u << 20) + std::size_t(d) : std::size_t(100 * i), 'x'));
            }
        }
    }
    const auto outcome = console::console_scan(*state_, {tree}, stop_);
    EXPECT_EQ(outcome.reached, files);
    EXPECT_FALSE(outcome.interrupted);
    EXPECT_EQ(quarantined(), infected.size());
    // A multiset, because a file acted on twice would disappear in a set.
    std::multiset<std::string> acted;
    for (const auto& e : event_lines()) acted.insert(e["path"].get<std::string>());
    EXPECT_EQ(acted, std::multiset<std::string>(infected.begin(), infected.end()));
    EXPECT_EQ(c2_.size(), infected.size());
    for (const auto& path : infected) EXPECT_FALSE(fs::exists(path)) << path;
}

TEST_F(ConsoleCommands, ScanOfAFileAndABlockModeWithoutAlertDowngrade) {
    auto cfg = std::make_shared<config::Config>(running());
    // Block in place of the configured mode, to see that the mode passes through unchanged to the
    // event and to the C2 hook.
    cfg->response.default_mode = config::ResponseMode::Block;
    state_->config.store(cfg);
    const std::string file = *sandbox_ / "solo.com";
    write_file(file, kEicar);
    // The path is the file itself and not a folder, and it counts as one file reached.
    const auto outcome = console::console_scan(*state_, {file}, stop_);
    EXPECT_EQ(outcome.reached, 1u);
    const auto events = event_lines();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"], "blocked");
    EXPECT_EQ(events[0]["path"], file);
    ASSERT_EQ(c2_.size(), 1u);
    EXPECT_EQ(c2_[0].first, config::ResponseMode::Block);
}

TEST_F(ConsoleCommands, StopDuringTheSecondPathEndsTheScan) {
    // Three clean files in the first path, three infected ones in the second, and one in the third
    // that must never be reached.
    const std::string first = *sandbox_ / "uno", second = *sandbox_ / "dos", third = *sandbox_ / "tres";
    for (const auto& d : {first + "/sub", second, third}) fs::create_directories(d);
    write_file(first + "/a", "limpio a");
    write_file(first + "/sub/b", "limpio b");
    write_file(first + "/sub/c", "limpio c");
    for (int i = 0; i < 3; ++i) write_file(second + "/eicar" + std::to_string(i), kEicar);
    write_file(third + "/eicar", kEicar);
    // The first detection of the second path sets the flag; the next entry
    // ends the walk, whatever order the folder lists in.
    on_c2_ = [this] { stop_.store(true); };

    run(console::ScanCommand{{first, second, third}});
    EXPECT_EQ(quarantined(), 1u);
    EXPECT_EQ(vt::read_file(third + "/eicar"), kEicar);
    const auto records = logged();
    ASSERT_EQ(records.size(), 2u);
    // Three clean files from the first path and the one detection that set the flag: 3 + 1 = 4
    // files reached.
    EXPECT_EQ(records[1], (Logged{log::Level::Warn, t("svc.console.scan_interrupted", {{"n", "4"}}), {}}));
}

TEST_F(ConsoleCommands, ScanOpensNothingOnPseudoFileSystemsAndFilesNonBlocking) {
    const std::string fixture = *sandbox_ / "fixture";
    fs::create_directories(fixture + "/sub");
    write_file(fixture + "/a.txt", "limpio");
    write_file(fixture + "/sub/b.txt", "limpio b");
    ASSERT_EQ(::mkfifo((fixture + "/fifo").c_str(), 0644), 0);
    // Clean files only: acting on a detection is the response's work, which
    // looks in /proc for writers of the file before quarantining it.
    const std::string trace = *sandbox_ / "trace.txt";
    // `-f` follows all threads and puts the thread's id before each line, `-y` prints the path
    // behind each descriptor, and `-E` sets the sanitizer's options for the probe, since leak
    // checking does not work under a tracer.
    auto r = vorlandmere::testing::run_program({"strace", "-f", "-y", "-E", vt::asan_options_without_leak_check(), "-e", "trace=openat", "-o", trace,
                                                VORLANDMERE_CONSOLE_SCAN_PROBE, config_, "/proc", "/sys",
                                                "/proc/self/status", fixture},
                                               {}, 60);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto out = text_lines(r.out);
    // Exactly two lines are expected from the probe: the id of the thread that scans and the
    // number of files reached.
    ASSERT_EQ(out.size(), 2u) << r.out;
    ASSERT_TRUE(out[0].starts_with("tid ")) << r.out;
    // `a.txt` and `b.txt` only: the three pseudo-filesystem paths and the FIFO add nothing, even
    // where a single file is asked for.
    EXPECT_EQ(out[1], "reached 2");
    const std::string tid(out[0].substr(4));

    std::size_t files = 0;
    const std::string traced = vt::read_file(trace);
    for (std::string_view line : text_lines(traced)) {
        // Other threads and processes may open what they like, so only the scanning thread's own
        // calls are judged.
        if (!line.starts_with(tid + " ") || line.find("openat(") == std::string::npos) continue;
        SCOPED_TRACE(line);
        // Both ways a path can show: quoted as the call's argument, or in angle brackets for a
        // folder or result descriptor, as in an open relative to a descriptor on /proc.
        for (const char* pseudo : {"\"/proc", "</proc", "\"/sys", "</sys"})
            EXPECT_EQ(line.find(pseudo), std::string::npos);
        // Folders are opened to be listed and cannot block as a FIFO does, so the flag is asked of
        // the others only.
        if (line.find("O_DIRECTORY") != std::string::npos) continue;
        ++files;
        EXPECT_NE(line.find("O_NONBLOCK"), std::string::npos);
    }
    // Also keeps the loop honest: had no line matched, its checks would have passed without
    // looking at anything.
    EXPECT_EQ(files, 2u);
}

// ------------------------------------------------------------------ rootkit, update, reload

TEST_F(ConsoleCommands, OneConsoleRootkitRunAtATime) {
    // Holds a rootkit run in progress until the test lets it go; `mu` guards both `open` and
    // `runs`.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int runs = 0;
    };
    // Shared with the hook by value, so a run still under way keeps the gate alive even if the
    // test ends early.
    auto gate = std::make_shared<Gate>();
    env_.run_rootkit = [gate](service::ServiceState&) {
        std::unique_lock lk(gate->mu);
        ++gate->runs;
        // The predicate is checked before sleeping, so once the gate is open later runs pass
        // straight through.
        gate->cv.wait(lk, [&] { return gate->open; });
        records::Report report;
        report.findings.resize(2);
        return report;
    };
    // Only says that no run is in progress. The final log record is waited for separately.
    const auto done = [] { return !console::console_rootkit_running.load(); };

    run(console::RootkitCommand{});
    // The first run cannot end while the gate is shut, so this command meets it in progress
    // however the threads are scheduled.
    run(console::RootkitCommand{});
    {
        // Changed under the mutex: otherwise the notification could fall between the waiter's
        // check and its sleep, and be lost.
        std::lock_guard lk(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(st::wait_until(done, 10s));
    ASSERT_TRUE(st::wait_until([&] { return logged().size() == 3; }, 10s));
    // The refused command logs that a run is busy and not that one was requested; the 2 is the
    // number of findings the hook returned.
    const std::vector<Logged> want = {
        {log::Level::Info, t("svc.console.rootkit_requested"), {}},
        {log::Level::Info, t("svc.console.rootkit_busy"), {}},
        {log::Level::Info, t("svc.console.rootkit_done"), {{"hallazgos", "2"}}},
    };
    EXPECT_EQ(logged(), want);

    // Once it ended, the next command starts a run.
    run(console::RootkitCommand{});
    ASSERT_TRUE(st::wait_until(done, 10s));
    ASSERT_TRUE(st::wait_until([&] { return logged().size() == 5; }, 10s));
    EXPECT_EQ(logged()[3].message, t("svc.console.rootkit_requested"));
    // Three commands but two runs: the one refused as busy was dropped and not queued for later.
    EXPECT_EQ(gate->runs, 2);
}

TEST_F(ConsoleCommands, RootkitCommandRunsTheServiceCheckAndKeepsItsReport) {
    auto cfg = std::make_shared<config::Config>(running());
    // A single check keeps the run short and gives `checks_run` a known content. `run_rootkit` is
    // not set here, so the service's own check does the work.
    cfg->rootkit.checks = {"ld_preload"};
    state_->config.store(cfg);
    run(console::RootkitCommand{});
    ASSERT_TRUE(st::wait_until([] { return !console::console_rootkit_running.load(); }, 60s));
    // The report is written by the run and read here, so it is read under the state's mutex.
    std::lock_guard lk(state_->rootkit_mu);
    ASSERT_TRUE(state_->last_rootkit_run);
    EXPECT_EQ(state_->last_rootkit_run->second.checks_run, std::vector<std::string>{"ld_preload"});
    ASSERT_TRUE(st::wait_until(
        [&] {
            for (const auto& r : logged())
                if (r.message == t("svc.console.rootkit_done")) return true;
            return false;
        },
        10s));
}

TEST_F(ConsoleCommands, UpdateLogsWhatTheCheckFound) {
    // `extra` holds what must follow the request in the log; it is empty when there was nothing
    // newer.
    struct Case {
        const char* name;
        Result<std::optional<uint32_t>, std::string> outcome;
        std::vector<Logged> extra;
    };
    // The result has three outcomes: success without a serial, success with the serial installed,
    // and an error text.
    const Case cases[] = {
        {"nothing newer", std::optional<uint32_t>{}, {}},
        {"installed", std::optional<uint32_t>{41}, {{log::Level::Info, t("svc.console.updated"), {{"serie", "41"}}}}},
        {"failed",
         err(std::string("el servidor no responde")),
         {{log::Level::Warn, t("svc.console.update_failed"), {{"error", "el servidor no responde"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_log();
        const std::atomic<bool>* seen = nullptr;
        // Notes the address of the stop flag it is given. A null left in `seen` means that the
        // check was never called.
        state_->operations.check_updates = [&](service::ServiceState&, const std::atomic<bool>& stop) {
            seen = &stop;
            return c.outcome;
        };
        run(console::UpdateSignaturesCommand{});
        // It must be the very flag of the service and not a copy, or a stop during a long download
        // would go unseen.
        EXPECT_EQ(seen, &stop_);
        std::vector<Logged> want = {{log::Level::Info, t("svc.console.update_requested"), {}}};
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(logged(), want);
    }
}

TEST_F(ConsoleCommands, ReloadSendsTheSignalWithoutWaiting) {
    // One signal and one record: the command says that a reload was requested and reports no
    // outcome.
    run(console::ReloadCommand{});
    EXPECT_EQ(reloads_.load(), 1);
    const std::vector<Logged> want = {{log::Level::Info, t("svc.console.reload_requested"), {}}};
    EXPECT_EQ(logged(), want);
}

}  // namespace
