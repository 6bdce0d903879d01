// One frame drawn into a screen grid: the areas and `page_rows` for a
// screen's height, the header's profile and unsaved marker, the list's key
// column, the masked token, the status frame, the dialogs' sizes, and the
// bytes that bring one frame to the next.
#include <gtest/gtest.h>

#include <string>

#include "scripted_terminal.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/menu/draw.hpp"

namespace vorlandmere::menu {
namespace {

using testing::es;

const Style kBorder{kAccent, Color{}, false};
const Style kBoldTitle{kAccent, Color{}, true};
const Style kSelected{kHighlightFg, kAccent, true};

class Draw : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::use_spanish()) GTEST_SKIP() << "language already fixed";
    }
    static Screen frame(TuiApp& app, int w = 80, int h = 24) {
        Screen s(w, h);
        draw_frame(s, app);
        return s;
    }
    static bool starts(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
    // The rows of the list that show a key.
    static int entry_rows(const Screen& s, const TuiApp& app) {
        const std::size_t column = key_column_width(app.entries, s.width() - 2);
        int n = 0;
        for (int y = 0; y < s.height(); ++y)
            for (const auto& e : app.entries)
                if (s.row_text(y).find(padded(e.key, column)) != std::string::npos) {
                    ++n;
                    break;
                }
        return n;
    }
    // A key as the list shows it in a column of `column` cells.
    static std::string padded(const std::string& key, std::size_t column) {
        std::string k = fit_text(key, static_cast<int>(column) - 1);
        while (utf8::display_width(k) < column) k += ' ';
        return k;
    }
    // Where the bold value starts on row y.
    static int value_column(const Screen& s, int y) {
        for (int x = 1; x < s.width(); ++x)
            if (s.at(x, y).style.bold) return x;
        return -1;
    }
    std::string header_for(const std::string& profile, bool dirty) const {
        return es("tui.header", {{"title", es("tui.title")},
                                 {"profile", profile},
                                 {"dirty", dirty ? "  " + es("tui.dirty") : ""}});
    }
    TuiApp app_ = tui_new_app(config::config_default());
};

TEST_F(Draw, FramesHeaderListAndStatusAt80x24) {
    const Screen s = frame(app_);
    EXPECT_EQ(app_.page_rows, 14u);
    EXPECT_TRUE(starts(s.row_text(0), "┌ VorlandMere Antivirus ─")) << s.row_text(0);
    EXPECT_EQ(s.at(0, 0).style, kBorder);
    EXPECT_EQ(s.at(1, 0).style, kBoldTitle);
    EXPECT_EQ(s.at(2, 0).style, kBoldTitle);
    EXPECT_EQ(s.at(79, 0).ch, U'┐');

    const std::string maxima = config::nombre_perfil("maxima");
    EXPECT_TRUE(starts(s.row_text(1), "│" + header_for(maxima, false) + " ")) << s.row_text(1);
    EXPECT_NE(header_for(maxima, false).find("     perfil: " + maxima), std::string::npos);

    EXPECT_TRUE(starts(s.row_text(3), "┌ " + es("tui.options") + " ─"));
    EXPECT_EQ(entry_rows(s, app_), 15);
    EXPECT_TRUE(starts(s.row_text(4), "│▶ " + app_.entries[0].key));
    for (int x = 1; x < 79; ++x) EXPECT_EQ(s.at(x, 4).style, kSelected) << x;
    EXPECT_TRUE(starts(s.row_text(5), "│  " + app_.entries[1].key));
    EXPECT_EQ(s.at(3, 5).style.fg, kKeyColor);

    // The status frame, two lines inside: an empty title still writes its
    // two blanks.
    EXPECT_TRUE(starts(s.row_text(20), "┌  ─")) << s.row_text(20);
    EXPECT_EQ(s.at(1, 20).style, kBoldTitle);
    EXPECT_TRUE(starts(s.row_text(23), "└─"));
}

