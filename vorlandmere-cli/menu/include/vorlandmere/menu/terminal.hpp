// The real terminal under the menu: raw mode with signals off (Ctrl+C comes
// as a key), the alternate screen with the cursor hidden, frames written as
// the cells that changed, the size read before every frame (a new size
// clears and redraws everything), and the key decoder for what terminals
// send.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/menu/keys.hpp"
#include "vorlandmere/menu/tui_app.hpp"

namespace vorlandmere::menu {

// Turns the bytes a terminal sends into reports: UTF-8 characters, control
// characters, CSI and SS3 sequences with xterm modifier parameters, and the
// keyboard protocol's `CSI code;mods:event u` with press, repeat and release.
// A lone Escape stays pending until more bytes come or `flush_escape` says
// none came within the short wait.
class KeyDecoder {
public:
    void feed(std::string_view bytes);
    // The next complete report, none while the input is incomplete.
    std::optional<TermEvent> next();
    // Whether the bytes held are an incomplete sequence (an Escape waiting
    // for what may follow).
    bool pending() const { return !buffer_.empty(); }
    // The wait for the rest of a sequence ran out: what is held is taken as
    // typed (a lone Escape is the Escape key).
    void flush_escape();

private:
    std::optional<TermEvent> parse();
    std::string buffer_;
    std::deque<TermEvent> ready_;
    bool flushing_ = false;
};

// How long an Escape waits for the rest of its sequence.
inline constexpr std::chrono::milliseconds kEscapeWait{50};

// The menu's terminal on `in_fd` and `out_fd`: raw mode, the alternate
// screen, the cursor hidden, and a handler that restores the terminal when
// the program ends on an uncaught exception. Fails with "failed to
// initialize terminal" and the cause, having put back what it changed,
// when either is not a terminal.
Result<TuiTerminal, client::ClientError> open_terminal(int in_fd, int out_fd);

// Standard input and output.
TuiTerminalOpener standard_terminal();

}  // namespace vorlandmere::menu
