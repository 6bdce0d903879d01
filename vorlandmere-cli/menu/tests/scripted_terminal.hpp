// A terminal that replays a script: key reports, other reports and idle
// waits (a wait that ends without input), recording what every frame
// showed. When the script runs out the next wait fails, so a menu that did
// not end where the script ends shows up as that error.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/menu/tui_app.hpp"

namespace vorlandmere::menu::testing {

inline const char* kScriptEnded = "the script ended";

struct Frame {
    std::string status;
    TuiMode mode;
    std::optional<uint64_t> fw_pending_secs;
    bool dirty = false;
};

struct Script {
    std::deque<std::optional<TermEvent>> steps;  // none: an idle wait

    Script& press(KeyEvent k) {
        steps.push_back(TermEvent{k});
        return *this;
    }
    Script& ch(char32_t c, uint8_t mods = 0) { return press(KeyEvent{KeyCode::Char, c, mods, KeyEventKind::Press}); }
    Script& key(KeyCode code, uint8_t mods = 0) { return press(KeyEvent{code, 0, mods, KeyEventKind::Press}); }
    Script& text(std::u32string_view s) {
        for (char32_t c : s) ch(c);
        return *this;
    }
    Script& idle() {
        steps.push_back(std::nullopt);
        return *this;
    }
    Script& other() {
        steps.push_back(TermEvent{OtherEvent{}});
        return *this;
    }
    // Moves the selection to `setting` of a list built from `c`.
    Script& select(const config::Config& c, std::string_view setting) {
        const auto rows = config::list_settings(c);
        auto at = std::find_if(rows.begin(), rows.end(), [&](const config::SettingEntry& e) { return e.key == setting; });
        EXPECT_NE(at, rows.end()) << setting;
        key(KeyCode::Home);
        for (auto i = rows.begin(); i != at; ++i) key(KeyCode::Down);
        return *this;
    }
};

struct ScriptedTerminal {
    Script script;
    std::vector<Frame> frames;
    int opened = 0;
    int restored = 0;

    TuiTerminalOpener opener() {
        return [this]() -> Result<TuiTerminal, client::ClientError> {
            ++opened;
            TuiTerminal t;
            t.draw = [this](TuiApp& app) -> Result<void, client::ClientError> {
                frames.push_back(Frame{app.status, app.mode, app.fw_pending_secs, !(app.working == app.saved)});
                return ok();
            };
            t.next_event = [this](std::chrono::milliseconds limit)
                -> Result<std::optional<TermEvent>, client::ClientError> {
                EXPECT_EQ(limit, kTuiWait);
                if (script.steps.empty()) return err(client::ClientError::text(kScriptEnded));
                auto step = script.steps.front();
                script.steps.pop_front();
                return step;
            };
            t.restore = [this]() -> Result<void, client::ClientError> {
                ++restored;
                return ok();
            };
            return t;
        };
    }
    const Frame& last() const { return frames.back(); }
};

// The expected texts are the Spanish catalog's.
inline bool use_spanish() {
    ::setenv("VORLANDMERE_ANV_LANG", "es_ES.UTF-8", 1);
    return i18n::current_lang() == i18n::Lang::Es;
}

inline std::string es(std::string_view key, const i18n::Args& args = {}) {
    return i18n::tr_args(i18n::Lang::Es, key, args);
}

}  // namespace vorlandmere::menu::testing
