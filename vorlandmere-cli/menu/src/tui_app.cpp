/*
 * Runs the settings menu: loads the configuration, opens the terminal, then draws, waits for an
 * event and handles it until app.quit is set. A key goes to the handler of the current mode, which
 * edits app.working in memory; tui_save() writes the difference from app.saved to the file and has
 * the service take it up. A firewall change may start a countdown on the service side, mirrored in
 * app.fw_pending_secs and refreshed by tui_idle() whenever a wait passes without an event.
 * Handlers report through app.status, which the next draw can show.
 */
#include "vorlandmere/menu/tui_app.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/client/config_save.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/valores.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::menu {
namespace {

using client::ClientError;
using K = TuiKey::Kind;

// Tells a dead connection from a refusal by the service, since only the former is worth a second
// attempt. The chain is checked first because head() needs an entry.
bool connection_lost(const ClientError& e) {
    if (!e.chain.empty() && e.head().key == "conn.daemon_closed") return true;
    const int code = e.first_os_code();
    return code == EPIPE || code == ECONNRESET || code == ENOTCONN;
}

// Once a new connection was made it serves the later requests too; ctx.backend keeps its original
// value.
const client::Backend& backend_of(const TuiContext& ctx) { return ctx.reconnected ? *ctx.reconnected : ctx.backend; }

// One request to the service. A user reading the list easily stays longer
// than the minute after which the service closes a silent connection, so a
// request that finds its connection closed goes once more over a new one.
template <class Call>
auto ask_service(TuiContext& ctx, Call call) -> decltype(call(ctx.backend)) {
    auto first = call(backend_of(ctx));
    // A success, a backend that isn't the service, or any other error is returned as it is.
    if (first.is_ok() || !std::holds_alternative<client::Daemon>(backend_of(ctx)) || !connection_lost(first.error()))
        return first;
    auto conn = client::conectar_servicio(client::kSocketPath);
    // When no new connection can be made, the caller gets the error of the first attempt.
    if (conn.is_err()) return first;
    // Stored before the call, so it stays in use even if this second request fails. There is no
    // third attempt.
    ctx.reconnected = client::Backend{client::Daemon{std::move(conn).value()}};
    return call(*ctx.reconnected);
}

// Gives 0 for an empty list too, so the index still has to be checked against the size before use.
std::size_t last_row(const TuiApp& app) { return app.entries.empty() ? 0 : app.entries.size() - 1; }

// Moves the window as little as needed to keep the selected row inside it. With 10 rows per page
// and offset 0, selecting row 12 sets the offset to 3, which shows rows 3 to 12.
void scroll(TuiApp& app) {
    if (app.selected < app.offset)
        app.offset = app.selected;
    else if (app.selected >= app.offset + app.page_rows)
        app.offset = app.selected + 1 - app.page_rows;
}

std::string selected_key(const TuiApp& app) {
    return app.selected < app.entries.size() ? app.entries[app.selected].key : std::string();
}

// What the status line may show of a value: never the enrolment secret.
std::string shown_value(std::string_view key, std::string_view value) {
    // An empty value isn't masked, so the status line shows that the setting was cleared.
    if (key == config::kEnrollTokenKey && !value.empty()) return std::string(config::kMaskedSecret);
    return std::string(value);
}

// The first warning that applies, in order of how much it matters.
const char* change_warning(const config::Config& before, const config::Config& after) {
    if (before.realtime.enabled && !after.realtime.enabled) return "warn.realtime_off";
    if (before.realtime.block_exec && !after.realtime.block_exec) return "warn.block_exec_off";
    if (before.rootkit.enabled && !after.rootkit.enabled) return "warn.rootkit_off";
    if (!before.telemetria.enviar_muestras && after.telemetria.enviar_muestras) return "warn.telemetry_samples_on";
    if (!before.telemetria.enabled && after.telemetria.enabled) return "warn.telemetry_on";
    return nullptr;
}

std::string pending_text(uint64_t secs) { return i18n::t("tui.fw_pending", {{"secs", std::to_string(secs)}}); }

// Removes a whole UTF-8 character, not a byte. For "é", bytes C3 A9, it steps back over the
// continuation byte A9 to C3 and erases both, so the buffer isn't left with half a character.
void remove_last_char(std::string& buffer) {
    if (buffer.empty()) return;
    std::size_t at = buffer.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(buffer[at]) & 0xC0) == 0x80) --at;
    buffer.erase(at);
}