// A status longer than a line wraps into the second one, so the pending
// firewall change's seconds and the end of an error stay in sight; what
// does not fit in two lines ends with "…".
TEST_F(Draw, StatusWrapsIntoTwoLines) {
    app_.status = es("tui.fw_pending", {{"secs", "57"}});
    Screen s = frame(app_);
    const std::string both = s.row_text(21) + s.row_text(22);
    EXPECT_NE(both.find("57 s."), std::string::npos) << s.row_text(21) << "\n" << s.row_text(22);
    EXPECT_NE(s.row_text(21).find(es("tui.fw_pending", {{"secs", "57"}}).substr(0, 20)), std::string::npos);

    app_.status = std::string(300, 'x');
    s = frame(app_);
    EXPECT_TRUE(s.row_text(22).ends_with("…│")) << s.row_text(22);
}

TEST_F(Draw, HeaderFollowsUnsavedChangesAndProfile) {
    const std::string maxima = config::nombre_perfil("maxima");
    tui_apply_change(app_, "engine.heuristics", app_.working.engine.heuristics ? "false" : "true");
    Screen s = frame(app_);
    EXPECT_TRUE(starts(s.row_text(1), "│" + header_for(es("profile.custom"), true) + " ")) << s.row_text(1);

    app_.working = config::aplicar_perfil(config::Perfil::Equilibrado, app_.working);
    s = frame(app_);
    EXPECT_TRUE(starts(s.row_text(1), "│" + header_for(config::nombre_perfil("equilibrado"), true) + " "));

    app_.working = app_.saved;
    s = frame(app_);
    EXPECT_TRUE(starts(s.row_text(1), "│" + header_for(maxima, false) + " "));
}

TEST_F(Draw, KeyColumnValuesAndTheMaskedToken) {
    auto c = config::config_default();
    c.console.enroll_token = "s3cr3t-token";
    app_ = tui_new_app(c);
    // Rows of keys of 34 and 40 characters beside an ordinary one.
    app_.entries.insert(app_.entries.begin(), {std::string(40, 'k'), "cuarenta"});
    app_.entries.insert(app_.entries.begin(), {std::string(34, 'j'), "treinta"});
    app_.entries.insert(app_.entries.begin(), {"a.b", "valor"});
    app_.selected = 10;
    const Screen s = frame(app_, 100, 40);
    // The column fits the longest key up to a third of the list's 98 cells;
    // a longer key is cut with "…" and never runs into its value.
    const std::size_t column = key_column_width(app_.entries, 98);
    EXPECT_EQ(column, 32u);
    const int normal = value_column(s, 4);
    EXPECT_EQ(normal, 1 + 2 + 32);
    EXPECT_EQ(value_column(s, 5), normal) << s.row_text(5);
    EXPECT_TRUE(starts(s.row_text(5), "│  " + std::string(30, 'j') + "… treinta")) << s.row_text(5);
    EXPECT_EQ(value_column(s, 6), normal) << s.row_text(6);
    EXPECT_TRUE(starts(s.row_text(6), "│  " + std::string(30, 'k') + "… cuarenta")) << s.row_text(6);
    // Short keys only: the column is the longest and a blank.
    EXPECT_EQ(key_column_width({{"a.b", "1"}, {"abcd.e", "2"}}, 98), 7u);
    // A value too long for the row ends with "…" at the frame.
    app_.entries[0].value = std::string(200, 'v');
    const Screen long_value = frame(app_, 100, 40);
    EXPECT_TRUE(long_value.row_text(4).ends_with("v…│")) << long_value.row_text(4);

    for (int y = 0; y < s.height(); ++y) EXPECT_EQ(s.row_text(y).find("s3cr3t"), std::string::npos) << y;
    bool masked = false;
    for (int y = 0; y < s.height(); ++y)
        masked |= s.row_text(y).find(padded(std::string(config::kEnrollTokenKey), column) +
                                     std::string(config::kMaskedSecret)) != std::string::npos;
    // The token's row may lie below the shown rows; move to it.
    if (!masked) {
        for (std::size_t i = 0; i < app_.entries.size(); ++i)
            if (app_.entries[i].key == config::kEnrollTokenKey) app_.selected = i;
        const Screen t = frame(app_, 100, 40);
        for (int y = 0; y < t.height(); ++y) {
            EXPECT_EQ(t.row_text(y).find("s3cr3t"), std::string::npos) << y;
            masked |= t.row_text(y).find(std::string(config::kMaskedSecret)) != std::string::npos;
        }
    }
    EXPECT_TRUE(masked);
}

