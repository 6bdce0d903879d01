// The one read-change-write of the configuration file: in-place edits that
// keep the administrator's text, refusal of a file that does not read,
// bounded lock waits, and a lock file its own users can take.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/secrets.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::config;
using Step = FileWriteError::Step;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

namespace {

std::string contents(const std::string& path) { return vorlandmere::testing::read_file(path); }

// An administrator's file: comments, blank lines, its own order, most keys
// left to the defaults, a list spread over lines.
constexpr std::string_view kAdminFile =
    "# Site settings, kept by hand. Ask before changing.\n"
    "[realtime]\n"
    "enabled = true   # never off on this host\n"
    "\n"
    "[engine]\n"
    "# bigger archives come from the build farm\n"
    "max_scan_size_mb = 200\n"
    "\n"
    "[firewall]\n"
    "excepciones = [\n"
    "    \"10.0.0.0/8\",\n"
    "    \"192.168.1.0/24\",\n"
    "]\n";

// A refused value fails the test by name but hands back the configuration unchanged, so the
// remaining cases still run.
Config set(Config c, const std::string& key, const std::string& value) {
    auto next = set_setting(c, key, value);
    EXPECT_TRUE(next.is_ok()) << key;
    return next.is_ok() ? std::move(next).value() : c;
}

// On a read error the test is marked failed and goes on with a default-constructed Config, so
// later mismatches may only be consequences of that first failure.
Config read_back(std::string_view text) {
    auto c = config_from_toml_text_svc(text);
    EXPECT_TRUE(c.is_ok()) << text;
    return c.is_ok() ? std::move(c).value() : Config{};
}

}  // namespace

// Every expected text is built from kAdminFile by one replace or insert, so comparing whole files
// also catches a lost comment, a moved blank line or a reordered key.
TEST(ConfigTextEdit, ChangesOnlyWhatChanged) {
    const Config base = read_back(kAdminFile);
    const std::string text(kAdminFile);
    // The offsets are chosen by content. The first "true" is the value of enabled. Adding one to
    // the position of the blank line before [firewall] lands right after the max_scan_size_mb
    // line, so the new key joins [engine] and the blank line stays below it. The list replacement
    // runs from its opening bracket to its closing one and spares the final newline; a list cut to
    // one item is expected on a single line.
    struct Case {
        const char* what;
        std::string key, value;
        std::string expected;  // the whole file after the edit
    } cases[] = {
        {"a value in place keeps the line's comment", "realtime.enabled", "no",
         std::string(kAdminFile).replace(text.find("true"), 4, "false")},
        {"a key the file leaves unset goes at the end of its table", "engine.max_archive_depth", "3",
         std::string(kAdminFile).insert(text.find("\n\n[firewall]") + 1, "max_archive_depth = 3\n")},
        {"a section the file does not have goes at the end", "general.profile", "servidor",
         text + "\n[general]\nprofile = \"servidor\"\n"},
        {"a spread list stays spread", "firewall.excepciones", "10.0.0.0/8",
         std::string(kAdminFile).replace(text.find("[\n    \"10"), text.size() - 1 - text.find("[\n    \"10"),
                                         "[\"10.0.0.0/8\"]")},
    };
    for (const Case& c : cases) {
        auto edited = edit_config_text(text, set(base, c.key, c.value));
        ASSERT_TRUE(edited.is_ok()) << c.what << ": " << edited.error();
        EXPECT_EQ(*edited, c.expected) << c.what;
    }
    // Two items still spread: one per line, as the file had them.
    auto two = edit_config_text(text, set(base, "firewall.excepciones", "10.0.0.0/8,172.16.0.0/12"));
    ASSERT_TRUE(two.is_ok());
    EXPECT_NE(two->find("[\n    \"10.0.0.0/8\",\n    \"172.16.0.0/12\",\n]\n"), std::string::npos) << *two;
    // A key of a section whose rules follow as tables of their own goes
    // before them, not into the last rule.
    const std::string rules = "[response]\ndefault = \"alert\"\n\n[[response.rules]]\ncategory = \"pua\"\nmode = \"alert\"\n";
    // The rules text has one blank line, and the new key is expected just before it: after default
    // in [response], ahead of the first [[response.rules]] header. Placed any later, TOML would
    // read it as a key of that rule.
    auto before_rules = edit_config_text(rules, set(read_back(rules), "response.extra_protected_paths", "/srv"));
    ASSERT_TRUE(before_rules.is_ok()) << before_rules.error();
    EXPECT_EQ(*before_rules, std::string(rules).insert(rules.find("\n\n") + 1, "extra_protected_paths = [\"/srv\"]\n"));
    // Nothing changed: the text as it was, byte for byte.
    EXPECT_EQ(edit_config_text(text, base).value(), text);
}