void open_selected(TuiApp& app) {
    if (app.selected >= app.entries.size()) return;
    // A copy, because tui_apply_change() rebuilds app.entries and still uses the key afterwards; a
    // reference into the list would dangle by then.
    const config::SettingEntry entry = app.entries[app.selected];
    if (auto choices = client::key_choices(entry.key)) {
        mode::Choose choose;
        choose.choices.assign(choices->begin(), choices->end());
        auto found = std::find(choose.choices.begin(), choose.choices.end(), entry.value);
        // A current value that isn't among the choices starts the selection at the first one.
        choose.index = found == choose.choices.end() ? 0 : static_cast<std::size_t>(found - choose.choices.begin());
        app.mode = std::move(choose);
        return;
    }
    // A boolean needs no editor: Enter flips it at once.
    if (entry.kind == config::SettingKind::Boolean) {
        tui_apply_change(app, entry.key, entry.value == "true" ? "false" : "true");
        return;
    }
    // The stored enrolment secret never goes on the screen: its editor
    // starts empty.
    app.mode = mode::Edit{entry.key == config::kEnrollTokenKey ? std::string() : entry.value};
}

// During a firewall countdown the first request only warns, and the second goes on. After that,
// unsaved edits lead to the confirmation and a menu without edits closes.
void quit_request(TuiApp& app) {
    if (app.fw_pending_secs && !app.fw_quit_warned) {
        app.fw_quit_warned = true;
        app.status = i18n::t("tui.fw_quit_pending");
        return;
    }
    if (app.working == app.saved)
        app.quit = true;
    else
        app.mode = mode::ConfirmQuit{};
}

void confirm_firewall(TuiApp& app, TuiContext& ctx) {
    app.status = i18n::t(tui_confirm_firewall(ctx).is_ok() ? "fw.confirmed" : "fw.expired");
    // Cleared on failure as well, so tui_idle() stops asking and the 'c' key has no effect until a
    // new countdown starts.
    app.fw_pending_secs.reset();
}

void list_key(TuiApp& app, TuiContext& ctx, const TuiKey& key) {
    switch (key.kind) {
        case K::Up:
            // Up stops at the first row and Down at the last; unlike the choice and profile lists,
            // this one doesn't wrap.
            app.selected = app.selected == 0 ? 0 : app.selected - 1;
            // Brings a selection beyond the end of the list back onto it.
            if (app.selected >= app.entries.size()) app.selected = last_row(app);
            scroll(app);
            return;
        case K::Down:
            app.selected = std::min(app.selected + 1, last_row(app));
            scroll(app);
            return;
        case K::Home:
            app.selected = 0;
            scroll(app);
            return;
        case K::End:
            app.selected = last_row(app);
            scroll(app);
            return;
        case K::Enter:
            open_selected(app);
            return;
        case K::Esc:
        case K::CtrlC:
            quit_request(app);
            return;
        case K::Char:
            if (key.ch == U'g') tui_save(app, ctx);
            if (key.ch == U'p') app.mode = mode::Profiles{0};
            // Confirming means something only while a countdown runs; otherwise the key is
            // ignored.
            if (key.ch == U'c' && app.fw_pending_secs) confirm_firewall(app, ctx);
            if (key.ch == U'q') quit_request(app);
            return;
        default:
            return;
    }
}

// `edit` refers to the object inside app.mode, so assigning a new mode destroys it. Nothing may be
// read from it after that.
void edit_key(TuiApp& app, mode::Edit& edit, const TuiKey& key) {
    switch (key.kind) {
        case K::Char:
            utf8::append(edit.buffer, key.ch);
            return;
        case K::Backspace:
            remove_last_char(edit.buffer);
            return;
        case K::Enter: {
            // The text is moved out before the mode changes, because that change destroys the
            // buffer.
            std::string value = std::move(edit.buffer);
            app.mode = mode::List{};
            // A refused value also ends up in the list, with the reason in the status line and the
            // setting unchanged.
            tui_apply_change(app, selected_key(app), value);
            return;
        }
        case K::Esc:
            app.mode = mode::List{};
            app.status = i18n::t("tui.edit_cancelled");
            return;
        case K::CtrlC:
            // Back to the list first: quit_request() may only warn and stay, and if it wants a
            // confirmation it sets that mode itself.
            app.mode = mode::List{};
            quit_request(app);
            return;
        default:
            return;
    }
}

