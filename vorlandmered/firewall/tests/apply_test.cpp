// Applying, confirming and reverting the firewall against the real table in
// this test program's own network namespace (see main.cpp), with a state
// folder of each test's own and countdowns of about a second.
#include "vorlandmere/firewall_service/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/firewall/c2.hpp"
#include "vorlandmere/firewall/nft.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "log_capture.hpp"
#include "net_fixtures.hpp"

using namespace vorlandmere;
using namespace vorlandmere::firewall_service;
using namespace std::chrono_literals;
using vorlandmere::testing::read_file;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

namespace {

using vorlandmere::firewall::fakes::LogCapture;

config::Firewall section_blocking(const std::string& address) {
    config::Firewall s = config::firewall_default();
    s.enabled = true;
    s.bloqueadas = {address};
    return s;
}

config::Firewall section_off() {
    config::Firewall s = config::firewall_default();
    s.enabled = false;
    return s;
}

class FirewallApply : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(firewall::delete_tables().is_ok());
        firewall::C2Settings c2;
        c2.folder = folder;
        c2.nft.paths = {nft_wrapper()};
        state = std::make_shared<FirewallState>(c2);
        settings.host.other_firewalls = [] { return std::vector<std::string>{}; };
        settings.host.ssh_sessions = [] { return std::vector<firewall::SshSession>{}; };
        settings.host.now = [] { return int64_t{1767225600}; };
        settings.countdown = 1s;
    }
    void TearDown() override {
        // A change left pending must not be reverted under a later test.
        std::lock_guard lk(state->mu);
        state->applied.pending.reset();
    }

    // nft itself, except that an application (`-f`) fails while the file
    // `fail` exists.
    std::string nft_wrapper() {
        std::string nft = firewall::find_nft().value_or("/usr/sbin/nft");
        std::string path = tmp / "nft";
        write_file(path, "#!/bin/sh\n"
                         "if [ \"$1\" = -f ] && [ -e '" + tmp / "fail" + "' ]; then\n"
                         "  echo 'Error: refused by the test' >&2; exit 1\n"
                         "fi\n"
                         "exec " + nft + " \"$@\"\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::optional<std::string> listing() { return firewall::nft_list_table(); }
    std::optional<PendingChange> pending() {
        std::lock_guard lk(state->mu);
        return state->applied.pending;
    }
    AppliedState applied() {
        std::lock_guard lk(state->mu);
        return state->applied;
    }
    // Waits up to five seconds for the pending change to go.
    // Until the countdown reverted the change and its thread is done with
    // what the test owns (the nft wrapper, the log capture): it raises the
    // generation last.
    bool wait_no_pending() {
        uint64_t before = 0;
        {
            std::lock_guard lk(state->mu);
            if (!state->applied.pending) return true;
            // Its revert has not begun: it takes this lock first.
            before = state->generation.value();
        }
        for (int i = 0; i < 500; ++i) {
            if (!pending()) break;
            std::this_thread::sleep_for(10ms);
        }
        if (pending()) return false;
        return state->generation.wait_beyond(before, std::chrono::steady_clock::now() + 10s) > before;
    }
    std::string confirmed_file() { return read_file(folder + "/confirmado.toml"); }

    TempDir tmp;
    std::string folder = tmp / "firewall";
    std::shared_ptr<FirewallState> state;
    ApplySettings settings;
    LogCapture logs;
};

}  // namespace