// In both forms the engine table has no [engine] header under which a new line could go. The edit
// fails and its error is the name of that table.
TEST(ConfigTextEdit, FormsItCannotExtendAreRefusedNotRewritten) {
    struct Case {
        const char* what;
        const char* text;
        const char* key;
        const char* value;
    } cases[] = {
        {"dotted keys at the top", "engine.max_scan_size_mb = 5\n", "engine.max_archive_depth", "3"},
        {"an inline table", "engine = { max_scan_size_mb = 5 }\n", "engine.max_archive_depth", "3"},
    };
    for (const Case& c : cases) {
        auto edited = edit_config_text(c.text, set(read_back(c.text), c.key, c.value));
        ASSERT_TRUE(edited.is_err()) << c.what << ": " << *edited;
        EXPECT_EQ(edited.error(), "engine") << c.what;
    }
    // The same forms take a change of a value they hold.
    for (const char* text : {"engine.max_scan_size_mb = 5\n", "engine = { max_scan_size_mb = 5 }\n"}) {
        // The first '5' in either text is the value itself, so replacing that one character gives
        // the whole expected file.
        auto edited = edit_config_text(text, set(read_back(text), "engine.max_scan_size_mb", "7"));
        ASSERT_TRUE(edited.is_ok()) << text;
        EXPECT_EQ(*edited, std::string(text).replace(std::string(text).find('5'), 1, "7"));
    }
}

TEST(ConfigChange, AdministratorsFileKeepsEverythingButTheChangedValue) {
    TempDir dir;
    const std::string path = dir / "x.toml";
    write_file(path, std::string(kAdminFile));
    // The callback edits the configuration read from the file, and its return value of true asks
    // for the result to be saved.
    auto r = change_config_file(path, [](Config& c) {
        c.realtime.enabled = false;
        return true;
    });
    ASSERT_TRUE(r.is_ok()) << to_string(r.error());
    EXPECT_TRUE(r->written);
    std::string expected(kAdminFile);
    expected.replace(expected.find("true"), 4, "false");
    EXPECT_EQ(contents(path), expected);
}

TEST(ConfigChange, FileThatDoesNotReadIsRefusedAndKept) {
    TempDir dir;
    const std::string path = dir / "x.toml";
    // The first text is broken TOML, with an unclosed header; the second is well-formed TOML with
    // a key the schema does not have. Both have to fail while loading, before the callback could
    // base a change on a configuration that was not fully read.
    for (const char* bad : {"[realtime\nenabled = true\n", "[realtime]\nno_such_key = 1\n"}) {
        write_file(path, bad);
        bool called = false;
        auto r = change_config_file(path, [&](Config& c) {
            called = true;
            c.realtime.enabled = false;
            return true;
        });
        ASSERT_TRUE(r.is_err()) << bad;
        EXPECT_EQ(r.error().kind, ChangeFailure::Kind::Load);
        EXPECT_FALSE(called);
        EXPECT_EQ(contents(path), bad);
    }
}

TEST(ConfigChange, MissingFileIsWrittenWholeWithTheHeaders) {
    TempDir dir;
    // The folder sub does not exist either, so the save has to create it as well.
    const std::string path = dir / "sub/x.toml";
    auto r = change_config_file(path, [](Config& c) {
        c.realtime.enabled = false;
        return true;
    });
    ASSERT_TRUE(r.is_ok()) << to_string(r.error());
    const std::string text = contents(path);
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the file begins with a comment line.
    EXPECT_EQ(text.rfind("# ", 0), 0u);
    EXPECT_FALSE(read_back(text).realtime.enabled);
}

