#include "vorlandmere/firewall_service/apply.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/firewall/log_targets.hpp"
#include "vorlandmere/firewall/nft.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::firewall_service {

namespace {

using firewall::log_target::kFirewall;

// Numbers every pending change of the process, so a timer knows its own.
std::atomic<uint64_t> next_serial{0};

const firewall::NftOptions& nft_options(const FirewallState& state) { return state.c2.settings().nft; }
const std::string& folder(const FirewallState& state) { return state.c2.settings().folder; }

std::chrono::steady_clock::time_point monotonic_now(const FirewallState& state) {
    const auto& clock = state.c2.settings().clock;
    return clock.monotonic ? clock.monotonic() : std::chrono::steady_clock::now();
}

void log_key(log::Level level, std::string_view key, log::Fields fields = {}) {
    log::event_key(level, kFirewall, key, fields);
}

FirewallMode mode_of(const firewall::RenderedRuleset& r) {
    return r.complementario ? FirewallMode::Complementario : FirewallMode::Principal;
}

std::string mode_name(FirewallMode m) { return m == FirewallMode::Complementario ? "Complementario" : "Principal"; }

std::chrono::nanoseconds countdown_of(const config::Firewall& section, const ApplySettings& settings) {
    return settings.countdown.value_or(std::chrono::seconds(section.confirmar_segundos));
}

// The mark of a change on probation, for the restore after a crash: the
// file exists exactly while a change is pending. It holds the section of
// that change, for whoever looks.
std::string marker_path(const FirewallState& state) { return folder(state) + "/" + std::string(kPendingMarkerName); }

// Called with the firewall lock held, after every change of `pending`.
void note_pending(const FirewallState& state) {
    const auto& pending = state.applied.pending;
    if (pending) {
        std::error_code ec;
        std::filesystem::create_directories(folder(state), ec);
        (void)write_file_atomic(marker_path(state), pending->toml);
    } else {
        std::error_code ec;
        std::filesystem::remove(marker_path(state), ec);
    }
}

// Takes the pending change out and puts the table back as it was before
// the change, as the countdown does; `done_key` is logged when that worked.
// The change, and nft's error when the table could not be put back (the
// mark then stays for the restore after a stop).
struct Undone {
    PendingChange change;
    std::optional<std::string> error;
};

// The table as listed before the change, with its element timeouts run
// down by the time since the listing: a temporary exception or a ban keeps
// its end, not its remaining time counted anew.
std::optional<std::string> listing_now(const FirewallState& state, const PendingChange& change) {
    if (!change.previous_listing) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now(state) - change.listed_at);
    return firewall::age_listing(*change.previous_listing, std::max(elapsed, std::chrono::milliseconds(0)));
}

// After a revert: the configuration file's firewall section (its profile
// with it) back to the confirmed one, so the undone change does not return
// with the next unrelated one, which would apply the whole file again. True
// when the file holds the confirmed section now.
bool restore_file_section(FirewallState& state) {
    if (state.config_path.empty()) return false;
    auto confirmed = read_confirmed_state(folder(state));
    if (!confirmed.is_ok() || !*confirmed) return false;
    const config::Firewall& section = **confirmed;
    const std::string wanted = config::firewall_section_to_toml(section);
    auto changed = config::change_config_file(state.config_path, [&](config::Config& c) {
        if (config::firewall_section_to_toml(c.firewall) == wanted) return false;
        c.firewall = section;
        return true;
    });
    if (changed.is_err()) {
        log_key(log::Level::Error, "svc.fw.file_restore_failed", {{"error", config::to_string(changed.error())}});
        return false;
    }
    if (changed->written) log_key(log::Level::Info, "svc.fw.file_restored");
    return true;
}