TEST_F(FirewallApply, FirstStartWritesAndAppliesTheConfiguredSection) {
    const auto a = section_blocking("203.0.113.7");
    firewall_start(state, a, settings);
    EXPECT_EQ(confirmed_file(), config::firewall_section_to_toml(a));
    const auto table = listing();
    ASSERT_TRUE(table);
    EXPECT_NE(table->find("203.0.113.7"), std::string::npos);
    EXPECT_FALSE(pending());
    EXPECT_FALSE(applied().unconfirmed);
    EXPECT_EQ(logs.text().find("sin confirmar"), std::string::npos);
    EXPECT_NE(logs.text().find("firewall aplicado"), std::string::npos);

    // The same section again only lists the table.
    const uint64_t runs = firewall::nft_runs_started();
    {
        std::lock_guard lk(state->mu);
        EXPECT_TRUE(apply_firewall(*state, a, {}, settings));
    }
    EXPECT_EQ(firewall::nft_runs_started() - runs, 1u);
}

TEST_F(FirewallApply, StartWithADifferingConfirmedSectionAppliesTheConfirmedOne) {
    const auto confirmed = section_blocking("203.0.113.7");
    std::filesystem::create_directories(folder);
    write_file(folder + "/confirmado.toml", config::firewall_section_to_toml(confirmed));
    firewall_start(state, section_blocking("203.0.113.8"), settings);

    const auto table = listing();
    ASSERT_TRUE(table);
    EXPECT_NE(table->find("203.0.113.7"), std::string::npos);
    EXPECT_EQ(table->find("203.0.113.8"), std::string::npos);
    EXPECT_TRUE(applied().unconfirmed);
    EXPECT_FALSE(pending());
    EXPECT_NE(logs.text().find("el firewall tiene cambios sin confirmar: se aplica la última configuración "
                               "confirmada. Aplíquelos con «vorlandmere-zivize firewall aplicar»"),
              std::string::npos);
}

TEST_F(FirewallApply, StartWithAnUnreadableConfirmedSectionPutsTheConfiguredOneOnProbation) {
    settings.countdown = 1h;
    std::filesystem::create_directories(folder);
    write_file(folder + "/confirmado.toml", "enabled = \"x\"\n");
    const auto configured = section_blocking("203.0.113.8");
    firewall_start(state, configured, settings);

    const auto p = pending();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->toml, config::firewall_section_to_toml(configured));
    EXPECT_FALSE(p->previous_listing) << "no table existed before";
    ASSERT_TRUE(listing());
    EXPECT_NE(listing()->find("203.0.113.8"), std::string::npos);
    EXPECT_TRUE(applied().error);
    EXPECT_NE(logs.text().find("no se pudo leer la configuración confirmada"), std::string::npos);
    EXPECT_NE(logs.text().find("PENDIENTE de confirmación"), std::string::npos);
}

TEST_F(FirewallApply, UnconfirmedReloadsAreRevertedToTheTableBeforeTheFirst) {
    firewall_start(state, section_blocking("203.0.113.7"), settings);
    const auto c2 = config::parse_fw_address("45.9.1.1").value();
    state->c2.block({c2}, "Trojan.Test", int64_t{1} << 40);
    const auto before = listing();
    ASSERT_TRUE(before);
    ASSERT_NE(before->find("45.9.1.1"), std::string::npos);

    const auto b = section_blocking("203.0.113.8");
    firewall_reload(state, b, settings);
    const auto first = pending();
    ASSERT_TRUE(first);
    EXPECT_NE(logs.text().find("firewall: cambio aplicado, PENDIENTE de confirmación"), std::string::npos);
    EXPECT_NE(logs.text().find("segundos"), std::string::npos);
    EXPECT_NE(listing()->find("203.0.113.8"), std::string::npos);

    // The same section again: no second timer, no application; the one nft
    // run is the listing that measures the status figures after a reload.
    const uint64_t runs = firewall::nft_runs_started();
    firewall_reload(state, b, settings);
    EXPECT_EQ(firewall::nft_runs_started(), runs + 1);
    EXPECT_EQ(pending()->serial, first->serial);

    // Another section replaces the change but keeps the listing from before
    // the first.
    firewall_reload(state, section_blocking("203.0.113.9"), settings);
    const auto second = pending();
    ASSERT_TRUE(second);
    EXPECT_NE(second->serial, first->serial);
    EXPECT_EQ(second->previous_listing, before);

    ASSERT_TRUE(wait_no_pending());
    EXPECT_EQ(listing(), before);
    EXPECT_NE(logs.text().find("firewall: el cambio no se confirmó a tiempo y se revirtió"), std::string::npos);
    const auto s = applied();
    EXPECT_TRUE(s.reverted);
    EXPECT_TRUE(s.unconfirmed);
    EXPECT_EQ(s.applied_text, before);
    const auto set = firewall::nft_list_set("c2_4");
    EXPECT_NE(std::find(set.begin(), set.end(), "45.9.1.1"), set.end());
}

