// The whole loop over a scripted terminal, without a service and without
// saving: start-up, leaving with and without changes, reports that are not
// key presses, and the terminal restored on every way out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "scripted_terminal.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/menu/tui_app.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::menu {
namespace {

using testing::es;
using testing::Frame;
using testing::kScriptEnded;
using testing::ScriptedTerminal;
using vorlandmere::testing::read_file;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

// Each test starts with the factory settings in its own temporary folder and a fresh scripted
// terminal. dir_ must stay declared before path_, whose initialiser uses it.
class Run : public ::testing::Test {
protected:
    // The expected texts are compared in Spanish, so the test is skipped when the language can no
    // longer be chosen. bytes_ keeps the file as first written, for tests that must prove nothing
    // was saved.
    void SetUp() override {
        if (!testing::use_spanish()) GTEST_SKIP() << "language already fixed";
        ASSERT_TRUE(config::escribir_configuracion(path_, config::config_default()).is_ok());
        bytes_ = read_file(path_);
    }
    Result<void, client::ClientError> run() { return tui_run(backend_, path_, term_.opener()); }
    // Success gives an empty string, so comparing with a non-empty message also fails when no
    // error came back.
    static std::string error_of(const Result<void, client::ClientError>& r) {
        return r.is_err() ? client::to_string(r.error()) : "";
    }

