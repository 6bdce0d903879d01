// What the keys do in each mode, on the state alone: nothing here reaches a
// service or writes a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_terminal.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/menu/tui_app.hpp"

namespace vorlandmere::menu {
namespace {

using testing::es;
using K = TuiKey::Kind;

TuiKey key(K k) { return TuiKey::of(k); }
TuiKey ch(char32_t c) { return TuiKey::character(c); }

// Finds the row by a linear search on the key. A missing key records a non-fatal failure and
// yields 0, so the calling test runs on with row 0; its later failures then follow from this one.
std::size_t row_of(const TuiApp& app, std::string_view setting) {
    for (std::size_t i = 0; i < app.entries.size(); ++i)
        if (app.entries[i].key == setting) return i;
    ADD_FAILURE() << setting;
    return 0;
}

// Each test gets its own fixture object, so no state passes from one test to the next. The tests
// drive app_ through tui_handle_key or tui_apply_change, or set its fields directly to reach a
// state without the keys that lead there.
class Bindings : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and GoogleTest then leaves the test body out. The
        // language has to be settled before tui_new_app runs, because a new state already carries
        // a translated status line.
        if (!testing::use_spanish()) GTEST_SKIP() << "language already fixed";
        app_ = tui_new_app(config::config_default());
    }
    void press(const TuiKey& k) { tui_handle_key(app_, ctx_, k); }
    // Takes the raw key event through translate_key first, for the cases where the modifiers
    // matter; press alone starts from a key that is already translated.
    void press_translated(KeyEvent e) { press(translate_key(e)); }
    // Moves the selection directly, without a key press, and leaves the scroll offset as it was.
    void select(std::string_view setting) { app_.selected = row_of(app_, setting); }

    // No service and no file: a key that wrongly saved would fail loudly in
    // the status line rather than write anywhere.
    client::Backend backend_ = client::Local{nullptr};
    TuiApp app_;
    // Members are initialised in declaration order and this initialiser uses backend_, so backend_
    // has to stay declared above it.
    TuiContext ctx_{"/nonexistent-folder/menu.toml", config::config_default(), backend_};
};

TEST_F(Bindings, NewStateStartsAtTheTopShowingTheKeys) {
    EXPECT_EQ(app_.status, es("tui.keys"));
    EXPECT_EQ(app_.entries, config::list_settings(config::config_default()));
    EXPECT_EQ(app_.mode, TuiMode{mode::List{}});
    EXPECT_EQ(app_.selected, 0u);
    // This is the value before any frame is drawn; draw_frame replaces it with one worked out from
    // the screen's height.
    EXPECT_EQ(app_.page_rows, 20u);
    EXPECT_FALSE(app_.fw_pending_secs.has_value());
}

TEST_F(Bindings, ListMovesWithinItsRowsAndScrollsByPage) {
    const std::size_t last = app_.entries.size() - 1;
    // A page of three rows makes scrolling show after a few presses. With row 3 selected the page
    // holds rows 1 to 3, hence offset 1; at the end it holds last - 2 to last.
    app_.page_rows = 3;
    press(key(K::Up));
    EXPECT_EQ(app_.selected, 0u);
    for (int i = 0; i < 3; ++i) press(key(K::Down));
    EXPECT_EQ(app_.selected, 3u);
    EXPECT_EQ(app_.offset, 1u);  // the selection is the page's last row
    press(key(K::End));
    EXPECT_EQ(app_.selected, last);
    EXPECT_EQ(app_.offset, last - 2);
    // Unlike the dialogs, the list doesn't wrap: Down on the last row stays there, as Up does on
    // row 0 above.
    press(key(K::Down));
    EXPECT_EQ(app_.selected, last);
    press(key(K::Home));
    EXPECT_EQ(app_.selected, 0u);
    EXPECT_EQ(app_.offset, 0u);
    // A selection past the end (the rows shrank) comes back to the last row.
    app_.selected = last + 5;
    // From last + 5 a plain step up would give last + 4, still outside the rows, so the result has
    // to be limited to the last row.
    press(key(K::Up));
    EXPECT_EQ(app_.selected, last);
}