TEST_F(FirewallApply, ConfirmAndRevert) {
    firewall_start(state, section_blocking("203.0.113.7"), settings);
    const auto b = section_blocking("203.0.113.8");
    firewall_reload(state, b, settings);
    ASSERT_TRUE(pending());
    const auto live = listing();

    ASSERT_TRUE(confirm_firewall_change(*state).is_ok());
    EXPECT_EQ(confirmed_file(), config::firewall_section_to_toml(b));
    EXPECT_NE(logs.text().find("firewall: cambio confirmado"), std::string::npos);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(listing(), live) << "the timer of a confirmed change does nothing";

    auto confirm = confirm_firewall_change(*state);
    ASSERT_FALSE(confirm.is_ok());
    EXPECT_EQ(confirm.error(), "no hay ningún cambio pendiente de confirmación");
    auto revert = revert_firewall_change(*state);
    ASSERT_FALSE(revert.is_ok());
    EXPECT_EQ(revert.error(), "no hay ningún cambio pendiente");
}

TEST_F(FirewallApply, RevertWithNoEarlierTableRemovesIt) {
    settings.countdown = 1h;
    firewall_start(state, section_off(), settings);
    ASSERT_FALSE(listing());
    firewall_reload(state, section_blocking("203.0.113.7"), settings);
    ASSERT_TRUE(listing());
    ASSERT_TRUE(revert_firewall_change(*state).is_ok());
    EXPECT_FALSE(listing());
    EXPECT_FALSE(pending());
    EXPECT_TRUE(applied().reverted);
    EXPECT_NE(logs.text().find("firewall: cambio revertido a pedido"), std::string::npos);
}

TEST_F(FirewallApply, AFailedReloadKeepsThePendingChangeAndItsTimer) {
    settings.countdown = 1500ms;
    firewall_start(state, section_blocking("203.0.113.7"), settings);
    const auto before = listing();
    firewall_reload(state, section_blocking("203.0.113.8"), settings);
    const auto first = pending();
    ASSERT_TRUE(first);
    const auto live = listing();

    write_file(tmp / "fail", "");
    firewall_reload(state, section_blocking("203.0.113.9"), settings);
    std::filesystem::remove(tmp / "fail");
    EXPECT_NE(logs.text().find("firewall: no se pudo aplicar; queda la configuración anterior"), std::string::npos);
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->serial, first->serial);
    EXPECT_EQ(listing(), live);
    EXPECT_TRUE(applied().error);

    ASSERT_TRUE(wait_no_pending());
    EXPECT_EQ(listing(), before);
}

TEST_F(FirewallApply, AReloadThatDisablesRemovesTheTableAndIsConfirmed) {
    settings.countdown = 1h;
    firewall_start(state, section_blocking("203.0.113.7"), settings);
    firewall_reload(state, section_blocking("203.0.113.8"), settings);
    ASSERT_TRUE(pending());

    firewall_reload(state, section_off(), settings);
    EXPECT_FALSE(listing());
    EXPECT_FALSE(pending());
    EXPECT_NE(logs.text().find("firewall apagado: tabla quitada"), std::string::npos);
    EXPECT_EQ(confirmed_file(), config::firewall_section_to_toml(section_off()));
}