TEST_F(Draw, ControlCharactersInValuesNeverReachTheTerminal) {
    app_.entries.insert(app_.entries.begin(), {"x.y", "a\x1b[2Jb\x07"});
    const Screen s = frame(app_);
    const std::string bytes = render_diff(nullptr, s);
    EXPECT_EQ(bytes.find("\x1b[2Jb"), std::string::npos);
    EXPECT_EQ(bytes.find('\x07'), std::string::npos);
    EXPECT_NE(s.row_text(4).find("a\uFFFD[2Jb\uFFFD"), std::string::npos) << s.row_text(4);
}

TEST_F(Draw, SelectionBelowTheOffsetMovesTheFirstRowJustEnough) {
    app_.offset = 0;
    app_.selected = 20;  // 15 rows shown: rows 6 to 20
    const Screen s = frame(app_);
    EXPECT_TRUE(starts(s.row_text(4), "│  " + app_.entries[6].key));
    EXPECT_TRUE(starts(s.row_text(18), "│▶ " + app_.entries[20].key));
}

TEST_F(Draw, AreasOnShortScreens) {
    struct Case {
        int h;
        Areas want;
    };
    const Case cases[] = {
        {24, {{0, 0, 80, 3}, {0, 3, 80, 17}, {0, 20, 80, 4}}},
        {9, {{0, 0, 80, 3}, {0, 3, 80, 2}, {0, 5, 80, 4}}},
        {7, {{0, 0, 80, 3}, {0, 3, 80, 0}, {0, 3, 80, 4}}},
        {4, {{0, 0, 80, 3}, {0, 3, 80, 0}, {0, 3, 80, 1}}},
        {2, {{0, 0, 80, 2}, {0, 2, 80, 0}, {0, 2, 80, 0}}},
    };
    for (const auto& c : cases) {
        const Areas a = split_areas(Rect{0, 0, 80, c.h});
        EXPECT_EQ(a.header, c.want.header) << c.h;
        EXPECT_EQ(a.list, c.want.list) << c.h;
        EXPECT_EQ(a.status, c.want.status) << c.h;
        TuiApp app = app_;
        (void)frame(app, 80, c.h);  // draws without writing outside the screen
        EXPECT_EQ(app.page_rows, static_cast<std::size_t>(std::max(1, c.h - 10))) << c.h;
    }
}