TEST_F(Bindings, ModifiedLettersDoNothingInTheListWhileShiftUpMoves) {
    // The starting row must not be row 0: the final check expects selected - 1, which for an
    // unsigned index would wrap round to a huge number.
    select("realtime.enabled");
    // A full copy, so the checks compare with the state before the keys and not with fixed values.
    const TuiApp before = app_;
    press_translated(KeyEvent{KeyCode::Char, U'G', kShift, KeyEventKind::Press});
    press_translated(KeyEvent{KeyCode::Char, U'g', kAlt, KeyEventKind::Press});
    press_translated(KeyEvent{KeyCode::Char, U'g', kControl, KeyEventKind::Press});
    EXPECT_EQ(app_.status, before.status);
    EXPECT_EQ(app_.selected, before.selected);
    EXPECT_EQ(app_.mode, TuiMode{mode::List{}});
    press_translated(KeyEvent{KeyCode::Up, 0, kShift, KeyEventKind::Press});
    EXPECT_EQ(app_.selected, before.selected - 1);
}

// With no rows there is no last index: size() - 1 on an empty vector wraps round to a huge number.
// Every movement key must therefore leave 0, and Enter must neither open a dialog nor change a
// setting.
TEST_F(Bindings, EmptyListKeepsTheSelectionAtZero) {
    app_.entries.clear();
    for (K k : {K::Up, K::Down, K::Home, K::End, K::Enter}) {
        press(key(k));
        EXPECT_EQ(app_.selected, 0u);
        EXPECT_EQ(app_.mode, TuiMode{mode::List{}});
    }
    EXPECT_EQ(app_.working, app_.saved);
}

// The opening index comes from the text in the row, matched exactly: "tag" is the second choice
// and gives 1, while "Tag", an empty text and an unknown word all fall back to 0.
TEST_F(Bindings, EnterOnAChoiceKeyOpensOnTheStoredValueOrTheFirst) {
    struct Case {
        std::string value;
        std::size_t index;
    } cases[] = {{"tag", 1}, {"quarantine", 2}, {"Tag", 0}, {"", 0}, {"bogus", 0}};
    for (const Case& c : cases) {
        // The row list is replaced by hand so that the row can show texts such as "bogus", without
        // putting them through the configuration.
        app_.entries = {{"mail.action", c.value, config::SettingKind::Text}};
        app_.selected = 0;
        // The round before left the choice dialog open, and Enter there would accept a value
        // instead of opening the dialog again.
        app_.mode = mode::List{};
        press(key(K::Enter));
        EXPECT_EQ(app_.mode, (TuiMode{mode::Choose{{"reject", "tag", "quarantine"}, c.index}})) << c.value;
    }
}

TEST_F(Bindings, ChoiceDialogWrapsAndIgnoresHomeEndAndLetters) {
    select("mail.action");
    press(key(K::Enter));
    // This has to be an ASSERT: the lambda below uses std::get, which throws when the mode holds
    // another alternative.
    ASSERT_EQ(app_.mode, (TuiMode{mode::Choose{{"reject", "tag", "quarantine"}, 0}}));
    const auto index = [&] { return std::get<mode::Choose>(app_.mode).index; };
    // Three choices wrap both ways: Up from 0 gives 2, and Down from 2 gives 0 again.
    press(key(K::Up));
    EXPECT_EQ(index(), 2u);
    press(key(K::Down));
    EXPECT_EQ(index(), 0u);
    press(key(K::Down));
    // The index was moved to 1 first, so Home or End acting here would show as 0 or 2. The letter
    // q must not ask to quit while the dialog is open.
    for (TuiKey k : {key(K::Home), key(K::End), ch(U'q'), ch(U'g'), key(K::Backspace), key(K::Other)}) press(k);
    EXPECT_EQ(index(), 1u);
    EXPECT_FALSE(app_.quit);
    press(key(K::Enter));
    EXPECT_EQ(app_.mode, TuiMode{mode::List{}});
    // Enter stores the choice under the index, here 1, in the working copy and closes the dialog.
    EXPECT_EQ(app_.working.mail.action, config::MailAction::Tag);
    EXPECT_EQ(app_.status, "mail.action = tag");
}

