// The firewall's costs with a large C2 block list: rendering, applying,
// re-applying an unchanged section, a change on probation reverted with
// the C2 blocks put back, and one status. Runs in a network namespace of
// its own (the host's rule set is never touched), with the default
// section switched on and 10,000 public IPv4 addresses blocked. A program,
// never a test: it prints the median wall time of five rounds and the nft
// runs each step started.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/firewall/c2.hpp"
#include "vorlandmere/firewall/nft.hpp"
#include "vorlandmere/firewall/render.hpp"
#include "vorlandmere/firewall_service/apply.hpp"
#include "vorlandmere/firewall_service/status.hpp"
#include "vorlandmere/log/log.hpp"

using namespace vorlandmere;
using namespace vorlandmere::firewall_service;

namespace {

// Odd, so that the median is a measured round: with 5 sorted times, index 5 / 2 = 2 is the third.
constexpr int kRounds = 5;
constexpr int kC2Count = 10000;

struct Figure {
    double median_ms = 0;
    uint64_t runs = 0;  // nft runs of the last round
};

// `prepare` runs before each round, outside the clock.
Figure measure(const std::function<void()>& prepare, const std::function<void()>& step) {
    std::vector<double> ms;
    uint64_t runs = 0;
    for (int i = 0; i < kRounds; ++i) {
        if (prepare) prepare();
        // The counter runs on for the whole process, so a step's share is the difference around
        // it; runs started by `prepare` fall before this reading.
        const uint64_t before = firewall::nft_runs_started();
        const auto t0 = std::chrono::steady_clock::now();
        step();
        const auto t1 = std::chrono::steady_clock::now();
        // Overwritten each round, while the times are collected: the figure shows the last round's
        // runs beside the median of all times.
        runs = firewall::nft_runs_started() - before;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], runs};
}

// `target` is only printed. A step slower than its target does not change the exit status.
void print(const char* name, const Figure& f, const char* target) {
    std::printf("  %-46s %9.1f ms  %3llu nft runs   (target %s)\n", name, f.median_ms,
                static_cast<unsigned long long>(f.runs), target);
}

// 45.9.0.0 onwards: public, and none of them an exception.
std::string c2_file_text(int64_t expiry) {
    std::string text;
    int made = 0;
    for (uint32_t n = 0; made < kC2Count; ++n) {
        const std::string a = "45." + std::to_string(9 + (n >> 16)) + "." + std::to_string((n >> 8) & 255) + "." +
                              std::to_string(n & 255);
        if (!firewall::is_c2_candidate(config::parse_fw_address(a).value())) continue;
        text += a + "\t" + std::to_string(expiry) + "\tBench.C2\n";
        ++made;
    }
    return text;
}

}  // namespace