void choose_key(TuiApp& app, mode::Choose& choose, const TuiKey& key) {
    const std::size_t n = choose.choices.size();
    switch (key.kind) {
        case K::Up:
            // Adding n - 1 steps back without going below zero: with 3 choices, index 0 gives (0 +
            // 3 - 1) % 3 = 2, the last one. The check on n avoids a modulo by zero.
            if (n > 0) choose.index = (choose.index + n - 1) % n;
            return;
        case K::Down:
            if (n > 0) choose.index = (choose.index + 1) % n;
            return;
        case K::Enter: {
            if (choose.index >= n) return;
            // Copied before the mode is replaced, since the list of choices goes away with it.
            std::string value = choose.choices[choose.index];
            app.mode = mode::List{};
            tui_apply_change(app, selected_key(app), value);
            return;
        }
        case K::Esc:
            app.mode = mode::List{};
            return;
        case K::CtrlC:
            app.mode = mode::List{};
            quit_request(app);
            return;
        default:
            return;
    }
}

void profiles_key(TuiApp& app, mode::Profiles& profiles, const TuiKey& key) {
    const std::size_t n = config::kPerfiles.size();
    switch (key.kind) {
        case K::Up:
            profiles.index = (profiles.index + n - 1) % n;
            return;
        case K::Down:
            profiles.index = (profiles.index + 1) % n;
            return;
        case K::Enter: {
            const config::Perfil chosen = config::kPerfiles[profiles.index % n];
            // Kept so that the protections the profile raises can be listed below.
            const config::Config before = app.working;
            // Only the configuration in memory changes. Like any other edit, the profile reaches
            // the file when the user saves.
            app.working = config::aplicar_perfil(chosen, app.working);
            tui_refresh_entries(app);
            app.mode = mode::List{};
            app.status = i18n::t("tui.profile_applied", {{"profile", config::nombre_perfil(config::perfil_id(chosen))}});
            if (const std::string on = tui_profile_turns_on(before, app.working); !on.empty()) app.status += " " + on;
            return;
        }
        case K::Esc:
            app.mode = mode::List{};
            return;
        case K::CtrlC:
            app.mode = mode::List{};
            quit_request(app);
            return;
        default:
            return;
    }
}

// Ctrl+C, 'd' and 's' leave without saving, Escape and 'n' return to the list, and 'g' saves
// first. Other keys do nothing, so a stray one can't discard the edits.
void confirm_quit_key(TuiApp& app, TuiContext& ctx, const TuiKey& key) {
    if (key.kind == K::CtrlC) {
        app.quit = true;
        return;
    }
    if (key.kind == K::Esc || (key.kind == K::Char && key.ch == U'n')) {
        app.mode = mode::List{};
        app.status = i18n::t("tui.keep_changes");
        return;
    }
    if (key.kind != K::Char) return;
    if (key.ch == U'g') {
        // Leaving was asked for: a failed save still ends the menu.
        tui_save(app, ctx);
        app.quit = true;
    } else if (key.ch == U'd' || key.ch == U's') {
        app.quit = true;
    }
}

}  // namespace

// Two items are joined as "a; b". With none raised the result is empty and the caller adds nothing
// to the status.
std::string tui_profile_turns_on(const config::Config& before, const config::Config& after) {
    std::string items;
    for (const std::string& item : config::protection_raised(before, after)) items += (items.empty() ? "" : "; ") + item;
    return items.empty() ? std::string() : i18n::t("tui.profile_turns_on", {{"items", items}});
}


// `saved` and `working` start equal, and that equality is what later tells whether there are edits
// to save.
TuiApp tui_new_app(const config::Config& loaded) {
    TuiApp app;
    app.saved = loaded;
    app.working = loaded;
    app.entries = config::list_settings(app.working);
    app.status = i18n::t("tui.keys");
    return app;
}

// Rebuilds the rows from app.working and keeps the selection on the same setting rather than on
// the same row number. If the setting moved from row 4 to row 6, row 6 is selected; if it is gone,
// the old number stays, limited to the last row.
void tui_refresh_entries(TuiApp& app) {
    std::optional<std::string> remembered;
    // The key is copied because the next assignment replaces the entries it comes from.
    if (app.selected < app.entries.size()) remembered = app.entries[app.selected].key;
    app.entries = config::list_settings(app.working);
    if (remembered) {
        auto found = std::find_if(app.entries.begin(), app.entries.end(),
                                  [&](const config::SettingEntry& e) { return e.key == *remembered; });
        if (found != app.entries.end()) app.selected = static_cast<std::size_t>(found - app.entries.begin());
    }
    if (app.selected >= app.entries.size()) app.selected = last_row(app);
    scroll(app);
}

