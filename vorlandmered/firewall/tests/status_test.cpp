// The firewall's status against the real table in this test program's own
// network namespace (see main.cpp), with a clock the tests move.
#include "vorlandmere/firewall_service/status.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fake_programs.hpp"
#include "net_fixtures.hpp"
#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/firewall/nft.hpp"
#include "vorlandmere/firewall_service/apply.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::firewall_service;
using namespace std::chrono_literals;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

namespace {

const int64_t kTrojanExpiry = days_from_civil(2026, 3, 1) * 86400 + 14 * 3600;  // 2026-03-01 14:00 UTC

config::Firewall section_on() {
    config::Firewall s = config::firewall_default();
    s.enabled = true;
    return s;
}

class FirewallStatus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(firewall::delete_tables().is_ok());
        std::filesystem::create_directories(folder);
        const int64_t now = clock.clock().wall().unix_seconds;
        write_file(folder + "/c2.tsv", "198.18.0.5\t" + std::to_string(kTrojanExpiry) + "\tTrojan.X\n" +
                                           "45.9.1.2\t" + std::to_string(now) + "\tExpired\n");
        make_state({firewall::find_nft().value_or("/usr/sbin/nft")});
        settings.host.other_firewalls = [] { return std::vector<std::string>{}; };
        settings.host.ssh_sessions = [] { return std::vector<firewall::SshSession>{}; };
        settings.host.now = [] { return int64_t{1767225600}; };
    }
    void TearDown() override {
        // A change left pending must not be reverted under a later test.
        std::lock_guard lk(state->mu);
        state->applied.pending.reset();
    }

    void make_state(std::vector<std::string> nft_paths) {
        firewall::C2Settings c2;
        c2.folder = folder;
        c2.clock = clock.clock();
        c2.nft.paths = std::move(nft_paths);
        state = std::make_shared<FirewallState>(c2);
        state->c2.load();
    }
    records::FirewallEstado status(const config::Firewall& section) {
        return collect_firewall_estado(*state, section, settings.host);
    }
    std::optional<PendingChange> pending() {
        std::lock_guard lk(state->mu);
        return state->applied.pending;
    }

    TempDir tmp;
    std::string folder = tmp / "firewall";
    ManualClock clock;
    std::shared_ptr<FirewallState> state;
    ApplySettings settings;
};

}  // namespace

TEST(FirewallStatusLines, C2EntriesInForceOnly) {
    const auto address = [](const char* a) { return config::parse_fw_address(a).value(); };
    const std::vector<firewall::C2Entry> entries = {
        {"Trojan.X", kTrojanExpiry, address("198.18.0.5")},
        {"Gone", 1767225600, address("45.9.1.2")},             // expires exactly now
        {"Six", 1767225601, address("2001:db8::7")},            // one second left
        {"Leap", days_from_civil(2028, 2, 29) * 86400 + 86399, address("45.9.1.3")},
    };
    EXPECT_EQ(c2_entries_for_status(entries, 1767225600),
              (std::vector<std::string>{"198.18.0.5  2026-03-01  (Trojan.X)", "2001:db8::7  2026-01-01  (Six)",
                                        "45.9.1.3  2028-02-29  (Leap)"}));
    EXPECT_EQ(c2_entries_for_status(entries, kTrojanExpiry + 1), std::vector<std::string>{"45.9.1.3  2028-02-29  (Leap)"});
}

TEST(FirewallStatusLines, SshSession) {
    EXPECT_EQ(ssh_session_line({config::parse_fw_address("192.0.2.10").value(), 22}), "192.0.2.10 \u2192 :22");
    EXPECT_EQ(ssh_session_line({config::parse_fw_address("2001:db8::1").value(), 65535}), "2001:db8::1 \u2192 :65535");
}