int main() {
    // Comes before the first nft call: child processes inherit the namespace, so every later nft
    // run works on the new, empty rule set.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (run as root)");
        return 1;
    }
    log::init_logging("error");
    const auto nft = firewall::find_nft();
    if (!nft) {
        std::fprintf(stderr, "nft not found\n");
        return 1;
    }
    const auto version = firewall::nft_run({"--version"}, std::nullopt);

    char tmpl[] = "/tmp/bench-firewall-XXXXXX";
    // mkdtemp writes the final name into `tmpl`, which is why it is a writable array; the cleanup
    // at the end removes that same path.
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = std::string(tmpl) + "/firewall";
    std::filesystem::create_directories(folder);
    {
        std::FILE* f = std::fopen((folder + "/c2.tsv").c_str(), "w");
        // Expiry lies 30 * 86400 = 2,592,000 seconds ahead, so no entry runs out while the rounds
        // are timed.
        const std::string text = c2_file_text(utc_now().unix_seconds + 30 * 86400);
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the buffered text, which has to be on disk before load() reads it.
        std::fclose(f);
    }

    firewall::C2Settings c2;
    c2.folder = folder;
    auto state = std::make_shared<FirewallState>(c2);
    state->c2.load();
    const auto addresses = state->c2.active_addresses();

    config::Firewall section = config::firewall_default();
    section.enabled = true;
    config::Firewall changed = section;
    // One blocked address is the whole difference from `section`, enough to make the reload a real
    // change.
    changed.bloqueadas = {"203.0.113.7"};

    ApplySettings settings;  // the service's own host: systemctl, /proc, the clock
    settings.countdown = std::chrono::hours(1);  // the revert below is the one asked for
    firewall::RenderHost fixed;  // rendering alone: no probes
    fixed.other_firewalls = [] { return std::vector<std::string>{}; };
    fixed.ssh_sessions = [] { return std::vector<firewall::SshSession>{}; };
    fixed.now = [] { return int64_t{1767225600}; };

    std::printf("firewall benchmark: %s, %zu C2 addresses, median of %d rounds\n",
                version.is_ok() ? version->substr(0, version->find('\n')).c_str() : "nft", addresses.size(),
                kRounds);

    const auto render = measure(nullptr, [&] { (void)firewall::render_ruleset(section, addresses, fixed); });
    print("rendering alone", render, "<= 20 ms");

    bool ok = true;
    // Each round starts without tables and without the record of what was applied; otherwise the
    // rounds after the first would measure the unchanged case timed next.
    const auto apply = measure(
        [&] {
            (void)firewall::delete_tables();
            std::lock_guard lk(state->mu);
            state->applied.applied_text.reset();
            state->applied.applied_rules.reset();
        },
        [&] {
            {
                std::lock_guard lk(state->mu);
                // The call stands left of `&&`, so it runs even after an earlier failure, and one
                // failure keeps `ok` false to the end.
                ok = apply_firewall(*state, section, addresses, settings) && ok;
            }
            // As every change of the service ends: the status figures.
            notify_firewall_change(*state);
        });
    print("apply_firewall, default section + C2", apply, "<= 500 ms, <= 2 runs");

    // Needs no preparation: the last round above left this same section and address list applied.
    const auto again = measure(nullptr, [&] {
        {
            std::lock_guard lk(state->mu);
            ok = apply_firewall(*state, section, addresses, settings) && ok;
        }
        notify_firewall_change(*state);
    });
    print("apply_firewall again, unchanged", again, "1 run");

    write_confirmed_state(folder, section);
    Figure reload_part;
    Figure revert_part;
    std::vector<double> reload_ms, revert_ms;
    // Each round goes to `changed` and back, so the revert also sets up the next round. Both calls
    // are made without holding `state->mu`, unlike apply_firewall above.
    const auto both = measure(nullptr, [&] {
        const uint64_t r0 = firewall::nft_runs_started();
        const auto t0 = std::chrono::steady_clock::now();
        firewall_reload(state, changed, settings);
        const auto t1 = std::chrono::steady_clock::now();
        const uint64_t r1 = firewall::nft_runs_started();
        ok = revert_firewall_change(*state).is_ok() && ok;
        const auto t2 = std::chrono::steady_clock::now();
        // Both parts share the reading t1, so within a round they leave no gap between them.
        reload_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        revert_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        reload_part.runs = r1 - r0;
        revert_part.runs = firewall::nft_runs_started() - r1;
    });
    std::sort(reload_ms.begin(), reload_ms.end());
    std::sort(revert_ms.begin(), revert_ms.end());
    // The two medians are taken separately and may come from different rounds, so they need not
    // add up to the combined figure.
    reload_part.median_ms = reload_ms[kRounds / 2];
    revert_part.median_ms = revert_ms[kRounds / 2];
    print("reload to a changed section + revert with C2", both, "<= 1 s, <= 5 runs");
    print("  of which the reload (probation)", reload_part, "-");
    print("  of which revert_firewall_change", revert_part, "-");

    records::FirewallEstado estado;
    // The last round's result is kept for the summary and the final check.
    const auto status = measure(nullptr, [&] { estado = collect_firewall_estado(*state, section, settings.host); });
    print("collect_firewall_estado", status, "<= 500 ms, <= 5 runs");

    std::printf("  after the revert: table %s, %llu C2 elements in the kernel, %zu in the list\n",
                estado.activo ? "present" : "missing", static_cast<unsigned long long>(estado.c2),
                estado.c2_lista.size());
    (void)firewall::delete_tables();
    // Done before the check, so a failed step leaves no folder behind either.
    std::filesystem::remove_all(tmpl);
    // Counts the C2 elements after the last revert: a single address not put back makes the
    // program exit with 1, even if every step reported success.
    if (!ok || estado.c2 != addresses.size()) {
        std::fprintf(stderr, "a step failed\n");
        return 1;
    }
    return 0;
}