TEST_F(Bindings, ChoiceEscapeKeepsStatusAndValue) {
    select("mail.action");
    // A marker text shows that neither opening the dialog nor leaving it writes to the status. The
    // text editor differs: Escape there reports the cancelled edit.
    app_.status = "before";
    press(key(K::Enter));
    // Moves to another choice first, so Escape has something to discard; the working copy must
    // still equal the saved one.
    press(key(K::Down));
    press(key(K::Esc));
    EXPECT_EQ(app_.mode, TuiMode{mode::List{}});
    EXPECT_EQ(app_.status, "before");
    EXPECT_EQ(app_.working, app_.saved);
}

// There are four profiles, so Up from 0 gives 3. The dialog doesn't remember its position: it is
// left on 1 and opens on 0 the next time.
TEST_F(Bindings, ProfilesAlwaysOpenOnTheFirstAndWrapBothWays) {
    press(ch(U'p'));
    ASSERT_EQ(app_.mode, TuiMode{mode::Profiles{0}});
    press(key(K::Up));
    EXPECT_EQ(app_.mode, TuiMode{mode::Profiles{3}});
    press(key(K::Down));
    EXPECT_EQ(app_.mode, TuiMode{mode::Profiles{0}});
    press(key(K::Down));
    press(ch(U'q'));
    press(key(K::Esc));
    EXPECT_FALSE(app_.quit);
    EXPECT_EQ(app_.mode, TuiMode{mode::List{}});
    press(ch(U'p'));
    EXPECT_EQ(app_.mode, TuiMode{mode::Profiles{0}});
}

TEST_F(Bindings, ApplyingAProfileChangesOnlyTheWorkingCopyWithoutWarning) {
    // Selects a named row so the test can check that rebuilding the rows after the profile leaves
    // the selection on the same key.
    select("realtime.enabled");
    press(ch(U'p'));
    press(key(K::Down));  // equilibrado
    press(key(K::Enter));
    EXPECT_EQ(app_.mode, TuiMode{mode::List{}});
    // The expected configuration is computed apart from the menu, by applying the profile to the
    // defaults, and the rows must be those of the new working copy.
    EXPECT_EQ(app_.working, config::aplicar_perfil(config::Perfil::Equilibrado, config::config_default()));
    EXPECT_EQ(app_.entries, config::list_settings(app_.working));
    EXPECT_EQ(app_.selected, row_of(app_, "realtime.enabled"));
    // Compares the whole status, so any warning added after the profile's name would fail here.
    EXPECT_EQ(app_.status, es("tui.profile_applied", {{"profile", config::nombre_perfil("equilibrado")}}));
}

// A profile that switches protection on says so: in its dialog before it is
// applied, and in the status once it is.
TEST_F(Bindings, ApplyingAProfileThatTurnsProtectionOnSaysWhat) {
    config::Config off = config::config_default();
    // Starts with real-time protection off, so that the profile has something to switch on; the
    // state is then built again from this configuration.
    off.realtime.enabled = false;
    app_ = tui_new_app(off);
    press(ch(U'p'));  // maxima
    const std::string on = tui_profile_turns_on(off, config::aplicar_perfil(config::Perfil::Maxima, off));
    // An empty text would leave the status comparison below with nothing but a trailing blank to
    // check.
    ASSERT_FALSE(on.empty());
    EXPECT_NE(on.find(app_.working.realtime.watched_paths.front()), std::string::npos) << on;
    press(key(K::Enter));
    EXPECT_EQ(app_.status, es("tui.profile_applied", {{"profile", config::nombre_perfil("maxima")}}) + " " + on);
    EXPECT_TRUE(app_.working.realtime.enabled);
}