TEST(ConfigChange, InvalidChangeWritesNothing) {
    TempDir dir;
    const std::string path = dir / "x.toml";
    write_file(path, std::string(kAdminFile));
    // The callback accepts its own change by returning true, so it is the validation after it that
    // has to stop the save.
    auto r = change_config_file(path, [](Config& c) {
        c.firewall.modo = "nonsense";
        return true;
    });
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ChangeFailure::Kind::Invalid);
    EXPECT_EQ(contents(path), kAdminFile);
}

// Another holder keeps the lock: the wait ends at its limit, or at once on
// the stop flag, and the file is untouched.
TEST(ConfigChange, LockWaitIsBoundedAndEndsOnTheStopFlag) {
    TempDir dir;
    const std::string path = dir / "x.toml";
    write_file(path, std::string(kAdminFile));
    // Opens the same sibling name that the writer locks. A flock belongs to the open file
    // description, so this descriptor conflicts with the writer's own even though both are in one
    // process.
    UniqueFd holder(::open((dir / ".x.toml.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    auto change = [](Config& c) {
        c.realtime.enabled = false;
        return true;
    };

    // The lower bound shows that the call really waited its 300 ms rather than giving up at once;
    // the upper one leaves room for a slow machine while still proving that the wait ends.
    auto t0 = std::chrono::steady_clock::now();
    auto busy = change_config_file(path, change, LockWait{std::chrono::milliseconds(300), nullptr});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(busy.is_err());
    EXPECT_EQ(busy.error().write.step, Step::Busy);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(2));

    // The flag goes up after about 200 ms, while the limit is 30 seconds, so returning within five
    // seconds can only come from the flag.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    t0 = std::chrono::steady_clock::now();
    auto stopped = change_config_file(path, change, LockWait{std::chrono::seconds(30), &stop});
    took = std::chrono::steady_clock::now() - t0;
    // The join comes before the assertions: a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the whole program.
    stopper.join();
    ASSERT_TRUE(stopped.is_err());
    EXPECT_EQ(stopped.error().write.step, Step::Stopped);
    EXPECT_LT(took, std::chrono::seconds(5));  // not the half minute
    EXPECT_EQ(contents(path), kAdminFile);
}

namespace {

constexpr uid_t kUser = 4242;

// Runs `body` as uid 4242 in a child; its report, empty when all held.
std::string as_user(const std::function<std::string()>& body) {
    // The pipe carries the child's findings, because a gtest failure recorded in the child would
    // be lost with that process. An empty string means success.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        // Groups go first, then the gid, then the uid: once the uid is no longer root, the process
        // may not change the other two.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0)
            report = "could not become uid 4242";
        else
            report = body();
        (void)write_all(fds[1], report);
        ::_exit(0);
    }
    ::close(fds[1]);
    // Reading ends only when no write end is open, which is why the parent closes its own first.
    // It reads before waiting for the child, as a report larger than the pipe would otherwise
    // block the child forever.
    auto report = read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return report.is_ok() ? *report : "unreadable report";
}

// Flips the switch instead of forcing it off, so each of the successive saves of one file has a
// real change to write.
auto turn_off = [](Config& c) {
    c.realtime.enabled = !c.realtime.enabled;
    return true;
};

}  // namespace