TEST_F(FirewallStatus, AfterAnApply) {
    firewall::fakes::FakeSshd sshd(2222);
    ASSERT_TRUE(sshd.ok());
    settings.host = firewall::default_render_host();
    settings.host.other_firewalls = [] { return std::vector<std::string>{}; };
    const config::Firewall section = section_on();
    firewall_start(state, section, settings);

    const auto e = status(section);
    EXPECT_TRUE(e.habilitado);
    EXPECT_TRUE(e.activo);
    EXPECT_EQ(e.modo, "principal");
    EXPECT_TRUE(e.nft_disponible);
    EXPECT_EQ(e.castigados, std::vector<std::string>{});
    EXPECT_EQ(e.c2, firewall::nft_list_set(firewall::kC2Set4).size() + firewall::nft_list_set(firewall::kC2Set6).size());
    EXPECT_EQ(e.c2, 1u);
    EXPECT_EQ(e.c2_lista, std::vector<std::string>{"198.18.0.5  2026-03-01  (Trojan.X)"});
    EXPECT_EQ(e.sesiones_ssh, std::vector<std::string>{"192.0.2.10 \u2192 :2222"});
    EXPECT_FALSE(e.pendiente_segundos);
    EXPECT_FALSE(e.sin_confirmar);
    EXPECT_FALSE(e.revertido);
    EXPECT_FALSE(e.error);
    EXPECT_EQ(e.reglas, 1u);
    EXPECT_TRUE(firewall_active(*state, section));

    // Addresses the brute-force rules banned, IPv4 before IPv6.
    ASSERT_TRUE(firewall::nft_run({"add", "element", "inet", "vorlandmere_anv", "castigo6", "{", "2001:db8::9", "}"},
                                  std::nullopt)
                    .is_ok());
    ASSERT_TRUE(firewall::nft_run({"add", "element", "inet", "vorlandmere_anv", "castigo4", "{", "203.0.113.9", "}"},
                                  std::nullopt)
                    .is_ok());
    // Seen once measured again (the background refresh's work), not before.
    EXPECT_EQ(status(section).castigados, std::vector<std::string>{});
    measure_firewall(*state, true);
    EXPECT_EQ(status(section).castigados, (std::vector<std::string>{"203.0.113.9", "2001:db8::9"}));

    // Switched off: the table goes, the mode is the configuration's again.
    config::Firewall off = section;
    off.enabled = false;
    off.modo = "complementario";
    firewall_reload(state, off, settings);
    const auto o = status(off);
    EXPECT_FALSE(o.habilitado);
    EXPECT_FALSE(o.activo);
    EXPECT_EQ(o.modo, "complementario");
    EXPECT_EQ(o.c2, 0u);
    EXPECT_FALSE(firewall_active(*state, off));
}

TEST_F(FirewallStatus, ProbationCountdownAndTimeoutRevert) {
    const config::Firewall confirmed = section_on();
    firewall_start(state, confirmed, settings);
    config::Firewall changed = confirmed;
    changed.bloqueadas = {"203.0.113.7"};
    firewall_reload(state, changed, settings);  // 60 s to confirm
    ASSERT_TRUE(pending());

    clock.advance(25s);
    EXPECT_EQ(status(changed).pendiente_segundos, std::optional<uint64_t>(35));
    clock.advance(40s);  // past the deadline, the timer not yet run
    EXPECT_EQ(status(changed).pendiente_segundos, std::optional<uint64_t>(0));

    confirmation_timer(*state, pending()->serial, 0s);
    const auto e = status(changed);
    EXPECT_FALSE(e.pendiente_segundos);
    EXPECT_TRUE(e.revertido);
    EXPECT_TRUE(e.sin_confirmar);
    EXPECT_TRUE(e.activo);
    EXPECT_EQ(e.c2, 1u) << "the C2 blocks are back after the revert";
}

TEST_F(FirewallStatus, WithoutNft) {
    make_state({tmp / "no-nft", tmp / "nor-here"});
    const config::Firewall section = section_on();
    firewall_start(state, section, settings);

    const auto e = status(section);
    EXPECT_FALSE(e.nft_disponible);
    EXPECT_FALSE(e.activo);
    EXPECT_EQ(e.castigados, std::vector<std::string>{});
    EXPECT_EQ(e.c2, 0u);
    EXPECT_EQ(e.error, std::optional<std::string>("el firewall está encendido pero falta nftables (el programa «nft»)"));
    EXPECT_EQ(e.c2_lista, std::vector<std::string>{"198.18.0.5  2026-03-01  (Trojan.X)"}) << "the list is the service's own";
    EXPECT_FALSE(firewall_active(*state, section));
}

TEST_F(FirewallStatus, ModeWithNothingApplied) {
    make_state({tmp / "no-nft"});
    struct Case {
        std::string configured;
        std::vector<std::string> others;
        std::string modo;
    };
    const Case cases[] = {
        {"principal", {"firewalld"}, "principal"},
        {"complementario", {}, "complementario"},
        {"automatico", {}, "principal"},
        {"automatico", {"firewalld", "ufw"}, "complementario"},
    };
    for (const auto& c : cases) {
        config::Firewall section = section_on();
        section.modo = c.configured;
        state->other_firewalls = [&] { return c.others; };
        measure_firewall(*state, true);
        const auto e = status(section);
        EXPECT_EQ(e.modo, c.modo) << c.configured;
        EXPECT_EQ(e.otros, c.others) << c.configured;
    }
}