// Only the exact text "true" in the row leads to false. "false", "TRUE" and an empty text all lead
// to true, so the comparison is case-sensitive and anything unknown counts as off.
TEST_F(Bindings, EnterOnABooleanTogglesOnlyAnExactTrue) {
    struct Case {
        std::string shown;
        bool stored_before;
        bool after;
    } cases[] = {{"true", true, false}, {"false", false, true}, {"TRUE", false, true}, {"", false, true}};
    for (const Case& c : cases) {
        app_ = tui_new_app(config::config_default());
        app_.working.mail.enabled = c.stored_before;
        // The shown text is set apart from the stored value, so the row can hold spellings that
        // the settings list need not produce.
        app_.entries = {{"mail.enabled", c.shown, config::SettingKind::Boolean}};
        press(key(K::Enter));
        EXPECT_EQ(app_.mode, TuiMode{mode::List{}}) << c.shown;
        EXPECT_EQ(app_.working.mail.enabled, c.after) << c.shown;
        EXPECT_EQ(app_.status, std::string("mail.enabled = ") + (c.after ? "true" : "false"));
    }
}

TEST_F(Bindings, EditorStartsFromTheValueAndEditsAtItsEnd) {
    select("quarantine.retention_days");
    press(key(K::Enter));
    ASSERT_EQ(app_.mode, TuiMode{mode::Edit{"90"}});
    // Three Backspaces meet the two characters of "90": the third finds an empty text and does
    // nothing. Then "30" is typed, and Other, Up and Home leave it as it is, since the editor has
    // no cursor to move.
    for (TuiKey k : {key(K::Backspace), key(K::Backspace), key(K::Backspace), ch(U'3'), ch(U'0'), key(K::Other),
                     key(K::Up), key(K::Home)})
        press(k);
    EXPECT_EQ(app_.mode, TuiMode{mode::Edit{"30"}});
    // Only Enter turns the text into the number 30 in the working copy.
    press(key(K::Enter));
    EXPECT_EQ(app_.working.quarantine.retention_days, 30u);
    EXPECT_EQ(app_.status, "quarantine.retention_days = 30");
}

// The text is UTF-8, where "ñ" takes two bytes and "€" three. Dropping a single byte would leave a
// broken character, so Backspace has to go back to the start of the last one.
TEST_F(Bindings, BackspaceRemovesOneWholeCharacter) {
    app_.mode = mode::Edit{"añ€"};
    press(key(K::Backspace));
    EXPECT_EQ(app_.mode, TuiMode{mode::Edit{"añ"}});
    press(key(K::Backspace));
    EXPECT_EQ(app_.mode, TuiMode{mode::Edit{"a"}});
    press(ch(U'ü'));
    EXPECT_EQ(app_.mode, TuiMode{mode::Edit{"aü"}});
    // One press more than "aü" has characters: the last meets an empty text, which must stay
    // empty.
    press(key(K::Backspace));
    press(key(K::Backspace));
    press(key(K::Backspace));
    EXPECT_EQ(app_.mode, TuiMode{mode::Edit{""}});
}

// Both keys drop the typed text, but Escape goes back to the list with a message while Ctrl-C asks
// to leave the menu, even from inside the editor.
TEST_F(Bindings, EditorEscapeCancelsAndCtrlCLeaves) {
    select("quarantine.retention_days");
    press(key(K::Enter));
    press(ch(U'1'));
    press(key(K::Esc));
    EXPECT_EQ(app_.mode, TuiMode{mode::List{}});
    EXPECT_EQ(app_.status, es("tui.edit_cancelled"));
    EXPECT_EQ(app_.working, app_.saved);
    press(key(K::Enter));
    press(ch(U'1'));
    press(key(K::CtrlC));
    EXPECT_TRUE(app_.quit);  // nothing changed: the quit request ends at once
    EXPECT_EQ(app_.working, app_.saved);
}