Undone undo_pending(FirewallState& state, std::string_view done_key) {
    Undone u{std::move(*state.applied.pending), std::nullopt};
    state.applied.pending.reset();
    u.change.previous_listing = listing_now(state, u.change);
    if (auto r = firewall::restore_table_listing(u.change.previous_listing, nft_options(state)); r.is_ok()) {
        log_key(log::Level::Warn, done_key);
        note_pending(state);
        // A restored listing is a table the C2 blocks go back into; without
        // one the table is gone.
        if (u.change.previous_listing) state.c2.restore(true);
    } else {
        log_key(log::Level::Error, "svc.fw.revert_failed", {{"error", r.error()}});
        u.error = r.error();
    }
    return u;
}

void start_timer(const std::shared_ptr<FirewallState>& state, uint64_t serial, std::chrono::nanoseconds countdown) {
    try {
        spawn_named("firewall-confirmar", [state, serial, countdown] {
            confirmation_timer(*state, serial, countdown);
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread the change stays until confirmed, reverted or
        // replaced.
    }
}

// Puts `section` in force on probation; the caller holds the firewall lock.
// A change already pending is replaced only once the new one is in force:
// when rendering or nft fails, it stays with its countdown.
void apply_on_probation(const std::shared_ptr<FirewallState>& state, const config::Firewall& section,
                        const std::vector<config::FwAddress>& c2, const ApplySettings& settings) {
    AppliedState& applied = state->applied;
    const std::string toml = config::firewall_section_to_toml(section);
    if (applied.pending && applied.pending->toml == toml) return;

    std::optional<std::string> previous = applied.pending ? applied.pending->previous_listing
                                                          : firewall::nft_list_table(nft_options(*state));
    const auto listed_at = applied.pending ? applied.pending->listed_at : monotonic_now(*state);
    auto rendered = firewall::render_ruleset(section, c2, settings.host);
    Result<std::string, std::string> ran = rendered.is_ok()
                                               ? firewall::nft_apply_text(rendered->text, nft_options(*state))
                                               : Result<std::string, std::string>(err(rendered.error()));
    if (!ran.is_ok()) {
        log_key(log::Level::Error, "svc.fw.apply_failed_kept", {{"error", ran.error()}});
        applied.error = ran.error();
        return;
    }
    const auto countdown = countdown_of(section, settings);
    const uint64_t serial = ++next_serial;
    applied.pending = PendingChange{toml, std::move(previous), listed_at, monotonic_now(*state) + countdown, serial};
    applied.reverted = false;
    applied.error.reset();
    applied.mode = mode_of(*rendered);
    applied.applied_text = rendered->text;
    applied.applied_rules = std::move(rendered).value();
    note_table_figures(*state, applied.applied_text);
    note_pending(*state);
    log_key(log::Level::Warn, "svc.fw.pending", {{"segundos", std::to_string(section.confirmar_segundos)}});
    start_timer(state, serial, countdown);
}

}  // namespace

Result<std::optional<config::Firewall>, std::string> read_confirmed_state(const std::string& dir) {
    const std::string path = dir + "/" + std::string(kConfirmedFileName);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::optional<config::Firewall>{};
    auto text = read_file(path);
    if (!text.is_ok()) return err(to_string(text.error()));
    auto section = config::firewall_from_toml_text_svc(*text);
    if (!section.is_ok()) return err(config::read_error_text(section.error()));
    return std::optional<config::Firewall>(std::move(section).value());
}

void write_confirmed_state(const std::string& dir, const config::Firewall& section) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    (void)write_file_atomic(dir + "/" + std::string(kConfirmedFileName), config::firewall_section_to_toml(section));
}