TEST_F(FirewallStatus, NftErrorInOneLine) {
    {
        std::lock_guard lk(state->mu);
        state->applied.error =
            "/dev/stdin:3:1-4: Error: Could not process rule: No such file or directory\n"
            "add rule inet vorlandmere_anv entrada limit rate 5/minute\n"
            "^^^^\n"
            "/dev/stdin:5:1-4: Error: syntax error\n"
            "/dev/stdin:7:1-4: Error: syntax error\n";
    }
    const auto e = status(section_on());
    ASSERT_TRUE(e.error);
    EXPECT_EQ(e.error->find('\n'), std::string::npos);
    EXPECT_EQ(e.error->rfind("Error: Could not process rule", 0), 0u) << *e.error;
    EXPECT_TRUE(e.error->ends_with(" (y 2 más)")) << *e.error;
}

// A measure held up inside an nft listing must not hold up the confirmation
// timer: the revert runs while the measure still waits.
TEST_F(FirewallStatus, TimerRevertsWhileAStatusWaits) {
    const std::string nft = firewall::find_nft().value_or("/usr/sbin/nft");
    const std::string slow = tmp / "slow";
    const std::string log = tmp / "runs";
    // The first table listing after `slow` appears sleeps 5 s; every run is
    // logged with its first argument.
    const std::string wrapper = firewall::fakes::write_script(
        tmp / "nft", "echo \"$1\" >> '" + log + "'\n"
                     "if [ \"$1 $2\" = 'list table' ] && rm '" + slow + "' 2>/dev/null; then sleep 5; fi\n"
                     "exec " + nft + " \"$@\"\n");
    make_state({wrapper});
    const config::Firewall confirmed = section_on();
    firewall_start(state, confirmed, settings);
    config::Firewall changed = confirmed;
    changed.bloqueadas = {"203.0.113.7"};
    settings.countdown = 1500ms;
    firewall_reload(state, changed, settings);
    uint64_t generation = 0;
    {
        std::lock_guard lk(state->mu);
        ASSERT_TRUE(state->applied.pending);
        generation = state->generation.value();  // the countdown raises it last
    }

    write_file(slow, "");
    std::atomic<bool> status_done{false};
    std::thread collector([&] {
        measure_firewall(*state, true);
        status_done = true;
    });
    // The measure is inside its slow listing once the marker is gone.
    for (int i = 0; i < 300 && std::filesystem::exists(slow); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(std::filesystem::exists(slow));
    write_file(log, "");

    const auto start = std::chrono::steady_clock::now();
    bool reverted = false;
    while (!reverted && std::chrono::steady_clock::now() - start < 3s) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lk(state->mu);
        reverted = state->applied.reverted;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const bool status_was_done = status_done;
    const std::string runs = vorlandmere::testing::read_file(log);
    collector.join();
    // The countdown's thread is done with the wrapper and the clock of this
    // test only once it raised the generation.
    EXPECT_GT(state->generation.wait_beyond(generation, std::chrono::steady_clock::now() + 10s), generation);

    EXPECT_TRUE(reverted);
    EXPECT_LT(took, 1500ms + 1s) << "the revert waited";
    EXPECT_FALSE(status_was_done) << "the measure was meant to be still waiting";
    // The revert's own runs: the listing put back, then the C2 blocks in
    // one batch (the table it just restored needs no check), and nothing of
    // the measure's.
    EXPECT_EQ(runs, "-f\n-f\n");
}

// The status of every request and every `status` runs no program: the
// figures come from the last measure, and stale ones are measured again by
// the background refresh, at most once a second however many ask.
// Requests within a second of the last measure run no program; the first
// one after it lists the table once; the other firewalls are asked for by
// the background refresh alone, at most once a second.
TEST_F(FirewallStatus, RequestsMeasureAtMostOnceASecondAndOnlyTheTable) {
    const std::string nft = firewall::find_nft().value_or("/usr/sbin/nft");
    const std::string log = tmp / "runs";
    const std::string wrapper = firewall::fakes::write_script(
        tmp / "nft", "echo \"$1 $2\" >> '" + log + "'\nexec " + nft + " \"$@\"\n");
    make_state({wrapper});
    std::atomic<int> others_asked{0};
    state->other_firewalls = [&] {
        ++others_asked;
        return std::vector<std::string>{"ufw"};
    };
    const config::Firewall section = section_on();
    firewall_start(state, section, settings);
    EXPECT_EQ(others_asked, 0) << "the change itself asks nothing of the other firewalls";
    measure_firewall(*state, true);  // as the start does with the firewall on
    ASSERT_EQ(others_asked, 1);
    EXPECT_TRUE(firewall_active(*state, section));

    write_file(log, "");
    others_asked = 0;
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(firewall_active(*state, section));
        EXPECT_EQ(status(section).otros, std::vector<std::string>{"ufw"});
    }
    EXPECT_EQ(vorlandmere::testing::read_file(log), "") << "a request ran nft";
    EXPECT_EQ(others_asked, 0) << "a request asked systemctl";

    // The table goes behind the service's back: the first status once the
    // figures are a second old sees it, with one listing for every request
    // of that second.
    ASSERT_TRUE(firewall::delete_tables().is_ok());
    clock.advance(1500ms);
    for (int i = 0; i < 200; ++i) {
        EXPECT_FALSE(status(section).activo);
        EXPECT_FALSE(firewall_active(*state, section));
    }
    EXPECT_EQ(vorlandmere::testing::read_file(log), "list table\n");
    EXPECT_EQ(others_asked, 0) << "a request asked systemctl";

    // The requests asked the background for the other firewalls: measured
    // once, whatever more requests come within the second.
    std::atomic<bool> stop{false};
    std::thread refresh([&] { figures_refresh_loop(*state, stop); });
    for (int i = 0; i < 1000 && others_asked == 0; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 200; ++i) (void)status(section);
    stop = true;
    state->figures_wake.notify_all();
    refresh.join();
    EXPECT_EQ(others_asked, 1);
}