TEST_F(Draw, DialogsAreCentredAndCleared) {
    EXPECT_EQ(centred(Rect{0, 0, 80, 24}, 50, 6), (Rect{20, 9, 40, 6}));
    EXPECT_EQ(centred(Rect{0, 0, 80, 5}, 50, 6), (Rect{20, 0, 40, 5}));
    // Each dialog is as wide as its title needs (half the screen or 70 %
    // at least), centred, and shows its whole title.
    const auto width_for = [](std::string_view title, int percent) {
        return std::max(80 * percent / 100, static_cast<int>(utf8::display_width(title)) + 4);
    };

    // A choice key with 3 values: 6 rows high.
    app_.mode = mode::Choose{{"a", "b", "c"}, 1};
    Screen s = frame(app_);
    const int cw = width_for(es("tui.choose_title"), 50);
    const int cx = (80 - cw) / 2;
    EXPECT_NE(s.row_text(9).find("┌ " + es("tui.choose_title") + " "), std::string::npos) << s.row_text(9);
    EXPECT_EQ(s.at(cx, 9).ch, U'┌');
    EXPECT_EQ(s.at(cx + cw - 1, 14).ch, U'┘');
    EXPECT_EQ(s.at(cx + 1, 11).ch, U'▶');
    EXPECT_EQ(s.at(cx + 1, 11).style, (Style{kHighlightFg, kAccent, false}));
    EXPECT_EQ(s.at(cx + 1, 10).ch, U' ');
    EXPECT_EQ(s.at(cx + 1, 10).style, Style{});

    app_.mode = mode::Edit{"abc"};
    s = frame(app_);
    const std::string edit_title = es("tui.edit_title", {{"key", app_.entries[0].key}});
    const int ew = width_for(edit_title, 70);
    EXPECT_EQ(s.at((80 - ew) / 2, 9).ch, U'┌');
    EXPECT_NE(s.row_text(10).find("│abc▏ "), std::string::npos) << s.row_text(10);
    EXPECT_NE(s.row_text(9).find("┌ " + edit_title + " "), std::string::npos) << s.row_text(9);
    // The end of a value longer than the field stays in sight.
    app_.mode = mode::Edit{std::string(100, 'a') + "END"};
    s = frame(app_);
    EXPECT_NE(s.row_text(10).find("│…" + std::string(10, 'a')), std::string::npos) << s.row_text(10);
    EXPECT_NE(s.row_text(10).find("END▏│"), std::string::npos) << s.row_text(10);

    // The profiles by name; the chosen one's description whole below them.
    app_.mode = mode::Profiles{2};
    s = frame(app_);
    const std::string servidor = config::nombre_perfil("servidor");
    const std::string desc = es("profile.servidor.desc");
    const auto desc_lines = wrap_words(desc, 54);
    const int ph = 4 + 3 + static_cast<int>(desc_lines.size());
    const int py = (24 - ph) / 2;
    EXPECT_EQ(s.at(12, py).ch, U'┌');
    EXPECT_NE(s.row_text(py).find("┌ " + es("tui.profiles_title") + " "), std::string::npos) << s.row_text(py);
    EXPECT_EQ(s.at(13, py + 3).ch, U'▶');
    EXPECT_NE(s.row_text(py + 3).find("▶ " + servidor), std::string::npos) << s.row_text(py + 3);
    EXPECT_EQ(s.at(13, py + 5).ch, U'─');
    std::string shown;
    for (std::size_t i = 0; i < desc_lines.size(); ++i) {
        const std::string row = s.row_text(py + 6 + static_cast<int>(i));
        EXPECT_NE(row.find("│" + desc_lines[i]), std::string::npos) << row;
        shown += (i ? " " : "") + desc_lines[i];
    }
    EXPECT_EQ(shown, desc);

    app_.mode = mode::ConfirmQuit{};
    s = frame(app_);
    EXPECT_EQ(s.at(16, 9).ch, U'┌');
    EXPECT_EQ(s.at(63, 13).ch, U'┘');
    EXPECT_NE(s.row_text(9).find("┌ " + es("tui.quit_title") + " "), std::string::npos);
    const auto prompt = wrap_words(es("tui.quit_prompt"), 46);
    EXPECT_NE(s.row_text(10).find("│" + prompt[0]), std::string::npos);
}