// The probation mark exists exactly while a change is pending, whichever
// way the change ends.
TEST_F(FirewallApply, TheMarkFollowsThePendingChange) {
    settings.countdown = 1h;
    const std::string mark = folder + "/pendiente";
    firewall_start(state, section_blocking("203.0.113.7"), settings);
    EXPECT_FALSE(std::filesystem::exists(mark));
    struct Ending {
        const char* name;
        std::function<void()> end;
    };
    const Ending endings[] = {
        {"confirm", [&] { ASSERT_TRUE(confirm_firewall_change(*state).is_ok()); }},
        {"revert", [&] { ASSERT_TRUE(revert_firewall_change(*state).is_ok()); }},
        {"stop", [&] { firewall_stop(*state); }},
        {"direct application", [&] { firewall_reload(state, section_off(), settings); }},
    };
    int n = 0;
    for (const Ending& e : endings) {
        const auto change = section_blocking("203.0.113." + std::to_string(20 + n++));
        firewall_reload(state, change, settings);
        ASSERT_TRUE(pending()) << e.name;
        EXPECT_EQ(read_file(mark), config::firewall_section_to_toml(change)) << e.name;
        e.end();
        EXPECT_FALSE(pending()) << e.name;
        EXPECT_FALSE(std::filesystem::exists(mark)) << e.name;
        firewall_reload(state, section_blocking("203.0.113.7"), settings);
        if (pending()) {
            ASSERT_TRUE(confirm_firewall_change(*state).is_ok());
        }
    }
    // A mark left by a process that died goes at the next start.
    write_file(mark, "");
    firewall_start(state, section_blocking("203.0.113.7"), settings);
    EXPECT_FALSE(std::filesystem::exists(mark));
}

// The stop reverts like the countdown would; a failed revert keeps the mark
// for the restore after the stop.
TEST_F(FirewallApply, StopRevertsAPendingChange) {
    settings.countdown = 1h;
    firewall_start(state, section_blocking("203.0.113.7"), settings);
    const auto before = listing();
    firewall_reload(state, section_blocking("203.0.113.8"), settings);
    firewall_stop(*state);
    EXPECT_EQ(listing(), before);
    EXPECT_NE(logs.text().find("se detiene con un cambio sin confirmar"), std::string::npos);

    firewall_reload(state, section_blocking("203.0.113.9"), settings);
    const auto live = listing();
    write_file(tmp / "fail", "");
    firewall_stop(*state);
    std::filesystem::remove(tmp / "fail");
    EXPECT_EQ(listing(), live);
    EXPECT_TRUE(std::filesystem::exists(folder + "/pendiente"));
    EXPECT_NE(logs.text().find("no se pudo revertir el cambio sin confirmar"), std::string::npos);

    // The restore after the stop: the confirmed section, with the C2 blocks
    // of the file.
    const auto c2 = config::parse_fw_address("45.9.1.1").value();
    firewall::write_c2_list(folder, {{"Trojan.Test", int64_t{1} << 40, c2}});
    firewall::C2Settings c2_settings = state->c2.settings();
    ASSERT_TRUE(restore_confirmed_firewall(c2_settings, settings).is_ok());
    const auto restored = listing();
    ASSERT_TRUE(restored);
    EXPECT_NE(restored->find("203.0.113.7"), std::string::npos);
    EXPECT_EQ(restored->find("203.0.113.9"), std::string::npos);
    EXPECT_NE(restored->find("45.9.1.1"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder + "/pendiente"));
    // Without the mark it does nothing.
    const uint64_t runs = firewall::nft_runs_started();
    ASSERT_TRUE(restore_confirmed_firewall(c2_settings, settings).is_ok());
    EXPECT_EQ(firewall::nft_runs_started(), runs);
    // Without a confirmed state to go back to, or with one that cannot be
    // read, the unconfirmed table does not stay in force either: it goes,
    // and the message says so (no service runs to keep anything pending).
    for (const char* confirmed : {"", "enabled = \"x\"\n"}) {
        // The service ends with the change pending, as after a crash.
        firewall_reload(state, section_blocking("203.0.113.9"), settings);
        ASSERT_NE(listing().value_or("").find("203.0.113.9"), std::string::npos);
        {
            std::lock_guard lk(state->mu);
            state->applied.pending.reset();
        }
        ASSERT_TRUE(std::filesystem::exists(folder + "/pendiente"));
        std::filesystem::remove(folder + "/confirmado.toml");
        if (*confirmed) write_file(folder + "/confirmado.toml", confirmed);
        auto none = restore_confirmed_firewall(c2_settings, settings);
        ASSERT_TRUE(none.is_err());
        EXPECT_FALSE(listing()) << confirmed;
        EXPECT_FALSE(std::filesystem::exists(folder + "/pendiente"));
        EXPECT_NE(none.error().find("se quitó el cambio sin confirmar"), std::string::npos) << none.error();
        EXPECT_EQ(none.error().find("pendiente de confirmación"), std::string::npos) << none.error();
        write_confirmed_state(folder, section_blocking("203.0.113.7"));
    }
}

