/*
 * Exercises signature updates in layers: writing a bundle into a folder, one whole check against a
 * fake HTTPS server, the timed loop around the checks, and the nudge to the mail filter. The check
 * tests share a state whose reload signal merely counts and an updater whose nudge does the same,
 * so a result can be compared with what was downloaded, installed and signalled. The loop tests
 * replace the clock, the sleep and the check, so days of waiting pass at once and the results
 * follow a script. Expected messages come from the same catalog the code logs from, which keeps
 * the tests free of fixed wording.
 */
#include "vorlandmere/updates/updates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "test_util.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/red/testing/fake_https.hpp"

namespace vorlandmere::updates {
namespace {

using namespace std::chrono_literals;
using red::testing::FakeHttps;
using red::testing::Route;
using vorlandmere::testing::read_file;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;
using namespace testing;

std::string t(std::string_view key, const i18n::Args& args = {}) { return i18n::t(key, args); }

// Adds the comparison's result, 0 or 1, for each recorded request, so a path that was not asked
// for gives 0.
std::size_t requests_for(const FakeHttps& fake, std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path == path;
    return n;
}

// ------------------------------------------------------------------ install

TEST(InstallBundle, WritesTheInstalledNameAndRemovesOtherBundles) {
    TempDir tmp;
    const std::string dir = tmp / "a/b/signatures";
    ASSERT_EQ(::mkdir((tmp / "a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    write_file(dir + "/old.esig", "old");
    write_file(dir + "/notes.esig.bak", "keep");
    write_file(dir + "/main.hdb", "keep");
    // A file already at the temporary name stands for an install that was cut short; it must not
    // block the next one, even though the name is opened exclusively.
    write_file(dir + "/" + std::string(kTemporaryName), "leftover of a crash");
    ::umask(0077);
    // Under umask 0077 a file created with 0644 would end up as 0600, so the 0644 expected below
    // shows that the mode does not depend on the umask. The umask belongs to the whole process, so
    // it is set to 0022 before any assertion can leave the test.
    auto r = install_bundle(dir, "NEW BYTES");
    ::umask(0022);
    ASSERT_TRUE(r.is_ok()) << r.error();
    EXPECT_EQ(read_file(dir + "/vorlandmere-signatures.esig"), "NEW BYTES");
    EXPECT_EQ(mode_of(dir + "/vorlandmere-signatures.esig"), 0644u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/old.esig"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + std::string(kTemporaryName)));
    EXPECT_EQ(read_file(dir + "/notes.esig.bak"), "keep");
    EXPECT_EQ(read_file(dir + "/main.hdb"), "keep");
}

TEST(InstallBundle, MakesTheFolderWithItsParents) {
    TempDir tmp;
    // Neither x nor x/y exists yet, so making the last folder alone would fail.
    ASSERT_TRUE(install_bundle(tmp / "x/y/z", "B").is_ok());
    EXPECT_EQ(read_file(tmp / "x/y/z/vorlandmere-signatures.esig"), "B");
}

TEST(InstallBundle, APlantedLinkAtTheTemporaryNameIsNeverFollowed) {
    TempDir tmp;
    write_file(tmp / "victim", "precious");
    // Opening this name for writing in the ordinary way would go through the link and overwrite
    // the victim's contents.
    ASSERT_EQ(::symlink((tmp / "victim").c_str(), (tmp / std::string(kTemporaryName)).c_str()), 0);
    ASSERT_TRUE(install_bundle(tmp.path(), "NEW").is_ok());
    EXPECT_EQ(read_file(tmp / "victim"), "precious");
    EXPECT_EQ(read_file(tmp / "vorlandmere-signatures.esig"), "NEW");
    struct stat st {};
    // lstat looks at the name itself, so a link renamed into place would show up here, where stat
    // would report its target.
    ASSERT_EQ(::lstat((tmp / "vorlandmere-signatures.esig").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(InstallBundle, ErrorsNameTheStepAndKeepTheInstalledFile) {
    TempDir tmp;
    // The folder's place is taken by a file.
    write_file(tmp / "plain", "x");
    auto no_dir = install_bundle(tmp / "plain", "B");
    ASSERT_TRUE(no_dir.is_err());
    // The catalog key must not appear in the text, which would mean that the message was shown
    // without being looked up.
    EXPECT_EQ(no_dir.error().find("svc.upd"), std::string::npos);

    // The installed name is a non-empty folder: the rename fails.
    ASSERT_EQ(::mkdir((tmp / "vorlandmere-signatures.esig").c_str(), 0755), 0);
    // A file cannot be renamed over a folder, so the install gets as far as its last step and
    // fails there.
    write_file(tmp / "vorlandmere-signatures.esig/inside", "x");
    auto no_rename = install_bundle(tmp.path(), "B");
    ASSERT_TRUE(no_rename.is_err());
    // Filling in an empty error gives the fixed text before the detail, so the prefix identifies
    // the failed step whatever reason the system reports.
    EXPECT_TRUE(no_rename.error().starts_with(t("svc.upd.install_failed", {{"error", ""}}))) << no_rename.error();
    EXPECT_EQ(read_file(tmp / "vorlandmere-signatures.esig/inside"), "x");

    // A folder at the temporary name cannot be cleared away: nothing is written.
    TempDir other;
    // Unlinking does not remove a folder, and this one is not empty either, so the temporary name
    // stays taken and the exclusive open cannot succeed.
    ASSERT_EQ(::mkdir((other / std::string(kTemporaryName)).c_str(), 0755), 0);
    write_file(other / (std::string(kTemporaryName) + "/inside"), "x");
    auto no_write = install_bundle(other.path(), "B");
    ASSERT_TRUE(no_write.is_err());
    EXPECT_TRUE(no_write.error().starts_with(t("svc.upd.write_failed", {{"error", ""}}))) << no_write.error();
    EXPECT_FALSE(std::filesystem::exists(other / "vorlandmere-signatures.esig"));
}

// ------------------------------------------------------------------ check

class Check : public ::testing::Test {
protected:
    void SetUp() override {
        // The server offers serial 2 by default; tests replace single routes to get other answers.
        bundle_ = sign_bundle(2, {{"main.hdb", kHashLine}});
        fake_.set_route("/manifest.json", Route{200, manifest_for(2, bundle_)});
        fake_.set_route("/v2.esig", Route{200, bundle_});
    }
    // A state whose folder already holds an installed bundle of serial 1.
    void with_installed(service::testing::ConfigOverrides o = {}) {
        // The old bundle has a different hash line and so different bytes, which lets
        // installed_file() tell an untouched folder from an updated one.
        installed_ = sign_bundle(1, {{"main.hdb", std::string(64, 'd') + "\tOld-Sig\n"}});
        ASSERT_EQ(::mkdir((tmp_ / "signatures").c_str(), 0755), 0);
        // The bundle has to be in the folder before make_state, which loads the engine from there;
        // otherwise no serial 1 would be loaded to compare with.
        write_file(tmp_ / "signatures/vorlandmere-signatures.esig", installed_);
        // The extra slashes check that joining the address and a resource name gives a path with a
        // single slash.
        ts_ = make_state(tmp_.path(), url_ + "///", std::move(o));
        ASSERT_EQ(ts_.state->current_engine()->installed_serial(), 1u);
        // Counting in place of the real nudge keeps the test from running systemctl on the host.
        updater_.nudge_mail_filter = [this] { ++nudges_; };
    }
    // The default argument is evaluated on each call, so a flag set by one run does not stop the
    // next.
    UpdateResult run(red::StopFlag stop = red::new_stop_flag()) { return check_updates(*ts_.state, updater_, stop); }
    std::string installed_file() const { return read_file(ts_.signatures + "/vorlandmere-signatures.esig"); }

    // url_ is initialised from fake_, so fake_ has to be declared first; members are built in the
    // order they are declared.
    FakeHttps fake_;
    std::string url_ = fake_.url("");
    TempDir tmp_;
    TestState ts_;
    Updater updater_;
    int nudges_ = 0;
    std::string bundle_, installed_;
};

TEST_F(Check, InstallsANewerBundleAndAsksForOneReload) {
    with_installed();
    log::Capture logs;
    // The comparison covers both the kind of result and its serial, so Updated with another number
    // would fail as well.
    EXPECT_EQ(run(), UpdateResult(Updated{2}));
    EXPECT_EQ(installed_file(), bundle_);
    EXPECT_EQ(*ts_.reloads, 1);
    EXPECT_EQ(nudges_, 1);
    // Every trailing "/" went; only the two resources were asked for.
    auto reqs = fake_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/manifest.json");
    EXPECT_EQ(reqs[1].path, "/v2.esig");
    EXPECT_EQ(reqs[1].method, "GET");
    bool updated_logged = false;
    for (const auto& r : logs.records())
        if (r.message == t("svc.upd.updated")) {
            updated_logged = true;
            EXPECT_EQ(r.level, log::Level::Warn);
            // The file count is 1 because the bundle was signed with the single entry main.hdb.
            EXPECT_EQ(r.fields, (log::Fields{{"serie", "2"}, {"archivos", "1"}}));
        }
    EXPECT_TRUE(updated_logged) << logs.text();
}

TEST_F(Check, TheSameSerialIsUpToDateAndDownloadsNothing) {
    with_installed();
    // The server now names the serial already loaded. The route of v2.esig still answers, so a
    // needless download would be counted rather than refused.
    fake_.set_route("/manifest.json", Route{200, manifest_for(1, installed_)});
    EXPECT_EQ(run(), UpdateResult(UpToDate{}));
    EXPECT_EQ(requests_for(fake_, "/v2.esig"), 0u);
    EXPECT_EQ(*ts_.reloads, 0);
}

TEST_F(Check, NothingLoadedTakesSerialOne) {
    // with_installed() is left out, so no bundle is loaded and serial 1 has to count as newer. The
    // nudge is set here because that helper would have done it.
    ts_ = make_state(tmp_.path(), url_);
    updater_.nudge_mail_filter = [] {};
    const std::string one = sign_bundle(1, {{"main.hdb", kHashLine}});
    // Another file name than the default shows that the download follows the manifest's "bundle"
    // field.
    fake_.set_route("/manifest.json", Route{200, manifest_for(1, one, "one.esig")});
    fake_.set_route("/one.esig", Route{200, one});
    EXPECT_EQ(run(), UpdateResult(Updated{1}));
    EXPECT_EQ(installed_file(), one);
}

TEST_F(Check, UpdatesOffFailsForGood) {
    // make_state puts its own "enabled = true" first and the test's lines after it, so this one
    // wins.
    with_installed({{"updates", {"enabled = false"}}});
    EXPECT_EQ(run(), UpdateResult(Failed{false, t("updates.disabled")}));
    EXPECT_TRUE(fake_.requests().empty());
}

// Failures leave the installed bundle as it was and ask for no reload.
TEST_F(Check, FailuresInstallNothing) {
    with_installed();
    // Error messages carry the address in its display form, so the expected texts are built from
    // that form too.
    const std::string manifest_url = red::url_para_mostrar(url_ + "/manifest.json");
    const std::string bundle_url = red::url_para_mostrar(url_ + "/v2.esig");
    // The manifest for this bundle carries its true digest, so the digest check passes and the
    // signature is what fails. The bundle of serial 3 works alike: valid in itself, but announced
    // as 2.
    const std::string untrusted = sign_bundle(2, {{"main.hdb", kHashLine}}, untrusted_private_key());
    const std::string three = sign_bundle(3, {{"main.hdb", kHashLine}});
    struct Case {
        const char* name;
        Route manifest;
        Route bundle;
        bool transient;
        std::string message_start;
    };
    // `transient` separates failures worth an early retry, such as 503 and 429, from lasting ones
    // such as 404. An empty message_start matches any text, so those cases check the flag and the
    // untouched folder but not the wording. The oversized manifest is one byte over the limit,
    // which pins the boundary.
    const std::vector<Case> cases{
        {"503", Route{503, "busy"}, {}, true, t("svc.upd.query_failed", {{"url", manifest_url}, {"error", ""}})},
        {"429", Route{429, "slow down"}, {}, true, t("svc.upd.query_failed", {{"url", manifest_url}, {"error", ""}})},
        {"404", Route{404, "gone"}, {}, false, t("svc.upd.query_failed", {{"url", manifest_url}, {"error", ""}})},
        {"manifest over the limit", Route{200, std::string(kManifestLimit + 1, ' ')}, {}, false,
         t("svc.upd.bad_response", {{"url", manifest_url}, {"error", ""}})},
        {"manifest not UTF-8", Route{200, "{\"serial\": 2, \"bundle\": \"\xff.esig\"}"}, {}, true,
         t("svc.upd.bad_response", {{"url", manifest_url}, {"error", ""}})},
        {"manifest not JSON", Route{200, "serial=2"}, {}, false, ""},
        {"bundle 503", Route{200, manifest_for(2, bundle_)}, Route{503, ""}, true,
         t("svc.upd.download_failed", {{"url", bundle_url}, {"error", ""}})},
        {"bundle 404", Route{200, manifest_for(2, bundle_)}, Route{404, ""}, false,
         t("svc.upd.download_failed", {{"url", bundle_url}, {"error", ""}})},
        {"bad digest", Route{200, manifest_for(2, bundle_ + "x")}, Route{200, bundle_}, false,
         t("engine.update.sha256_mismatch")},
        {"bad signature", Route{200, manifest_for(2, untrusted)}, Route{200, untrusted}, false, ""},
        {"serial mismatch", Route{200, manifest_for(2, three)}, Route{200, three}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.set_route("/manifest.json", c.manifest);
        // A case with no bundle status of its own gets the good bundle, so a manifest error that
        // was ignored would lead to a visible install.
        fake_.set_route("/v2.esig", c.bundle.status ? c.bundle : Route{200, bundle_});
        UpdateResult r = run();
        ASSERT_TRUE(std::holds_alternative<Failed>(r));
        const auto& f = std::get<Failed>(r);
        EXPECT_EQ(f.transient, c.transient) << f.message;
        EXPECT_TRUE(f.message.starts_with(c.message_start)) << f.message;
        EXPECT_EQ(installed_file(), installed_);
        // The cases share one state and the counters are not reset, so they must still be 0 after
        // the last case.
        EXPECT_EQ(*ts_.reloads, 0);
        EXPECT_EQ(nudges_, 0);
        EXPECT_FALSE(std::filesystem::exists(ts_.signatures + "/" + std::string(kTemporaryName)));
    }
}

TEST_F(Check, AStopDuringADownloadEndsSoonAsAPassingFailure) {
    with_installed();
    Route slow{200};
    // 1,048,576 bytes at 20 a second take about 52,429 seconds, or some 14.6 hours, so an end
    // within seconds must come from the flag.
    slow.trickle = std::make_pair(1 << 20, 20.0);
    fake_.set_route("/v2.esig", slow);
    auto stop = red::new_stop_flag();
    // The flag is set from a second thread because run() blocks this one until the check ends.
    std::thread stopper([&] {
        std::this_thread::sleep_for(1s);
        stop->store(true);
    });
    const auto before = std::chrono::steady_clock::now();
    UpdateResult r = run(stop);
    const auto took = std::chrono::steady_clock::now() - before;
    // Joined before the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    stopper.join();
    ASSERT_TRUE(std::holds_alternative<Failed>(r));
    EXPECT_TRUE(std::get<Failed>(r).transient);
    EXPECT_NE(std::get<Failed>(r).message.find(t("svc.red.stopped")), std::string::npos) << std::get<Failed>(r).message;
    EXPECT_LT(took, 6s);  // the download alone would last half a day
    EXPECT_EQ(installed_file(), installed_);
}

TEST_F(Check, ConcurrentChecksDownloadAndSignalOnce) {
    with_installed();
    Route delayed{200, bundle_};
    // The delay keeps the first download open for two seconds, long enough for the other two
    // checks to start and meet it.
    delayed.delay_secs = 2;
    fake_.set_route("/v2.esig", delayed);
    // Sized in advance, so each thread writes to an element of its own and the references stay
    // valid.
    std::vector<UpdateResult> results(3);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = run(); });
    for (auto& th : threads) th.join();
    int updated = 0, up_to_date = 0;
    for (const auto& r : results) {
        updated += std::holds_alternative<Updated>(r);
        up_to_date += std::holds_alternative<UpToDate>(r);
    }
    EXPECT_EQ(updated, 1);
    // The recorded reload signal loads no engine, so nothing in the signal itself tells the two
    // later checks that serial 2 is in place.
    EXPECT_EQ(up_to_date, 2);
    EXPECT_EQ(requests_for(fake_, "/v2.esig"), 1u);
    EXPECT_EQ(*ts_.reloads, 1);
    EXPECT_EQ(nudges_, 1);
}

TEST_F(Check, AWaitForTheLockEndsWithTheStopFlag) {
    with_installed();
    // The lock stays held until the test ends, so the check cannot get past it and has to leave
    // through the flag, set after 300 ms.
    std::unique_lock held(updater_.install_mu);
    auto stop = red::new_stop_flag();
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop->store(true);
    });
    const auto before = std::chrono::steady_clock::now();
    UpdateResult r = run(stop);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    ASSERT_TRUE(std::holds_alternative<Failed>(r));
    EXPECT_TRUE(std::get<Failed>(r).transient);
    // The bundle is fetched under the lock, so giving up on the wait means no download.
    EXPECT_EQ(requests_for(fake_, "/v2.esig"), 0u);
}

// ------------------------------------------------------------------ thread

struct Drive {
    ManualClock clock;
    std::vector<std::chrono::steady_clock::time_point> checks;
    std::vector<UpdateResult> script;  // results in order; the last repeats
    std::size_t limit = 0;              // stop after this many checks
    red::StopFlag stop = red::new_stop_flag();

    // The lambdas keep a pointer to this Drive, so it has to stay in place until updates_thread
    // has returned.
    ThreadOptions options() {
        ThreadOptions o;
        o.clock = clock.clock();
        // Sleeping moves the manual clock forward by the time asked for and returns at once, so
        // the loop sees hours pass without waiting.
        o.sleep = [this](std::chrono::milliseconds d) { clock.advance(d); };
        o.check = [this](const red::StopFlag&) {
            checks.push_back(clock.clock().monotonic());
            // With six results the seventh check takes index min(6, 5) = 5, the last one. The
            // script must not be empty: size() - 1 would wrap around and the index would fall
            // outside it.
            UpdateResult r = script[std::min(checks.size() - 1, script.size() - 1)];
            // The flag is set while the last check runs, so the loop still receives and logs that
            // result before it ends.
            if (checks.size() >= limit) stop->store(true);
            return r;
        };
        return o;
    }
    // Minutes between the start and the first check, then between checks.
    std::vector<long> gaps(std::chrono::steady_clock::time_point start) const {
        std::vector<long> out;
        auto prev = start;
        for (auto c : checks) {
            // The gaps are counted in whole seconds, so a wait of two minutes gives 120.
            out.push_back(std::chrono::duration_cast<std::chrono::seconds>(c - prev).count());
            prev = c;
        }
        return out;
    }
};

std::vector<log::Capture::Record> with_message(const log::Capture& c, const std::string& message) {
    std::vector<log::Capture::Record> out;
    for (auto& r : c.records())
        if (r.message == message) out.push_back(r);
    return out;
}

class Thread : public ::testing::Test {
protected:
    void SetUp() override {
        // No server is needed at this address: the scripted tests replace the check, and the one
        // on the real clock stops long before its first check is due.
        ts_ = make_state(tmp_.path(), "https://127.0.0.1:9", {{"updates", {"interval_minutes = 60"}}});
    }
    // Runs the loop on the calling thread, so it returns once the script's limit has set the stop
    // flag. The start time is read first, as gaps() measures the first wait from it.
    void run_thread(Drive& d, std::chrono::milliseconds first = 20s) {
        start_ = d.clock.clock().monotonic();
        updates_thread(d.stop, ts_.state, updater_, first, d.options());
    }
    TempDir tmp_;
    TestState ts_;
    Updater updater_;
    std::chrono::steady_clock::time_point start_;
};

TEST_F(Thread, PassingFailuresBackOffThenTheServerIsBack) {
    Drive d;
    const Failed busy{true, "busy"};
    // Five failures, then a success that repeats for the sixth and seventh checks. The fifth
    // failure is followed by a wait of a full period, as the back-off does not go beyond it.
    d.script = {busy, busy, busy, busy, busy, UpToDate{}};
    d.limit = 7;
    log::Capture logs;
    run_thread(d);
    // 20 s, then 2, 5, 15, 30 min, then the period (60), and after the
    // recovery the period again.
    EXPECT_EQ(d.gaps(start_), (std::vector<long>{20, 120, 300, 900, 1800, 3600, 3600}));
    auto errors = with_message(logs, t("svc.upd.error", {{"error", "busy"}}));
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0].level, log::Level::Warn);
    // Only the first failure of a row is a warning; the repeats go to debug, and the count of the
    // row travels in their fields.
    for (std::size_t i = 1; i < errors.size(); ++i) EXPECT_EQ(errors[i].level, log::Level::Debug);
    EXPECT_EQ(errors[4].fields, (log::Fields{{"fallos_seguidos", "5"}}));
    auto back = with_message(logs, t("svc.upd.server_back"));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].fields, (log::Fields{{"fallos", "5"}}));
    // Serial 0 stands for an engine with no bundle loaded. Two checks found nothing newer, but the
    // line appears once.
    EXPECT_EQ(with_message(logs, t("svc.upd.up_to_date_serial", {{"serial", "0"}})).size(), 1u);
}

TEST_F(Thread, LastingFailuresWarnOnceADay) {
    Drive d;
    d.script = {Failed{false, "gone"}};
    d.limit = 200;  // 60-min period: a little over eight days
    log::Capture logs;
    run_thread(d);
    // A lasting failure gets no early retry, so each gap is the plain period.
    for (std::size_t i = 1; i < d.checks.size(); ++i) EXPECT_EQ(d.checks[i] - d.checks[i - 1], 60min);
    std::size_t warns = 0;
    for (const auto& r : with_message(logs, t("svc.upd.error", {{"error", "gone"}}))) warns += r.level == log::Level::Warn;
    // The first failure, then one warning for each full day after it.
    const auto span = d.checks.back() - d.checks.front();
    // 200 checks an hour apart span 199 hours; 199 / 24 is 8 in whole days, which gives 1 + 8 = 9
    // warnings.
    EXPECT_EQ(warns, 1 + static_cast<std::size_t>(span / 24h));
}

TEST_F(Thread, UpToDateIsLoggedOnceUntilSomethingChanges) {
    Drive d;
    // Ten quiet checks, one passing failure and one more quiet check make up the twelve that the
    // limit allows.
    d.script.assign(10, UpToDate{});
    d.script.emplace_back(std::in_place_type<Failed>, true, "x");
    d.script.emplace_back(std::in_place_type<UpToDate>);
    d.limit = 12;
    log::Capture logs;
    run_thread(d);
    const std::string up = t("svc.upd.up_to_date_serial", {{"serial", "0"}});
    auto got = with_message(logs, up);
    ASSERT_EQ(got.size(), 2u);  // the first one, and after the recovery
    EXPECT_EQ(got[0].level, log::Level::Info);
}

TEST_F(Thread, UpdatedLogsAndStaysQuietAfter) {
    Drive d;
    // The third check repeats UpToDate, so two quiet checks follow the update and neither may log
    // the up-to-date line.
    d.script = {Updated{7}, UpToDate{}};
    d.limit = 3;
    log::Capture logs;
    run_thread(d);
    auto got = with_message(logs, t("svc.upd.auto_updated"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fields, (log::Fields{{"serie", "7"}}));
    EXPECT_TRUE(with_message(logs, t("svc.upd.up_to_date_serial", {{"serial", "0"}})).empty());
}

TEST_F(Thread, AShortIntervalWaitsItsOwnLengthFirstAndFifteenMinutesAfter) {
    // The file's check refuses periods under 15 minutes; a record made
    // otherwise may still carry one.
    auto cfg = std::make_shared<config::Config>(*ts_.state->current_config());
    cfg->updates.interval_minutes = 5;
    cfg->updates.check_on_start = false;
    ts_.state->config.store(cfg);
    const auto delay = first_delay(ts_.state->current_config()->updates);
    EXPECT_EQ(delay, 5min);
    Drive d;
    d.script = {UpToDate{}};
    d.limit = 3;
    run_thread(d, delay);
    // The first wait is the 5 minutes passed in (300 s); after that the floor of 15 minutes
    // applies instead of the configured 5, giving 900 s twice.
    EXPECT_EQ(d.gaps(start_), (std::vector<long>{300, 900, 900}));

    config::Updates on_start;
    on_start.check_on_start = true;
    EXPECT_EQ(first_delay(on_start), 20s);
}

TEST_F(Thread, EndsWithinASliceOfTheStop) {
    auto stop = red::new_stop_flag();
    // Uses the real clock and sleep. The first check is an hour away, so the thread is in its
    // first wait when the flag is set.
    std::thread th([&] { updates_thread(stop, ts_.state, updater_, std::chrono::hours(1)); });
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    stop->store(true);
    th.join();
    // One long sleep would hold the join up for the hour; the bound requires a wait that looks at
    // the flag in between.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // not the hour
}

TEST(Start, UpdatesOffStartsNoThread) {
    TempDir tmp;
    auto ts = make_state(tmp.path(), "https://127.0.0.1:9", {{"updates", {"enabled = false"}}});
    log::Capture logs;
    auto handle = updates_start(ts.state, std::make_shared<Updater>());
    EXPECT_FALSE(handle.has_thread());
    auto got = with_message(logs, t("svc.upd.disabled"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, log::Level::Warn);
}

TEST(Start, LogsTheAddressWithoutItsSecrets) {
    TempDir tmp;
    // The address has a user, a password and a query token; the logged field below keeps the
    // scheme, host, port and path alone.
    auto ts = make_state(tmp.path(), "https://user:pw@127.0.0.1:9/feed?token=s3cret");
    log::Capture logs;
    auto handle = updates_start(ts.state, std::make_shared<Updater>());
    EXPECT_TRUE(handle.has_thread());
    auto got = with_message(logs, t("svc.upd.active"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fields, (log::Fields{{"cada_minutos", "60"}, {"url", "https://127.0.0.1:9/feed"}}));
    service::module_handle_stop(std::move(handle));
}

// ------------------------------------------------------------------ mail filter

TEST(MailFilter, SystemctlGetsTheThreeArgumentsAndTheNullDevice) {
    TempDir tmp;
    const std::string bin = tmp / "bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    // Unlike a script that moves its output into place, this one writes directly: the files are
    // read as soon as reload_mail_filter() returns, so that call has to wait for the script to
    // end.
    write_file(bin + "/systemctl",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + tmp.path() + "/args\n"
               "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
               "printf '%s\\n' \"$links\" > " + tmp.path() + "/stdio\n");
    ASSERT_EQ(::chmod((bin + "/systemctl").c_str(), 0755), 0);
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv; an
    // unset PATH becomes an empty string.
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    reload_mail_filter();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(read_file(tmp / "args"), "--no-block\ntry-reload-or-restart\nvorlandmere-anv-milter.service\n");
    EXPECT_EQ(read_file(tmp / "stdio"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(MailFilter, NoSystemctlIsSilent) {
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    // With an empty folder as the whole PATH the lookup of systemctl finds nothing, as on a host
    // without systemd.
    TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    reload_mail_filter();  // returns, nothing to see
    ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace vorlandmere::updates