// The change is made on a new configuration that replaces app.working only if it is accepted, so a
// bad value leaves everything but the status untouched. `key` and `value` are read again after the
// rows are rebuilt, so neither may point into app.entries.
void tui_apply_change(TuiApp& app, std::string_view key, std::string_view value) {
    auto next = config::set_setting(app.working, key, value);
    if (next.is_err()) {
        app.status = i18n::t("tui.change_failed", {{"error", config::setting_error_fmt(next.error())}});
        return;
    }
    // Worked out before the move below, while both the old and the new configuration are still at
    // hand.
    const char* warning = change_warning(app.working, *next);
    app.working = std::move(next).value();
    tui_refresh_entries(app);
    if (warning != nullptr)
        app.status = i18n::t("tui.warn", {{"warning", i18n::t(warning)}});
    else
        app.status = std::string(key) + " = " + shown_value(key, value);
}

// The menu's edits since its last save go onto the file as it is under the
// writer's lock; what other programs saved meanwhile stays.
static Result<client::Modificacion, ClientError> save_changes(const TuiApp& app, const TuiContext& ctx) {
    return client::guardar_cambios(ctx.config_path, app.saved, app.working);
}

// Writes the file first, then has the service take it, and updates app.saved only at the end. Any
// early return through failed() leaves app.saved as it was, so the edits still count as unsaved
// and the next save tries again.
void tui_save(TuiApp& app, TuiContext& ctx) {
    if (app.working == app.saved) {
        app.status = i18n::t("tui.nothing_to_save");
        return;
    }
    // Two separate questions: fw_unapplied chooses how the service is told, and fw_changed decides
    // at the end whether to ask about a countdown.
    const bool fw_changed = app.working.firewall != app.saved.firewall;
    const bool fw_unapplied = app.working.firewall != ctx.applied.firewall;
    auto failed = [&](const ClientError& e) { app.status = i18n::t("tui.save_failed", {{"error", client::to_string(e)}}); };

    std::string outcome = i18n::t("tui.saved");
    config::Config on_disk = app.working;
    if (fw_unapplied && std::holds_alternative<client::Daemon>(ctx.backend)) {
        // The firewall goes through its apply and confirmation window; a
        // reload would put the new rules in force without the countdown.
        auto written = save_changes(app, ctx);
        if (written.is_err()) return failed(written.error());
        // The result of the merge, which may hold more than app.working does.
        on_disk = std::move(written->despues);
        if (auto applied = ask_service(ctx, client::firewall_apply); applied.is_err()) return failed(applied.error());
    } else {
        // No new firewall rules for the service to apply, or no service connection as backend: an
        // ordinary reload is requested.
        auto written = save_changes(app, ctx);
        if (written.is_err()) return failed(written.error());
        on_disk = std::move(written->despues);
        auto reloaded = client::pedir_recarga();
        if (reloaded.is_err()) {
            // The file is written but the socket is not the service's: the
            // save stands, and the reason is shown rather than "applied".
            if (reloaded.error().head().key != "client.saved_reload_refused") return failed(reloaded.error());
            outcome = i18n::t("tui.warn", {{"warning", client::to_string(reloaded.error())}});
        } else if (!reloaded->aplicada) {
            // Written, but the service refused the reload or never got it:
            // it takes the file when it next reloads or starts.
            outcome = i18n::t("cli.config.save_pending");
        }
    }
    // The file as saved, other programs' changes in it included.
    app.working = std::move(on_disk);
    ctx.applied = app.working;
    // From here `working` equals `saved`, so quitting asks nothing and another save finds nothing
    // to do.
    app.saved = app.working;
    tui_refresh_entries(app);
    app.status = std::move(outcome);

    if (!fw_changed) return;  // an earlier countdown goes on
    auto estado = ask_service(ctx, client::firewall_status);
    // A new countdown gets its own warning, even if the user was warned about an earlier one.
    app.fw_quit_warned = false;
    // Without an answer there is no time to show, so the countdown is dropped while the message
    // about the save stays.
    if (estado.is_err()) {
        app.fw_pending_secs.reset();
        return;
    }
    app.fw_pending_secs = estado->pendiente_segundos;
    // The remaining time replaces the message about the save, as the user has to act before it
    // runs out.
    if (app.fw_pending_secs) app.status = pending_text(*app.fw_pending_secs);
}