// Root saving a user's own configuration leaves a lock file that user can
// still take, and a user writing the system's file is told root is needed.
TEST(ConfigChange, LockFileFollowsWhoMayWriteAndUsersAreToldRootIsNeeded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    // uid 4242 needs search permission on this folder to reach home and etc below it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    const std::string mine = home + "/x.toml";
    write_file(mine, std::string(kAdminFile));
    ASSERT_EQ(::chown(mine.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(mine.c_str(), 0600), 0);

    // This save runs as root and creates the lock file. The lock has to take the user's ownership,
    // or the same user's own save further down could not open it.
    ASSERT_TRUE(change_config_file(mine, turn_off).is_ok());
    struct stat lock {};
    ASSERT_EQ(::stat((home + "/.x.toml.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, kUser);
    EXPECT_EQ(lock.st_mode & 0777, 0600u);
    EXPECT_EQ(as_user([&] {
                  auto r = change_config_file(mine, turn_off);
                  return r.is_ok() ? std::string() : to_string(r.error());
              }),
              "");

    // The folder belongs to root with mode 0755, so the user can enter it but cannot create a lock
    // or temporary file there.
    const std::string system_dir = dir / "etc";
    ASSERT_EQ(::mkdir(system_dir.c_str(), 0755), 0);
    const std::string system_file = system_dir + "/x.toml";
    write_file(system_file, std::string(kAdminFile));
    EXPECT_EQ(as_user([&] {
                  auto r = change_config_file(system_file, turn_off);
                  if (r.is_ok()) return std::string("saved");
                  // Only the NeedsRoot step yields an empty report; any other error comes back as
                  // its text, and a save that succeeds is reported too.
                  return r.error().write.step == Step::NeedsRoot ? std::string() : to_string(r.error());
              }),
              "");
    EXPECT_EQ(contents(system_file), kAdminFile);
}

// Four writers on four keys, each saving its key sixty times: every key
// ends with its writer's last value.
TEST(ConfigChange, ConcurrentWritersKeepEveryLastValue) {
    // Each save rewrites the whole file, so a writer that read before another's save and wrote
    // after it would undo that save. The test can pass only if reading, changing and writing
    // happen under one lock.
    TempDir dir;
    const std::string path = dir / "x.toml";
    write_file(path, std::string(kAdminFile));
    const char* keys[] = {"engine.max_scan_size_mb", "engine.max_extracted_mb", "quarantine.max_size_mb",
                          "quarantine.retention_days"};
    std::vector<pid_t> kids;
    for (const char* key : keys) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 1; i <= 60; ++i) {
                auto r = change_config_file(path, [&](Config& c) {
                    // The value is set on the configuration handed to the callback, not on a copy
                    // taken before the loop, so the other writers' latest values are carried
                    // along. The last round writes 100 + 60 = 160.
                    auto next = set_setting(c, key, std::to_string(100 + i));
                    if (next.is_err()) return false;
                    c = std::move(next).value();
                    return true;
                });
                // gtest failures do not cross the fork, so a child reports through its exit
                // status, which the parent checks below.
                if (r.is_err()) ::_exit(1);
            }
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Config end = read_back(contents(path));
    for (const char* key : keys) EXPECT_EQ(get_setting(end, key).value().value, "160") << key;
    // The administrator's first line has to outlive all 4 * 60 = 240 saves.
    EXPECT_EQ(contents(path).rfind("# Site settings, kept by hand.", 0), 0u);
}

// A configuration read once makes its token known: a later file with an
// error on another line that quotes it shows it masked once it leaves the
// process.
TEST(ConfigSecrets, TomlErrorQuotingTheTokenIsMaskedOnTheWayOut) {
    // This read is what registers the token for mask_secrets, so it has to come before the failing
    // one.
    ASSERT_TRUE(config_from_toml_text_svc("[console]\nenroll_token = \"NETCHK-99aa77bb\"\n").is_ok());
    // The last line repeats the token without quotes, which is not a TOML value, so the error
    // quotes that line.
    auto bad = config_from_toml_text_svc("[console]\nenroll_token = \"NETCHK-99aa77bb\"\nurl = NETCHK-99aa77bb\n");
    ASSERT_TRUE(bad.is_err());
    const std::string shown = mask_secrets(read_error_text(bad.error()));
    EXPECT_EQ(shown.find("NETCHK"), std::string::npos) << shown;
    // Proves that the error did quote the line. Without it, a message that shows no source text
    // would pass the check above.
    EXPECT_NE(shown.find("url = "), std::string::npos) << shown;
}