TEST_F(Bindings, EnrolmentSecretNeverReachesTheScreen) {
    app_.working.console.enroll_token = "old-secret";
    // Makes the old token part of the saved state, so it doesn't count as an unsaved change.
    app_.saved = app_.working;
    // The token was written straight into the working copy, which leaves the rows as they were
    // until they are rebuilt.
    tui_refresh_entries(app_);
    select("console.enroll_token");
    press(key(K::Enter));
    // The editor opens empty instead of with the stored value, as it does for other keys; neither
    // the old token nor its mask becomes text to edit.
    ASSERT_EQ(app_.mode, TuiMode{mode::Edit{""}});
    for (char32_t c : std::u32string_view(U"n3w")) press(ch(c));
    press(key(K::Enter));
    EXPECT_EQ(app_.working.console.enroll_token, "n3w");
    // The real value goes to the working copy, while the status shows the mask in its place.
    EXPECT_EQ(app_.status, std::string("console.enroll_token = ") + std::string(config::kMaskedSecret));
    // Emptied, there is nothing to hide.
    tui_apply_change(app_, "console.enroll_token", "");
    EXPECT_EQ(app_.status, "console.enroll_token = ");
}

// Keys fall into three groups: those that quit, those that return to the list, and, with both
// flags false, those that are ignored. Letters are case-sensitive: "n" goes back, "N" does
// nothing.
TEST_F(Bindings, QuitDialogKeys) {
    struct Case {
        TuiKey key;
        bool quits;
        bool back_to_list;
    } cases[] = {
        {ch(U'd'), true, false},      {ch(U's'), true, false},        {key(K::CtrlC), true, false},
        {ch(U'n'), false, true},      {key(K::Esc), false, true},     {ch(U'q'), false, false},
        {key(K::Enter), false, false}, {ch(U'N'), false, false},
    };
    for (const Case& c : cases) {
        app_ = tui_new_app(config::config_default());
        // Leaves an unsaved change in place, the situation the dialog is for; the mode is then set
        // directly instead of by a quit request.
        app_.working.mail.enabled = true;
        app_.mode = mode::ConfirmQuit{};
        app_.status = "before";
        press(c.key);
        EXPECT_EQ(app_.quit, c.quits) << static_cast<int>(c.key.kind) << " " << static_cast<uint32_t>(c.key.ch);
        if (c.back_to_list) {
            EXPECT_EQ(app_.mode, TuiMode{mode::List{}});
            EXPECT_EQ(app_.status, es("tui.keep_changes"));
        } else if (!c.quits) {
            EXPECT_EQ(app_.mode, TuiMode{mode::ConfirmQuit{}});
            EXPECT_EQ(app_.status, "before");
        }
        EXPECT_TRUE(app_.working.mail.enabled);  // nothing is thrown away before leaving
    }
}

// The countdown in fw_pending_secs decides whether "c" means anything: while it is empty the key
// leaves even the status alone.
TEST_F(Bindings, ConfirmKeyActsOnlyWhileAChangeIsPending) {
    app_.status = "before";
    press(ch(U'c'));
    EXPECT_EQ(app_.status, "before");
    // With a countdown but no service, the confirmation fails: the change is
    // taken as reverted.
    app_.fw_pending_secs = 30;
    press(ch(U'c'));
    EXPECT_EQ(app_.status, es("fw.expired"));
    EXPECT_FALSE(app_.fw_pending_secs.has_value());
}