TEST(WrapWords, BreaksAtBlanksAndDropsLeadingOnes) {
    struct Case {
        std::string text;
        int width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one two three", 7, {"one two", "three"}},
        {"one   two", 4, {"one", "two"}},
        {"  lead", 10, {"  lead"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"ñandú ñu", 5, {"ñandú", "ñu"}},
        {"防护服务已启动", 5, {"防护", "服务", "已启", "动"}},  // two columns each, never split
        {"ab 防护", 4, {"ab", "防护"}},
        {"", 5, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_words(c.text, c.width), c.lines) << c.text;
}

// Text laid out as a terminal does: wide characters take two cells,
// combining marks none, and a frame drawn after them stays aligned.
TEST(ScreenText, WideAndCombiningCharactersTakeTheirColumns) {
    Screen s(10, 2);
    EXPECT_EQ(s.put_text(0, 0, 10, "中文ab", Style{}), 6);
    EXPECT_EQ(s.row_text(0), "中文ab    ");
    EXPECT_EQ(utf8::display_width(s.row_text(0)), 10u);
    EXPECT_TRUE(s.at(1, 0).tail);
    EXPECT_FALSE(s.at(2, 0).tail);
    // A wide character that would cross the right end leaves a blank.
    EXPECT_EQ(s.put_text(0, 1, 3, "a中文", Style{}), 3);
    EXPECT_EQ(s.row_text(1).substr(0, 5), "a中 ");
    EXPECT_EQ(s.put_text(0, 1, 2, "a中", Style{}), 2);
    EXPECT_EQ(s.row_text(1).substr(0, 2), "a ");
    // Marks join the character before them.
    Screen m(6, 1);
    EXPECT_EQ(m.put_text(0, 0, 6, "e\u0301x\u0939\u093F", Style{}), 4);
    EXPECT_EQ(m.row_text(0), "e\u0301x\u0939\u093F  ");
    // Writing over half of a wide character blanks its other half.
    s.put(1, 0, U'z', Style{});
    EXPECT_EQ(s.row_text(0).substr(0, 2), " z");
    s.put_text(2, 0, 10, "x", Style{});
    EXPECT_EQ(utf8::display_width(s.row_text(0)), 10u);
}

TEST(RenderDiff, AWideCharacterIsWrittenOnceAndTheCursorFollowsIt) {
    Screen a(6, 1);
    a.put_text(0, 0, 6, "ab", Style{});
    Screen b = a;
    b.put_text(0, 0, 6, "中c", Style{});
    // One write of the wide character, then c right after it, with no
    // move in between.
    EXPECT_EQ(render_diff(&a, b), "\x1b[1;1H\x1b[0m中c\x1b[0m");
    EXPECT_EQ(render_diff(nullptr, b).find("中 "), std::string::npos);
}

TEST(FitText, CutsByColumnsWithAnEllipsis) {
    EXPECT_EQ(fit_text("abcdef", 6), "abcdef");
    EXPECT_EQ(fit_text("abcdefg", 6), "abcde…");
    EXPECT_EQ(fit_text("中文中文", 5), "中文…");
    EXPECT_EQ(fit_text("abc", 0), "");
    EXPECT_EQ(fit_lines({"one", "two", "three"}, 2, 10), (std::vector<std::string>{"one", "two…"}));
    EXPECT_EQ(fit_lines({"one", "twoooo"}, 1, 4), (std::vector<std::string>{"one…"}));
    EXPECT_EQ(fit_lines({"one"}, 2, 4), (std::vector<std::string>{"one"}));
}

TEST(RenderDiff, OnlyChangedCellsAndWholeScreenOnResize) {
    Screen a(10, 3);
    a.put_text(0, 0, 10, "hello", Style{});
    const std::string first = render_diff(nullptr, a);
    EXPECT_NE(first.find("\x1b[2J"), std::string::npos);

    Screen b = a;
    b.put(1, 0, U'a', Style{});
    b.put(4, 2, U'x', Style{Color::palette(15), kAccent, true});
    const std::string step = render_diff(&a, b);
    EXPECT_EQ(step, "\x1b[1;2H\x1b[0ma\x1b[3;5H\x1b[0;1;97;48;2;38;110;190mx\x1b[0m");
    EXPECT_EQ(render_diff(&b, b), "");

    const Screen bigger(12, 3);
    EXPECT_NE(render_diff(&b, bigger).find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(sgr(Style{Color::palette(7), Color{}, false}), "\x1b[0;37m");
}

}  // namespace
}  // namespace vorlandmere::menu