// The sessions a change keeps open: those whose address the section blocks,
// or a C2 block in force names, are cut by the block sets, so they are not
// listed as kept.
TEST_F(FirewallStatus, SessionsTheSectionBlocksAreNotListedAsKept) {
    const auto host = [](const char* a, uint16_t port) {
        return firewall::SshSession{config::parse_fw_address(a).value(), port};
    };
    settings.host.ssh_sessions = [&] {
        return std::vector<firewall::SshSession>{host("192.0.2.3", 22), host("192.0.2.10", 22),
                                                 host("198.18.0.5", 22), host("2001:db8::9", 22)};
    };
    config::Firewall section = section_on();
    section.bloqueadas = {"192.0.2.0/30", "2001:db8::/64"};
    EXPECT_EQ(status(section).sesiones_ssh, std::vector<std::string>{"192.0.2.10 \u2192 :22"});
    section.bloquear_c2 = false;
    EXPECT_EQ(status(section).sesiones_ssh,
              (std::vector<std::string>{"192.0.2.10 \u2192 :22", "198.18.0.5 \u2192 :22"}));
}

// The first status more than a second after the last measure shows what
// the kernel holds now: a peer just banned by the real sshd's meter, a C2
// element added, the table deleted by hand. Measuring takes one nft run.
TEST_F(FirewallStatus, FiguresOlderThanASecondAreMeasuredByTheRequest) {
    vorlandmere::firewall::fakes::VethPeer net;
    ASSERT_GT(net.peer.pid, 0);
    vorlandmere::firewall::fakes::RealSshd sshd;
    ASSERT_EQ(sshd.failure(), "");
    config::Firewall section = section_on();
    section.modo = "principal";
    firewall_start(state, section, settings);
    ASSERT_EQ(status(section).castigados, std::vector<std::string>{});

    auto flood = net.python(vorlandmere::firewall::fakes::count_connections("10.202.0.2", 25), 60);
    ASSERT_EQ(flood.status, 0) << flood.err;
    ASSERT_TRUE(firewall::nft_run({"add", "element", "inet", "vorlandmere_anv", "c2_4", "{", "45.9.7.7", "}"},
                                  std::nullopt)
                    .is_ok());
    clock.advance(1500ms);
    const uint64_t runs = firewall::nft_runs_started();
    auto e = status(section);
    EXPECT_EQ(firewall::nft_runs_started() - runs, 1u);
    EXPECT_EQ(e.castigados, std::vector<std::string>{"10.202.0.2"});
    EXPECT_EQ(e.c2, 2u);
    // Within the second the figures stand.
    EXPECT_EQ(status(section).castigados, std::vector<std::string>{"10.202.0.2"});
    EXPECT_EQ(firewall::nft_runs_started() - runs, 1u);

    ASSERT_TRUE(firewall::delete_tables().is_ok());
    clock.advance(1500ms);
    EXPECT_FALSE(status(section).activo);
}