// A revert puts the table back as it was, with its timed elements run down
// by the time the change was on probation: a temporary exception keeps its
// end instead of starting its remaining minute anew.
TEST_F(FirewallApply, RevertKeepsTheEndOfATemporaryException) {
    settings.countdown = 1h;
    auto with_temporary = section_blocking("203.0.113.7");
    with_temporary.excepciones_temporales = {"192.0.2.50 hasta 2026-01-01T00:01"};  // 60 s after the host's now
    firewall_start(state, with_temporary, settings);
    firewall_reload(state, section_blocking("203.0.113.8"), settings);
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(revert_firewall_change(*state).is_ok());
    const auto table = listing();
    ASSERT_TRUE(table);
    const std::string head = "192.0.2.50 timeout 1m expires ";
    const auto at = table->find(head);
    ASSERT_NE(at, std::string::npos) << *table;
    const int seconds = std::atoi(table->c_str() + at + head.size());
    EXPECT_LT(seconds, 58) << table->substr(at, 60);
}

namespace {

// The peer's flood of new connections to the real sshd, then whether the
// ban set holds `address`.
bool banned(const std::string& address) {
    auto listed = vorlandmere::testing::run_program(
        {"/usr/sbin/nft", "list", "set", "inet", "vorlandmere_anv", "castigo4"}, "", 20);
    return listed.out.find(address) != std::string::npos;
}

}  // namespace

// A ban on sshd's port outlives every re-application of a section that
// renders the same but for the time its temporary exception has left (a
// reload, a change of another setting, `firewall aplicar` with nothing
// changed), and only then.
TEST_F(FirewallApply, BansOutliveAReapplyThatChangesOnlyTheTimers) {
    vorlandmere::firewall::fakes::VethPeer net;
    ASSERT_GT(net.peer.pid, 0);
    vorlandmere::firewall::fakes::RealSshd sshd;
    ASSERT_EQ(sshd.failure(), "");
    int64_t now = 1767225600;  // 2026-01-01T00:00
    settings.host.now = [&] { return now; };
    config::Firewall section = config::firewall_default();
    section.enabled = true;
    section.modo = "principal";
    section.excepciones_temporales = {"10.202.0.3 hasta 2026-01-01T01:00"};
    firewall_start(state, section, settings);
    ASSERT_TRUE(listing());

    auto flood = net.python(vorlandmere::firewall::fakes::count_connections("10.202.0.2", 25), 60);
    ASSERT_EQ(flood.status, 0) << flood.err;
    ASSERT_TRUE(banned("10.202.0.2"));

    // Seconds later the same section renders other timeouts.
    now += 5;
    firewall_reload(state, section, settings);
    EXPECT_TRUE(banned("10.202.0.2"));
    EXPECT_FALSE(pending());
    // Past the exception's end: the kernel dropped it already.
    now += 3600;
    firewall_reload(state, section, settings);
    EXPECT_TRUE(banned("10.202.0.2"));

    // A real change re-creates the table: its sets start empty.
    section.bloqueadas = {"203.0.113.7"};
    firewall_reload(state, section, settings);
    EXPECT_TRUE(pending());
    EXPECT_FALSE(banned("10.202.0.2"));
}

