// The settings menu: its state, what every key does in every mode, saving
// (with the service taking the new file, or applying a changed firewall
// through its confirmation countdown) and the loop, all over a small
// terminal interface so that the whole menu runs without a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/menu/keys.hpp"

namespace vorlandmere::menu {

namespace mode {
struct List {
    bool operator==(const List&) const = default;
};
// The text editor for the selected key.
struct Edit {
    std::string buffer;
    bool operator==(const Edit&) const = default;
};
// One of the allowed values of the selected key.
struct Choose {
    std::vector<std::string> choices;
    std::size_t index = 0;
    bool operator==(const Choose&) const = default;
};
// One of the four settings profiles, 0 to 3.
struct Profiles {
    std::size_t index = 0;
    bool operator==(const Profiles&) const = default;
};
// Leaving with unsaved changes.
struct ConfirmQuit {
    bool operator==(const ConfirmQuit&) const = default;
};
}  // namespace mode

using TuiMode = std::variant<mode::List, mode::Edit, mode::Choose, mode::Profiles, mode::ConfirmQuit>;

// The menu's state for its whole life.
struct TuiApp {
    // Seconds before the service reverts an unconfirmed firewall change, as
    // it last said; none while the menu knows of no such change.
    std::optional<uint64_t> fw_pending_secs;
    config::Config saved;    // as loaded or last saved
    config::Config working;  // every change lands here
    std::vector<config::SettingEntry> entries;  // the rows, from `working`
    std::string status;
    TuiMode mode = mode::List{};
    std::size_t selected = 0;
    std::size_t offset = 0;     // the first row shown
    std::size_t page_rows = 20;  // set by every drawn frame
    bool quit = false;
    // The warning about leaving with an unconfirmed firewall change was shown.
    bool fw_quit_warned = false;
};

// What saving needs beside the state.
struct TuiContext {
    std::string config_path;
    // The configuration the menu last wrote; the loaded one at start.
    config::Config applied;
    const client::Backend& backend;
    // The service closes a connection that stays silent for a minute; the
    // menu's next request then goes over this new one.
    std::optional<client::Backend> reconnected = std::nullopt;
};

// The state for a loaded configuration: both copies equal, the rows built,
// the status line showing the keys.
TuiApp tui_new_app(const config::Config& loaded);

// Sets one key of `working` from its text, warns about at most one change
// that lowers protection or starts sending data, rebuilds the rows and sets
// the status line. A refused value only changes the status line.
void tui_apply_change(TuiApp& app, std::string_view key, std::string_view value);

// Rebuilds the rows from `working`, keeping the selection on the same key.
void tui_refresh_entries(TuiApp& app);
// "Turns on: ..." for what applying a profile to `before` switches on, or
// nothing when it switches nothing on.
std::string tui_profile_turns_on(const config::Config& before, const config::Config& after);

// Saves `working`; the outcome is in `status` and `fw_pending_secs`.
void tui_save(TuiApp& app, TuiContext& ctx);

// Sends the firewall confirmation; the error's text on failure.
Result<void, std::string> tui_confirm_firewall(TuiContext& ctx);

// One key press in the current mode.
void tui_handle_key(TuiApp& app, TuiContext& ctx, const TuiKey& key);

// A wait that ended without input: the countdown is asked again while a
// firewall change is pending, and never otherwise.
void tui_idle(TuiApp& app, TuiContext& ctx);

// The terminal as the loop uses it. Every operation's error is the menu's
// own error value (the drawing gives `tui.draw_failed`).
struct TuiTerminal {
    // Draws one frame of the state; may set `page_rows`.
    std::function<Result<void, client::ClientError>(TuiApp&)> draw;
    // The next report within `limit`; none when the time passed first.
    std::function<Result<std::optional<TermEvent>, client::ClientError>(std::chrono::milliseconds limit)> next_event;
    // Raw mode off, the main screen back, the cursor shown.
    std::function<Result<void, client::ClientError>()> restore;
};

// Puts the terminal into raw mode and the alternate screen; a failure
// restores whatever it had changed already.
using TuiTerminalOpener = std::function<Result<TuiTerminal, client::ClientError>()>;

// How long the loop waits for input before an idle pass.
inline constexpr std::chrono::milliseconds kTuiWait{250};

// Runs the menu until the user leaves: loads the configuration first (its
// error comes back before the terminal is touched), then draws, waits and
// acts until `quit`, restoring the terminal on every way out. A failed
// restore is written to `errors` and the menu's own result still returned.
Result<void, client::ClientError> tui_run(const client::Backend& backend, const std::string& config_path,
                                          const TuiTerminalOpener& open_terminal, std::FILE* errors = stderr);

}  // namespace vorlandmere::menu
