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
        int n = 0;
        for (int y = 0; y < s.height(); ++y)
            for (const auto& e : app.entries)
                if (s.row_text(y).find(padded(e.key)) != std::string::npos) {
                    ++n;
                    break;
                }
        return n;
    }
    static std::string padded(const std::string& key) {
        std::string k = key;
        if (k.size() < kKeyColumn) k.resize(kKeyColumn, ' ');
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
    EXPECT_EQ(app_.page_rows, 15u);
    EXPECT_TRUE(starts(s.row_text(0), "┌ VorlandMere Antivirus ─")) << s.row_text(0);
    EXPECT_EQ(s.at(0, 0).style, kBorder);
    EXPECT_EQ(s.at(1, 0).style, kBoldTitle);
    EXPECT_EQ(s.at(2, 0).style, kBoldTitle);
    EXPECT_EQ(s.at(79, 0).ch, U'┐');

    const std::string maxima = config::nombre_perfil("maxima");
    EXPECT_TRUE(starts(s.row_text(1), "│" + header_for(maxima, false) + " ")) << s.row_text(1);
    EXPECT_NE(header_for(maxima, false).find("     perfil: " + maxima), std::string::npos);

    EXPECT_TRUE(starts(s.row_text(3), "┌ " + es("tui.options") + " ─"));
    EXPECT_EQ(entry_rows(s, app_), 16);
    EXPECT_TRUE(starts(s.row_text(4), "│▶ " + app_.entries[0].key));
    for (int x = 1; x < 79; ++x) EXPECT_EQ(s.at(x, 4).style, kSelected) << x;
    EXPECT_TRUE(starts(s.row_text(5), "│  " + app_.entries[1].key));
    EXPECT_EQ(s.at(3, 5).style.fg, kKeyColor);

    // The status frame: an empty title still writes its two blanks.
    EXPECT_TRUE(starts(s.row_text(21), "┌  ─")) << s.row_text(21);
    EXPECT_EQ(s.at(1, 21).style, kBoldTitle);
    EXPECT_TRUE(starts(s.row_text(23), "└─"));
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
    const int normal = value_column(s, 4);
    EXPECT_EQ(normal, 1 + 2 + 34);
    EXPECT_EQ(value_column(s, 5), normal) << s.row_text(5);
    EXPECT_TRUE(starts(s.row_text(5), "│  " + std::string(34, 'j') + "treinta"));
    EXPECT_EQ(value_column(s, 6), normal + 6) << s.row_text(6);

    for (int y = 0; y < s.height(); ++y) EXPECT_EQ(s.row_text(y).find("s3cr3t"), std::string::npos) << y;
    bool masked = false;
    for (int y = 0; y < s.height(); ++y)
        masked |= s.row_text(y).find(padded(std::string(config::kEnrollTokenKey)) + std::string(config::kMaskedSecret)) !=
                  std::string::npos;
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
    app_.selected = 20;  // 16 rows shown: rows 5 to 20
    const Screen s = frame(app_);
    EXPECT_TRUE(starts(s.row_text(4), "│  " + app_.entries[5].key));
    EXPECT_TRUE(starts(s.row_text(19), "│▶ " + app_.entries[20].key));
}

TEST_F(Draw, AreasOnShortScreens) {
    struct Case {
        int h;
        Areas want;
    };
    const Case cases[] = {
        {24, {{0, 0, 80, 3}, {0, 3, 80, 18}, {0, 21, 80, 3}}},
        {9, {{0, 0, 80, 3}, {0, 3, 80, 3}, {0, 6, 80, 3}}},
        {7, {{0, 0, 80, 3}, {0, 3, 80, 1}, {0, 4, 80, 3}}},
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
        EXPECT_EQ(app.page_rows, static_cast<std::size_t>(std::max(1, c.h - 9))) << c.h;
    }
}

TEST_F(Draw, DialogsAreCentredAndCleared) {
    // A choice key with 3 values: 6 rows high, half the width; 5 on a screen of 5.
    app_.mode = mode::Choose{{"a", "b", "c"}, 1};
    EXPECT_EQ(centred(Rect{0, 0, 80, 24}, 50, 6), (Rect{20, 9, 40, 6}));
    EXPECT_EQ(centred(Rect{0, 0, 80, 5}, 50, 6), (Rect{20, 0, 40, 5}));
    Screen s = frame(app_);
    EXPECT_NE(s.row_text(9).find("┌ " + es("tui.choose_title").substr(0, 10)), std::string::npos) << s.row_text(9);
    EXPECT_EQ(s.at(20, 9).ch, U'┌');
    EXPECT_EQ(s.at(59, 14).ch, U'┘');
    EXPECT_EQ(s.at(21, 11).ch, U'▶');
    EXPECT_EQ(s.at(21, 11).style, (Style{kHighlightFg, kAccent, false}));
    EXPECT_EQ(s.at(21, 10).ch, U' ');
    EXPECT_EQ(s.at(21, 10).style, Style{});

    app_.mode = mode::Edit{"abc"};
    s = frame(app_);
    const Rect edit = centred(s.area(), 70, 5);
    EXPECT_EQ(edit, (Rect{12, 9, 56, 5}));
    EXPECT_NE(s.row_text(10).find("│abc▏ "), std::string::npos) << s.row_text(10);
    EXPECT_NE(s.row_text(9).find("┌ " + es("tui.edit_title", {{"key", app_.entries[0].key}}).substr(0, 20)),
              std::string::npos)
        << s.row_text(9);

    app_.mode = mode::Profiles{2};
    s = frame(app_);
    EXPECT_EQ(centred(s.area(), 70, 7), (Rect{12, 8, 56, 7}));
    EXPECT_EQ(s.at(13, 11).ch, U'▶');
    const std::string servidor = config::nombre_perfil("servidor");
    std::string row = servidor;
    while (utf8::count_code_points(row) < 20) row += ' ';
    EXPECT_NE(s.row_text(11).find("▶ " + row + " " + es("profile.servidor.desc").substr(0, 10)), std::string::npos)
        << s.row_text(11);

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
        {"", 5, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_words(c.text, c.width), c.lines) << c.text;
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