Result<void, std::string> tui_confirm_firewall(TuiContext& ctx) {
    auto confirmed = ask_service(ctx, client::firewall_confirm);
    if (confirmed.is_err()) return err(client::to_string(confirmed.error()));
    return ok();
}

// Runs when a wait ended without an event. Without a countdown it returns at once, so an idle menu
// sends no requests.
void tui_idle(TuiApp& app, TuiContext& ctx) {
    if (!app.fw_pending_secs) return;
    auto estado = ask_service(ctx, client::firewall_status);
    // A failed request and an answer without seconds are treated alike: the countdown is over for
    // the menu.
    if (estado.is_err() || !estado->pendiente_segundos) {
        app.fw_pending_secs.reset();
        app.status = i18n::t("fw.expired");
        return;
    }
    const uint64_t secs = *estado->pendiente_segundos;
    app.fw_pending_secs = secs;
    // Once the user was warned about quitting, that warning stays on the line and only its seconds
    // change.
    app.status = app.fw_quit_warned ? i18n::t("tui.fw_quit_pending") + " (" + std::to_string(secs) + " s)"
                                    : pending_text(secs);
}

// Each handler gets a reference into app.mode and may replace the mode, which ends the life of
// that object. Returning right after the call keeps the pointer from being used again.
void tui_handle_key(TuiApp& app, TuiContext& ctx, const TuiKey& key) {
    if (auto* edit = std::get_if<mode::Edit>(&app.mode)) return edit_key(app, *edit, key);
    if (auto* choose = std::get_if<mode::Choose>(&app.mode)) return choose_key(app, *choose, key);
    if (auto* profiles = std::get_if<mode::Profiles>(&app.mode)) return profiles_key(app, *profiles, key);
    if (std::holds_alternative<mode::ConfirmQuit>(app.mode)) return confirm_quit_key(app, ctx, key);
    list_key(app, ctx, key);
}

namespace {

// Restores the terminal once, on whichever way the loop is left (an
// exception included); a failure is reported but changes no result.
class TerminalGuard {
public:
    // Holds a reference, so the terminal must outlive the guard; tui_run() declares it first for
    // that reason.
    TerminalGuard(TuiTerminal& terminal, std::FILE* errors) : terminal_(terminal), errors_(errors) {}
    ~TerminalGuard() { restore(); }
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;

    void restore() {
        if (done_) return;
        // Set before the call, so a restore that fails isn't repeated by the destructor.
        done_ = true;
        if (!terminal_.restore) return;
        auto restored = terminal_.restore();
        if (restored.is_err() && errors_ != nullptr) {
            std::fprintf(errors_, "vorlandmere: %s\n", client::to_string(restored.error()).c_str());
            std::fflush(errors_);
        }
    }

private:
    TuiTerminal& terminal_;
    std::FILE* errors_;
    bool done_ = false;
};

}  // namespace

// The configuration is loaded before the terminal is opened, so an error in it is returned while
// the screen is still normal. An error inside the loop leaves through the guard, which restores
// the terminal before the caller sees the result.
Result<void, ClientError> tui_run(const client::Backend& backend, const std::string& config_path,
                                  const TuiTerminalOpener& open_terminal, std::FILE* errors) {
    auto loaded = config::load_config(config_path);
    if (loaded.is_err()) return err(ClientError::text(config::config_error_fmt(loaded.error())));
    // The configuration is copied here, because the next line moves it into the context.
    TuiApp app = tui_new_app(*loaded);
    TuiContext ctx{config_path, std::move(loaded).value(), backend};

    VL_TRY(TuiTerminal terminal, open_terminal());
    TerminalGuard guard(terminal, errors);
    while (!app.quit) {
        VL_TRY_VOID(terminal.draw(app));
        VL_TRY(std::optional<TermEvent> event, terminal.next_event(kTuiWait));
        if (!event) {
            tui_idle(app, ctx);
            continue;
        }
        const auto* key = std::get_if<KeyEvent>(&*event);
        // Other events, such as a resize, just lead to a new draw. Repeat and release events are
        // skipped, so a terminal that reports them doesn't make one key act twice.
        if (key == nullptr || key->kind != KeyEventKind::Press) continue;
        tui_handle_key(app, ctx, translate_key(*key));
    }
    // Restored explicitly on the normal way out; the destructor then finds it done.
    guard.restore();
    return ok();
}

}  // namespace vorlandmere::menu