    TempDir dir_;
    std::string path_ = dir_ / "vorlandmere-anv.toml";
    std::string bytes_;
    client::Backend backend_ = client::Local{nullptr};
    ScriptedTerminal term_;
};

// The expected message comes from loading the same broken file directly, which ties the menu's
// error to the loader's own wording. Zero opens and zero restores show that loading comes before
// the terminal is opened.
TEST_F(Run, LoadErrorComesBackBeforeTheTerminalIsTouched) {
    write_file(path_, "[realtime]\nenabled = \"maybe\"\n");
    auto r = run();
    ASSERT_TRUE(r.is_err());
    auto expected = config::load_config(path_);
    ASSERT_TRUE(expected.is_err());
    EXPECT_EQ(client::to_string(r.error()), config::config_error_fmt(expected.error()));
    EXPECT_EQ(term_.opened, 0);
    EXPECT_EQ(term_.restored, 0);
}

TEST_F(Run, FailingToOpenTheTerminalReturnsItsError) {
    // The opener itself fails, so there is no terminal to draw on or restore, and its message must
    // come back unaltered.
    auto r = tui_run(backend_, path_, [] () -> Result<TuiTerminal, client::ClientError> {
        return err(client::ClientError::text("failed to initialize terminal: no tty"));
    });
    EXPECT_EQ(error_of(r), "failed to initialize terminal: no tty");
}

TEST_F(Run, WithoutChangesQuitKeysLeaveAtOnce) {
    struct Case {
        const char* what;
        KeyEvent key;
    } cases[] = {
        {"q", {KeyCode::Char, U'q', 0, KeyEventKind::Press}},
        {"Esc", {KeyCode::Esc, 0, 0, KeyEventKind::Press}},
        {"Ctrl+C", {KeyCode::Char, U'c', kControl, KeyEventKind::Press}},
    };
    for (const Case& c : cases) {
        // Frames and the restore count build up in the terminal object, so each case needs a new
        // one for the counts of 1 to hold.
        term_ = ScriptedTerminal{};
        term_.script.press(c.key);
        auto r = run();
        EXPECT_TRUE(r.is_ok()) << c.what << ": " << error_of(r);
        EXPECT_EQ(term_.frames.size(), 1u) << c.what;  // no frame after the quit
        EXPECT_EQ(term_.frames[0].status, es("tui.keys"));
        EXPECT_EQ(term_.restored, 1) << c.what;
    }
    EXPECT_EQ(read_file(path_), bytes_);
}

// The script's press() passes on the event kind it is given, so these q events are a release and a
// repeat and must not quit. One frame is drawn at the start and one after each of the five events,
// which makes six.
TEST_F(Run, OnlyKeyPressesCount) {
    term_.script.press({KeyCode::Char, U'q', 0, KeyEventKind::Release})
        .press({KeyCode::Char, U'q', 0, KeyEventKind::Repeat})
        .press({KeyCode::Char, U'p', 0, KeyEventKind::Repeat})
        .other()
        .idle();
    auto r = run();
    EXPECT_EQ(error_of(r), kScriptEnded);  // still running when the script ended
    ASSERT_EQ(term_.frames.size(), 6u);
    for (const Frame& f : term_.frames) EXPECT_EQ(f.mode, TuiMode{mode::List{}});
    EXPECT_EQ(term_.restored, 1);
}

// Enter changes the value, q opens the dialog, n returns to the list, and the next q opens the
// dialog again. The last key then leaves without a further frame. In the dialog d, s and Ctrl+C
// all discard the change, as the unchanged bytes show.
TEST_F(Run, AfterAChangeQuitAsksAndLeavingWritesNothing) {
    struct Case {
        const char* what;
        KeyEvent leave;
    } cases[] = {
        {"d", {KeyCode::Char, U'd', 0, KeyEventKind::Press}},
        {"s", {KeyCode::Char, U's', 0, KeyEventKind::Press}},
        {"Ctrl+C", {KeyCode::Char, U'c', kControl, KeyEventKind::Press}},
    };
    for (const Case& c : cases) {
        term_ = ScriptedTerminal{};
        term_.script.select(config::config_default(), "mail.enabled")
            .key(KeyCode::Enter)
            .ch(U'q')
            .ch(U'q')  // does nothing in the dialog
            .ch(U'n')
            .ch(U'q')
            .press(c.leave);
        auto r = run();
        EXPECT_TRUE(r.is_ok()) << c.what << ": " << error_of(r);
        const auto& f = term_.frames;
        // The checks below reach back to last - 4; with fewer than five frames that unsigned index
        // would wrap around.
        ASSERT_GE(f.size(), 5u);
        const std::size_t last = f.size() - 1;
        EXPECT_EQ(f[last].mode, TuiMode{mode::ConfirmQuit{}}) << c.what;
        EXPECT_EQ(f[last - 1].mode, TuiMode{mode::List{}});
        EXPECT_EQ(f[last - 1].status, es("tui.keep_changes"));
        EXPECT_EQ(f[last - 2].mode, TuiMode{mode::ConfirmQuit{}});
        EXPECT_EQ(f[last - 3].mode, TuiMode{mode::ConfirmQuit{}});
        // Counting back from the end: the final q, n, the ignored q, the first q, and here the
        // Enter that switched the value on.
        EXPECT_EQ(f[last - 4].status, "mail.enabled = true");
        EXPECT_TRUE(f[last].dirty);
        EXPECT_EQ(read_file(path_), bytes_) << c.what;
    }
}

// Being dirty depends on the values and not on the number of edits: realtime.enabled goes from
// true to false and back to true, so q leaves without opening the dialog.
TEST_F(Run, ChangingAKeyBackMakesTheMenuCleanAgain) {
    term_.script.select(config::config_default(), "realtime.enabled")
        .key(KeyCode::Enter)
        .key(KeyCode::Enter)
        .ch(U'q');
    auto r = run();
    EXPECT_TRUE(r.is_ok()) << error_of(r);
    const auto& f = term_.frames;
    ASSERT_GE(f.size(), 3u);
    // This is the frame after the first Enter, where switching realtime off shows a warning in
    // place of the usual "key = value" text.
    EXPECT_EQ(f[f.size() - 2].status, es("tui.warn", {{"warning", es("warn.realtime_off")}}));
    EXPECT_TRUE(f[f.size() - 2].dirty);
    EXPECT_EQ(f.back().status, "realtime.enabled = true");
    EXPECT_FALSE(f.back().dirty);
}

TEST_F(Run, SaveWithoutChangesWritesNothing) {
    // With the file gone the menu starts from defaults. Pressing g must then not create it, which
    // the failing access() call at the end confirms.
    ASSERT_EQ(::unlink(path_.c_str()), 0);  // the factory settings, from no file
    term_.script.ch(U'g').ch(U'q');
    auto r = run();
    EXPECT_TRUE(r.is_ok()) << error_of(r);
    EXPECT_EQ(term_.frames.back().status, es("tui.nothing_to_save"));
    EXPECT_NE(::access(path_.c_str(), F_OK), 0);
}

TEST_F(Run, TerminalFailuresEndTheMenuRestored) {
    // A frame that cannot be drawn.
    auto opener = term_.opener();
    // Counted here because the replaced restore below no longer reaches the scripted terminal's
    // own counter.
    int restores = 0;
    auto failing_draw = [&]() -> Result<TuiTerminal, client::ClientError> {
        auto t = opener();
        // Drawing fails on the very first frame, so the loop ends before it needs a key from the
        // script.
        t->draw = [](TuiApp&) -> Result<void, client::ClientError> {
            return err(client::ClientError::message("tui.draw_failed", {{"error", "EIO"}}));
        };
        t->restore = [&]() -> Result<void, client::ClientError> {
            ++restores;
            return ok();
        };
        return t;
    };
    auto r = tui_run(backend_, path_, failing_draw);
    EXPECT_EQ(error_of(r), es("tui.draw_failed", {{"error", "EIO"}}));
    EXPECT_EQ(restores, 1);

    // A restore that fails is reported, and the menu's own result stands.
    TempDir errdir;
    std::FILE* errors = std::fopen((errdir / "err").c_str(), "w+");
    ASSERT_NE(errors, nullptr);
    auto failing_restore = [&]() -> Result<TuiTerminal, client::ClientError> {
        auto t = opener();
        t->restore = []() -> Result<void, client::ClientError> { return err(client::ClientError::text("tcsetattr: EIO")); };
        return t;
    };
    // This run draws normally and needs a q to end; only its restore fails.
    term_.script.ch(U'q');
    r = tui_run(backend_, path_, failing_restore, errors);
    // Closing flushes the stream, so the text is in the file before read_file looks at it.
    std::fclose(errors);
    EXPECT_TRUE(r.is_ok()) << error_of(r);
    EXPECT_EQ(read_file(errdir / "err"), "vorlandmere: tcsetattr: EIO\n");

    // Something thrown out of the loop still restores the terminal.
    restores = 0;
    auto throwing = [&]() -> Result<TuiTerminal, client::ClientError> {
        // Building on failing_draw keeps its counting restore, and only draw is replaced again.
        // The counter is shared with the first part, hence the reset to 0 above.
        auto t = failing_draw();
        t->draw = [](TuiApp&) -> Result<void, client::ClientError> { throw std::runtime_error("boom"); };
        return t;
    };
    // The exception must reach the caller unchanged, with the terminal restored once on the way.
    EXPECT_THROW((void)tui_run(backend_, path_, throwing), std::runtime_error);
    EXPECT_EQ(restores, 1);
}

TEST_F(Run, ThePageSizeAFrameSetsDrivesScrolling) {
    auto opener = term_.opener();
    // Stays empty if row 3 is never drawn, so the final comparison fails instead of matching a
    // default number.
    std::optional<std::size_t> offset_at_row_3;
    auto small_screen = [&]() -> Result<TuiTerminal, client::ClientError> {
        auto t = opener();
        auto record = t->draw;
        // The offset is read before this frame sets page_rows, so it reflects the size left by an
        // earlier frame. With two rows visible, selecting row 2 needs offset 1 and row 3 needs
        // offset 2. Calling record afterwards keeps the scripted terminal's own frame log going.
        t->draw = [record, &offset_at_row_3](TuiApp& app) {
            if (app.selected == 3) offset_at_row_3 = app.offset;
            app.page_rows = 2;
            return record(app);
        };
        return t;
    };
    term_.script.key(KeyCode::Down).key(KeyCode::Down).key(KeyCode::Down).ch(U'q');
    auto r = tui_run(backend_, path_, small_screen);
    EXPECT_TRUE(r.is_ok()) << error_of(r);
    EXPECT_EQ(offset_at_row_3, 2u);
}

}  // namespace
}  // namespace vorlandmere::menu