// A revert, on request or by the countdown, puts the configuration file's
// firewall section (its profile too) back to the confirmed one, so the
// undone change does not come back with the next unrelated change; the rest
// of the file is kept.
TEST_F(FirewallApply, RevertPutsTheFilesSectionBackToTheConfirmedOne) {
    settings.countdown = 1h;
    const std::string path = tmp / "vorlandmere.toml";
    config::Config cfg = config::config_default();
    cfg.firewall = section_blocking("203.0.113.7");
    cfg.logging.level = "debug";
    ASSERT_TRUE(config::escribir_configuracion(path, cfg).is_ok());
    state->config_path = path;
    firewall_start(state, cfg.firewall, settings);
    const std::string confirmed = config::firewall_section_to_toml(cfg.firewall);
    const auto file_section = [&] {
        auto loaded = config::load_config(path);
        if (loaded.is_err()) return "unreadable: " + config::config_error_fmt(loaded.error());
        return config::firewall_section_to_toml(loaded->firewall);
    };

    for (const bool by_timer : {false, true}) {
        SCOPED_TRACE(by_timer ? "countdown" : "request");
        // The change: a temporary exception and another profile.
        config::Config changed = cfg;
        changed.firewall.excepciones_temporales = {"192.0.2.9 hasta 2030-01-01T00:00"};
        changed.firewall.perfil = "escritorio";
        ASSERT_TRUE(config::escribir_configuracion(path, changed).is_ok());
        settings.countdown = by_timer ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(1h);
        firewall_reload(state, changed.firewall, settings);
        ASSERT_TRUE(pending());
        if (by_timer)
            ASSERT_TRUE(wait_no_pending());
        else
            ASSERT_TRUE(revert_firewall_change(*state).is_ok());
        EXPECT_EQ(file_section(), confirmed);
        EXPECT_NE(vorlandmere::testing::read_file(path).find("level = \"debug\""), std::string::npos);
        EXPECT_FALSE(applied().unconfirmed);
        EXPECT_NE(logs.text().find("vuelve a la última confirmada"), std::string::npos);
    }
}

// A change takes the status figures from the table it put in force, not
// from a listing of its own: a change on probation runs nft twice (the
// listing to go back to, the rule set), its revert three times (the old
// table, the C2 blocks, the figures), and the figures are right.
TEST_F(FirewallApply, ChangesTakeTheirFiguresFromTheTableTheyApplied) {
    firewall_start(state, section_blocking("203.0.113.7"), settings);
    state->c2.block({config::parse_fw_address("45.9.1.1").value()}, "Trojan.Test", int64_t{1} << 40);
    uint64_t runs = firewall::nft_runs_started();
    firewall_reload(state, section_blocking("203.0.113.8"), settings);
    EXPECT_EQ(firewall::nft_runs_started() - runs, 2u);
    {
        std::lock_guard lk(state->figures_mu);
        EXPECT_TRUE(state->figures.table);
        EXPECT_EQ(state->figures.c2, 1u);
        EXPECT_TRUE(state->figures.castigados.empty());
    }
    runs = firewall::nft_runs_started();
    ASSERT_TRUE(revert_firewall_change(*state).is_ok());
    EXPECT_EQ(firewall::nft_runs_started() - runs, 3u);
    std::lock_guard lk(state->figures_mu);
    EXPECT_TRUE(state->figures.table);
    EXPECT_EQ(state->figures.c2, 1u);
}