bool apply_firewall(FirewallState& state, const config::Firewall& section,
                    const std::vector<config::FwAddress>& c2_addresses, const ApplySettings& settings) {
    AppliedState& applied = state.applied;
    const auto& nft = nft_options(state);
    if (!section.enabled) {
        bool ok = true;
        if (firewall::nft_list_table(nft)) {
            if (auto r = firewall::delete_tables(nft); r.is_ok()) {
                log_key(log::Level::Info, "svc.fw.off");
                note_table_figures(state, std::nullopt);
            } else {
                applied.error = r.error();
                ok = false;
            }
        }
        applied.applied_text.reset();
        applied.applied_rules.reset();
        applied.mode = FirewallMode::None;
        return ok;
    }
    if (!firewall::find_nft(nft)) {
        applied.error = i18n::t("svc.fw.no_nft", {{"program", "nft"}});
        if (log::enabled(log::Level::Error, kFirewall)) log::error(kFirewall, *applied.error);
        return false;
    }
    auto rendered = firewall::render_ruleset(section, c2_addresses, settings.host);
    if (!rendered.is_ok()) {
        applied.error = rendered.error();
        return false;
    }
    if (applied.applied_rules && firewall::same_but_timers(*applied.applied_rules, *rendered))
        if (auto listing = firewall::nft_list_table(nft)) {
            note_table_figures(state, listing);
            return true;
        }
    if (auto r = firewall::nft_apply_text(rendered->text, nft); !r.is_ok()) {
        log_key(log::Level::Error, "svc.fw.apply_failed", {{"error", r.error()}});
        applied.error = r.error();
        return false;
    }
    applied.applied_text = rendered->text;
    applied.applied_rules = std::move(rendered).value();
    applied.mode = mode_of(*applied.applied_rules);
    applied.error.reset();
    // The table is what was rendered: its figures need no listing.
    note_table_figures(state, applied.applied_text);
    log_key(log::Level::Info, "svc.fw.applied", {{"modo", mode_name(applied.mode)}});
    return true;
}

void firewall_start(const std::shared_ptr<FirewallState>& state, const config::Firewall& configured,
                    const ApplySettings& settings) {
    const auto c2 = state->c2.active_addresses();
    {
        std::lock_guard lk(state->mu);
        AppliedState& applied = state->applied;
        // A mark left by a process that ended with a change pending: the
        // start applies the confirmed section over it.
        note_pending(*state);
        auto confirmed = read_confirmed_state(folder(*state));
        if (!confirmed.is_ok()) {
            // A confirmed state that is there but unreadable is not a first
            // start: the configured section must still be confirmed.
            if (configured.enabled) {
                apply_on_probation(state, configured, c2, settings);
            } else {
                (void)apply_firewall(*state, configured, c2, settings);
            }
            log_key(log::Level::Error, "svc.fw.confirmed_unreadable", {{"error", confirmed.error()}});
            applied.error = i18n::t("svc.fw.confirmed_unreadable") + ": " + confirmed.error();
        } else if (!*confirmed) {
            write_confirmed_state(folder(*state), configured);
            applied.unconfirmed = false;
            (void)apply_firewall(*state, configured, c2, settings);
        } else {
            const config::Firewall& c = **confirmed;
            applied.unconfirmed = config::firewall_section_to_toml(c) != config::firewall_section_to_toml(configured);
            if (applied.unconfirmed && log::enabled(log::Level::Warn, kFirewall))
                log::warn(kFirewall, i18n::t("svc.fw.unconfirmed_at_start",
                                             {{"command", i18n::t("svc.fw.apply_command")}}));
            (void)apply_firewall(*state, c, c2, settings);
        }
    }
    notify_firewall_change(*state);
}

void firewall_reload(const std::shared_ptr<FirewallState>& state, const config::Firewall& section,
                     const ApplySettings& settings) {
    const auto c2 = state->c2.active_addresses();
    {
        std::lock_guard lk(state->mu);
        AppliedState& applied = state->applied;
        // An unreadable confirmed state counts as none here: an enabled
        // section then goes on probation, a disabled one is written anew.
        auto confirmed = read_confirmed_state(folder(*state));
        const std::optional<config::Firewall> c = confirmed.is_ok() ? *confirmed : std::nullopt;
        const bool equal =
            c && config::firewall_section_to_toml(*c) == config::firewall_section_to_toml(section);
        if (!section.enabled || equal) {
            if (!(section.enabled && equal)) write_confirmed_state(folder(*state), section);
            applied.unconfirmed = false;
            // A pending change goes only once its replacement is in force.
            if (apply_firewall(*state, section, c2, settings)) applied.pending.reset();
            note_pending(*state);
        } else {
            apply_on_probation(state, section, c2, settings);
        }
    }
    notify_firewall_change(*state);
}