// A warning depends on the direction of the change: switching real-time protection off warns and
// switching it on doesn't, while telemetry is the other way round. Words such as "no" and "sí"
// count as booleans too, so the warning has to follow the resulting value and not the typed text.
TEST_F(Bindings, ApplyChangeWarnsAboutLoweredProtectionAndOutgoingData) {
    struct Case {
        std::string key;
        std::string before;  // set first, without a warning check
        std::string after;
        std::string warning;  // empty: the plain "key = value" line
    } cases[] = {
        {"realtime.enabled", "true", "false", "warn.realtime_off"},
        {"realtime.enabled", "false", "true", ""},
        {"realtime.block_exec", "true", "false", "warn.block_exec_off"},
        {"rootkit.enabled", "true", "no", "warn.rootkit_off"},
        {"telemetria.enviar_muestras", "false", "sí", "warn.telemetry_samples_on"},
        {"telemetria.enabled", "false", "true", "warn.telemetry_on"},
        {"telemetria.enabled", "true", "false", ""},
        {"realtime.workers", "0", "4", ""},
    };
    // Telemetry may only be switched on with somewhere to send it.
    config::Config base = config::config_default();
    base.telemetria.url = "https://telemetria.example";
    for (const Case& c : cases) {
        // Each case starts from a configuration that already holds the "before" value, so the
        // change made through the menu is the only one between the two.
        auto start = config::set_setting(base, c.key, c.before);
        ASSERT_TRUE(start.is_ok()) << c.key;
        app_ = tui_new_app(*start);
        tui_apply_change(app_, c.key, c.after);
        // The same change made directly on the settings gives the expected record: a warning
        // informs but doesn't hold the change back.
        auto expected = config::set_setting(*start, c.key, c.after);
        ASSERT_TRUE(expected.is_ok()) << c.key;
        EXPECT_EQ(app_.working, *expected) << c.key;
        EXPECT_EQ(app_.entries, config::list_settings(*expected)) << c.key;
        EXPECT_EQ(app_.status, c.warning.empty() ? c.key + " = " + c.after
                                                 : es("tui.warn", {{"warning", es(c.warning)}}))
            << c.key << " " << c.after;
    }
}

TEST_F(Bindings, RefusedValueKeepsTheOldOneAndSaysWhy) {
    select("realtime.workers");
    const auto rows = app_.entries;
    // "4x" starts with a valid number, but the whole text has to be an integer; it isn't cut down
    // to 4.
    tui_apply_change(app_, "realtime.workers", "4x");
    auto refused = config::set_setting(app_.saved, "realtime.workers", "4x");
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(app_.status, es("tui.change_failed", {{"error", config::setting_error_fmt(refused.error())}}));
    // Besides the general failure text, the status must contain the actual reason.
    EXPECT_NE(app_.status.find(es("setting.must_be_integer")), std::string::npos) << app_.status;
    EXPECT_EQ(app_.working, app_.saved);
    EXPECT_EQ(app_.entries, rows);
}

TEST_F(Bindings, RebuildingRowsKeepsTheSelectedKey) {
    select("realtime.workers");
    const std::string chosen = app_.entries[app_.selected].key;
    // A row list that no longer matches: rebuilt from the record, the
    // selection finds its key again.
    app_.entries.erase(app_.entries.begin());
    // Removing the first row moves the others up by one, so the index follows to stay on the same
    // key. The rebuilt list has that row again, and only a search by key, not by index, ends up
    // right.
    app_.selected -= 1;
    tui_refresh_entries(app_);
    EXPECT_EQ(app_.entries[app_.selected].key, chosen);
    app_.entries = {{"gone.key", "1", config::SettingKind::Integer}};
    app_.selected = 0;
    tui_refresh_entries(app_);
    EXPECT_EQ(app_.selected, 0u);  // not found: stays
    // There is no row at this index and so no key to look for; the selection is limited to the
    // last of the rebuilt rows.
    app_.selected = 10'000;
    tui_refresh_entries(app_);
    EXPECT_EQ(app_.selected, app_.entries.size() - 1);
}

}  // namespace
}  // namespace vorlandmere::menu
