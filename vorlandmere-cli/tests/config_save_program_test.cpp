// The config command as users run it against a file of their own: saves
// that keep the administrator's text and every concurrent edit, the texts a
// user without the right gets, and local commands that only look.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_in_sandbox.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::zivize {
namespace {

namespace fs = std::filesystem;
using vorlandmere::testing::read_file;
using vorlandmere::testing::RunResult;
using vorlandmere::testing::write_file;

std::string t(const char* key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang::Es, key, args); }

class ConfigSaveProgram : public testing::ProgramInSandbox {
protected:
    // The program as uid 4242, with no groups.
    RunResult as_user(std::vector<std::string> words) {
        words.insert(words.begin(), {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", VORLANDMERE_ZIVIZE,
                                     "--config", config_});
        return vorlandmere::testing::run_program(words, {}, 60);
    }
    // Every path under the sandbox, to tell that nothing was created.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(sandbox_->root())) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Four runs at a time on four keys, sixty saves each: every key ends with
// its last value, each run having said it saved.
TEST_F(ConfigSaveProgram, ConcurrentSetsOnDifferentKeysKeepEveryLastValue) {
    // On a disk, not the sandbox's tmpfs: a real flush keeps each save
    // long enough under the lock for stale records to queue behind it.
    vorlandmere::testing::TempDir disk;
    write_file(disk / "c.toml", read_file(config_));
    config_ = disk / "c.toml";
    const char* keys[] = {"engine.max_scan_size_mb", "engine.max_extracted_mb", "quarantine.max_size_mb",
                          "quarantine.retention_days"};
    std::vector<std::thread> runs;
    std::atomic<int> failed{0};
    for (const char* key : keys)
        runs.emplace_back([&, key] {
            for (int i = 1; i <= 60; ++i) {
                auto r = zivize({"--sin-daemon", "config", "establecer", key, std::to_string(100 + i)});
                if (r.status != 0) ++failed;
            }
        });
    for (auto& r : runs) r.join();
    EXPECT_EQ(failed.load(), 0);
    auto end = config::load_config(config_);
    ASSERT_TRUE(end.is_ok());
    for (const char* key : keys) EXPECT_EQ(config::get_setting(*end, key).value().value, "160") << key;
}

// The administrator's comments, order and unset keys survive a save of
// one key: the file differs by that value alone.
TEST_F(ConfigSaveProgram, SaveChangesTheAdministratorsFileByTheValueAlone) {
    const std::string before = "# Kept by hand; see the wiki.\n" + read_file(config_) + "# end of site settings\n";
    write_file(config_, before);
    // Only the file: no service runs here.
    auto r = zivize({"--sin-daemon", "config", "establecer", "realtime.enabled", "si"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = before;
    ASSERT_EQ(expected.find("[realtime]\nenabled = false\n"), expected.find("[realtime]"));
    expected.replace(expected.find("enabled = false"), 15, "enabled = true");
    EXPECT_EQ(read_file(config_), expected);
    auto on = zivize({"--sin-daemon", "config", "establecer", "quarantine.retention_days", "7"});
    ASSERT_EQ(on.status, 0) << on.err;
    // The key the file left unset goes at the end of its own section.
    const std::size_t q = expected.find("[quarantine]\n");
    const std::size_t end_of_q = expected.find('\n', expected.find("dir = ", q)) + 1;
    expected.insert(end_of_q, "retention_days = 7\n");
    EXPECT_EQ(read_file(config_), expected);
}

// A user who may not write the system's file is told root is needed, and
// nothing is written; once root saved a user's own file, that user still
// saves it.
TEST_F(ConfigSaveProgram, UserWithoutTheRightIsToldRootIsNeeded) {
    const std::string before = read_file(config_);
    auto r = as_user({"--sin-daemon", "config", "establecer", "engine.max_scan_size_mb", "5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("vorlandmere: " + t("client.needs_root", {{"path", config_}}) + ": ", 0), 0u) << r.err;
    EXPECT_EQ(read_file(config_), before);

    const std::string home = sandbox_->root() + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
    const std::string mine = home + "/c.toml";
    write_file(mine, before);
    ASSERT_EQ(::chown(mine.c_str(), 4242, 4242), 0);
    auto by_root = vorlandmere::testing::run_program(
        {VORLANDMERE_ZIVIZE, "--sin-daemon", "--config", mine, "config", "establecer", "engine.max_scan_size_mb", "6"}, {}, 60);
    ASSERT_EQ(by_root.status, 0) << by_root.err;
    auto again = vorlandmere::testing::run_program(
        {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", VORLANDMERE_ZIVIZE, "--sin-daemon",
         "--config", mine, "config", "establecer", "engine.max_scan_size_mb", "7"},
        {}, 60);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(config::get_setting(config::load_config(mine).value(), "engine.max_scan_size_mb").value().value, "7");
}

// Local commands that only look create nothing; what this user may not
// read is said to be unavailable, never shown as empty.
TEST_F(ConfigSaveProgram, LocalLookingCreatesNothingAndUnreadableIsNoEmptyResult) {
    const auto before = tree();
    auto got = zivize({"--sin-daemon", "config", "obtener", "engine.max_scan_size_mb"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(tree(), before);

    // Root's events file and store, which uid 4242 may not read.
    ASSERT_EQ(::mkdir((sandbox_->root() + "/log").c_str(), 0700), 0);
    write_file(sandbox_->root() + "/log/events.jsonl", "");
    ASSERT_EQ(::mkdir((sandbox_->root() + "/quarantine").c_str(), 0700), 0);
    write_file(sandbox_->root() + "/quarantine/quarantine.key", std::string(32, 'k'));
    ASSERT_EQ(::chmod((sandbox_->root() + "/quarantine/quarantine.key").c_str(), 0600), 0);

    auto events = as_user({"--sin-daemon", "eventos"});
    EXPECT_EQ(events.status, 2);
    EXPECT_EQ(events.out.find(t("cli.events.none")), std::string::npos) << events.out;
    EXPECT_NE(events.err.find(t("client.no_events")), std::string::npos) << events.err;

    auto estado = as_user({"--sin-daemon", "estado"});
    EXPECT_EQ(estado.status, 2);
    EXPECT_NE(estado.out.find(t("client.no_quarantine")), std::string::npos) << estado.out;
    EXPECT_EQ(estado.out.find(t("count.files.other", {{"n", "0"}})), std::string::npos) << estado.out;
}

}  // namespace
}  // namespace vorlandmere::zivize