void confirmation_timer(FirewallState& state, uint64_t serial, std::chrono::nanoseconds countdown) {
    std::this_thread::sleep_for(countdown);
    {
        std::lock_guard lk(state.mu);
        AppliedState& applied = state.applied;
        if (!applied.pending || applied.pending->serial != serial) return;
        Undone undone = undo_pending(state, "svc.fw.expired");
        if (undone.error) applied.error = std::move(undone.error);
        applied.reverted = true;
        applied.unconfirmed = !restore_file_section(state);
        applied.applied_text = std::move(undone.change.previous_listing);
        applied.applied_rules.reset();
    }
    notify_firewall_change(state);
}

Result<void, std::string> confirm_firewall_change(FirewallState& state) {
    {
        std::lock_guard lk(state.mu);
        AppliedState& applied = state.applied;
        if (!applied.pending) return err(i18n::t("svc.fw.nothing_to_confirm"));
        PendingChange change = std::move(*applied.pending);
        applied.pending.reset();
        auto section = config::firewall_from_toml_text_svc(change.toml);
        if (!section.is_ok()) return err(config::read_error_text(section.error()));
        write_confirmed_state(folder(state), *section);
        note_pending(state);
        applied.reverted = false;
        applied.unconfirmed = false;
        log_key(log::Level::Info, "svc.fw.confirmed");
    }
    notify_firewall_change(state);
    return ok();
}

Result<void, std::string> revert_firewall_change(FirewallState& state) {
    {
        std::lock_guard lk(state.mu);
        AppliedState& applied = state.applied;
        if (!applied.pending) return err(i18n::t("svc.fw.nothing_pending"));
        PendingChange change = std::move(*applied.pending);
        applied.pending.reset();
        change.previous_listing = listing_now(state, change);
        auto r = firewall::restore_table_listing(change.previous_listing, nft_options(state));
        if (!r.is_ok()) return err(r.error());
        note_pending(state);
        if (change.previous_listing) state.c2.restore(true);
        applied.applied_text = change.previous_listing;
        applied.applied_rules.reset();
        applied.reverted = true;
        applied.unconfirmed = !restore_file_section(state);
        log_key(log::Level::Info, "svc.fw.reverted");
    }
    notify_firewall_change(state);
    return ok();
}

void firewall_stop(FirewallState& state) {
    std::lock_guard lk(state.mu);
    if (!state.applied.pending) return;
    (void)undo_pending(state, "svc.fw.stop_reverted");
}

Result<void, std::string> restore_confirmed_firewall(const firewall::C2Settings& c2, const ApplySettings& settings) {
    auto state = std::make_shared<FirewallState>(c2);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(marker_path(*state), ec))) return ok();
    auto confirmed = read_confirmed_state(folder(*state));
    if (!confirmed.is_ok() || !*confirmed) {
        // Nothing confirmed to go back to, and no service to keep a
        // countdown: the unconfirmed change must not stay in force, so the
        // table goes; the next start puts the configured section on
        // probation.
        const std::string why =
            confirmed.is_ok() ? i18n::t("svc.fw.no_confirmed_state") : confirmed.error();
        auto removed = firewall::delete_tables(nft_options(*state));
        if (removed.is_err()) return err(i18n::t("svc.fw.revert_failed") + ": " + removed.error());
        std::lock_guard lk(state->mu);
        note_pending(*state);
        return err(i18n::t("svc.fw.restore_without_confirmed", {{"error", why}}));
    }
    state->c2.load();
    const auto addresses = state->c2.active_addresses();
    std::lock_guard lk(state->mu);
    if (!apply_firewall(*state, **confirmed, addresses, settings))
        return err(state->applied.error.value_or(std::string()));
    note_pending(*state);
    log_key(log::Level::Warn, "svc.fw.restored_after_stop");
    return ok();
}

}  // namespace vorlandmere::firewall_service
