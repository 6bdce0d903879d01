/*
 * Each frame is built anew from the menu's state: draw_frame splits the screen into three areas,
 * draws them, then puts the dialog of the current mode over them. The state is only read, except
 * for `page_rows`; a scroll position that would hide the selection is corrected for the frame but
 * not written back. draw_box returns the inside its caller then writes in, and texts are wrapped
 * or cut by terminal columns, not bytes. On a small screen the areas shrink down to nothing and
 * what no longer fits is left out.
 */
#include "vorlandmere/menu/draw.hpp"

#include <algorithm>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/valores.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::menu {

namespace {

constexpr Style kFrame{kAccent, Color{}, false};
constexpr Style kTitle{kAccent, Color{}, true};

int width_of(std::string_view text) { return static_cast<int>(utf8::display_width(text)); }

std::string padded(std::string_view text, std::size_t columns) {
    std::string out(text);
    for (std::size_t n = utf8::display_width(text); n < columns; ++n) out += ' ';
    return out;
}

// The first code points of `text` that fill at most `columns` columns, and
// the byte length they take.
std::size_t prefix_fitting(std::string_view text, int columns) {
    // Stops before the first code point that would pass the limit, so a wide character is taken
    // whole or not at all, and marks of no width stay with the character before them. An invalid
    // sequence counts as one column.
    std::size_t pos = 0;
    int used = 0;
    while (pos < text.size()) {
        const utf8::Decoded d = utf8::decode_at(text, pos);
        const int w = d.valid ? utf8::display_width(d.cp) : 1;
        if (used + w > columns) break;
        used += w;
        pos += std::max<std::size_t>(d.len, 1);
    }
    return pos;
}

// A list of rows inside `inner`: the selected one with the marker and the
// highlight, the first row moved down just enough to show the selection.
void draw_list(Screen& s, Rect inner, const std::vector<std::string>& rows, std::size_t selected, bool bold) {
    if (inner.h <= 0) return;
    const auto visible = static_cast<std::size_t>(inner.h);
    // With 5 visible rows and row 7 selected the first is 7 - 5 + 1 = 3, so the selection sits on
    // the last line; no scroll position is kept between frames.
    std::size_t first = selected >= visible ? selected - visible + 1 : 0;
    const Style highlight{kHighlightFg, kAccent, bold};
    for (std::size_t i = first; i < rows.size() && i - first < visible; ++i) {
        const int y = inner.y + static_cast<int>(i - first);
        const bool chosen = i == selected;
        const Style style = chosen ? highlight : Style{};
        // Colours the row up to its right edge; the text written next covers only part of it, in
        // the same style.
        if (chosen) s.set_style(Rect{inner.x, y, inner.w, 1}, highlight);
        int x = s.put_text(inner.x, y, inner.x + inner.w, chosen ? kMarker : "  ", style);
        s.put_text(x, y, inner.x + inner.w, rows[i], style);
    }
}

std::string selected_key(const TuiApp& app) {
    return app.selected < app.entries.size() ? app.entries[app.selected].key : std::string();
}

void draw_header(Screen& s, Rect area, const TuiApp& app) {
    const Rect inner = draw_box(s, area, kProductTitle);
    const auto perfil = config::perfil_actual(app.working);
    const std::string profile =
        perfil ? config::nombre_perfil(config::perfil_id(*perfil)) : i18n::t("profile.custom");
    // Compared by value in each frame, so changing a setting back to what was saved removes the
    // marker again.
    const std::string dirty = app.working == app.saved ? std::string() : "  " + i18n::t("tui.dirty");
    const std::string line =
        i18n::t("tui.header", {{"title", i18n::t("tui.title")}, {"profile", profile}, {"dirty", dirty}});
    if (inner.h > 0) s.put_text(inner.x, inner.y, inner.x + inner.w, line, Style{});
}

void draw_options(Screen& s, Rect area, const TuiApp& app) {
    const Rect inner = draw_box(s, area, i18n::t("tui.options"));
    if (inner.h <= 0) return;
    const std::size_t key_column = key_column_width(app.entries, inner.w);
    const auto visible = static_cast<std::size_t>(inner.h);
    // Starts from the stored offset and moves only as far as the selection needs: offset 0, 15
    // visible rows and row 20 selected give 20 - 15 + 1 = 6.
    std::size_t first = app.offset;
    if (app.selected >= first + visible) first = app.selected - visible + 1;
    if (app.selected < first) first = app.selected;
    const Style highlight{kHighlightFg, kAccent, true};
    for (std::size_t i = first; i < app.entries.size() && i - first < visible; ++i) {
        const auto& e = app.entries[i];
        const int y = inner.y + static_cast<int>(i - first);
        const int right = inner.x + inner.w;
        const bool chosen = i == app.selected;
        // The value under kEnrollTokenKey is replaced by a mask before anything is drawn, so it
        // does not appear on the screen; an empty one is shown like other values.
        std::string value = e.key == config::kEnrollTokenKey && !e.value.empty()
                                ? std::string(config::kMaskedSecret)
                                : client::texto_valor(e.key, e.value);
        int x = s.put_text(inner.x, y, right, chosen ? kMarker : "  ", Style{});
        // A key wider than its column is cut, and a blank always parts it
        // from its value.
        const std::string key = fit_text(e.key, static_cast<int>(key_column) - 1);
        x = s.put_text(x, y, right, padded(key, key_column), Style{kKeyColor, Color{}, false});
        s.put_text(x, y, right, fit_text(value, right - x), Style{Color{}, Color{}, true});
        // Comes after the texts because it replaces the key and value colours, which would
        // otherwise stay on the selected row.
        if (chosen) s.set_style(Rect{inner.x, y, inner.w, 1}, highlight);
    }
}

// The width of a dialog that shows `title` and lines of `content` columns:
// at least `percent` of the screen, wider where its texts need it, never
// wider than the screen.
int dialog_width(Rect whole, int percent, std::string_view title, int content) {
    // The title needs two corners and a blank on each side, the content the two side borders. On
    // 80 columns at 70 percent, content of 70 columns gives max(56, 72) = 72.
    const int needed = std::max(width_of(title) + 4, content + 2);
    return std::min(whole.w, std::max(whole.w * percent / 100, needed));
}

Rect dialog_rect(Rect whole, int width, int rows) {
    const int w = std::min(whole.w, width);
    const int h = std::min(whole.h, rows);
    return Rect{whole.x + (whole.w - w) / 2, whole.y + (whole.h - h) / 2, w, h};
}

void draw_dialog(Screen& s, Rect whole, const TuiApp& app) {
    if (const auto* edit = std::get_if<mode::Edit>(&app.mode)) {
        const std::string title = i18n::t("tui.edit_title", {{"key", selected_key(app)}});
        const Rect r = dialog_rect(whole, dialog_width(whole, 70, title, width_of(edit->buffer) + 1), 5);
        // draw_box writes just the frame, so without this the list behind would show inside the
        // dialog.
        s.clear(r);
        const Rect inner = draw_box(s, r, title);
        // The end of a long value stays in sight, where the cursor is.
        std::string shown = edit->buffer + "▏";
        // Whole code points leave the front until one column is free for the "…": 13 columns of
        // text in 10 keep the last 9. The width test also guards the loop, which with an inside of
        // no columns would wait for a width of -1 and never end.
        if (inner.w > 1 && width_of(shown) > inner.w) {
            while (width_of(shown) > inner.w - 1) shown.erase(0, std::max<std::size_t>(utf8::decode_at(shown, 0).len, 1));
            shown = "…" + shown;
        }
        if (inner.h > 0) s.put_text(inner.x, inner.y, inner.x + inner.w, shown, Style{});
    } else if (const auto* choose = std::get_if<mode::Choose>(&app.mode)) {
        const std::string title = i18n::t("tui.choose_title");
        const std::string key = selected_key(app);
        std::vector<std::string> rows;
        int widest = 0;
        for (const auto& c : choose->choices) {
            rows.push_back(client::texto_valor(key, c));
            widest = std::max(widest, width_of(rows.back()) + 2);
        }
        const Rect r = dialog_rect(whole, dialog_width(whole, 50, title, widest), static_cast<int>(rows.size()) + 3);
        s.clear(r);
        const Rect inner = draw_box(s, r, title);
        // Two columns go to the marker. Cutting here ends a long row with "…", where put_text
        // would just stop.
        for (auto& row : rows) row = fit_text(row, inner.w - 2);
        draw_list(s, inner, rows, choose->index, false);
    } else if (const auto* profiles = std::get_if<mode::Profiles>(&app.mode)) {
        // The profiles by name, then the chosen one's description in full,
        // wrapped below them.
        const std::string title = i18n::t("tui.profiles_title");
        std::vector<std::string> rows;
        int widest = 0;
        for (config::Perfil p : config::kPerfiles) {
            rows.push_back(config::nombre_perfil(config::perfil_id(p)));
            widest = std::max(widest, width_of(rows.back()) + 2);
        }
        const int width = dialog_width(whole, 70, title, widest);
        const std::size_t chosen = std::min(profiles->index, rows.size() - 1);
        const std::string desc =
            i18n::t("profile." + std::string(config::perfil_id(config::kPerfiles[chosen])) + ".desc");
        std::vector<std::string> lines = wrap_words(desc, std::max(1, width - 2));
        // What it would switch on, before it is applied.
        const std::string on =
            tui_profile_turns_on(app.working, config::aplicar_perfil(config::kPerfiles[chosen], app.working));
        // Added after the description, so on a short screen these lines are the first that
        // fit_lines leaves out.
        if (!on.empty())
            for (std::string& l : wrap_words(on, std::max(1, width - 2))) lines.push_back(std::move(l));
        const int list_rows = static_cast<int>(rows.size());
        // The rows, the rule between, two borders and the text: four profiles and 3 lines make 10
        // rows, which leaves `room` at 8 - 4 - 1 = 3.
        const Rect r = dialog_rect(whole, width, list_rows + 3 + static_cast<int>(lines.size()));
        s.clear(r);
        const Rect inner = draw_box(s, r, title);
        // When the screen is too short for all profiles, the smaller height makes draw_list scroll
        // to the chosen one.
        draw_list(s, Rect{inner.x, inner.y, inner.w, std::min(inner.h, list_rows)}, rows, profiles->index, false);
        const int room = inner.h - list_rows - 1;
        if (room > 0) {
            for (int x = inner.x; x < inner.x + inner.w; ++x) s.put(x, inner.y + list_rows, U'─', kFrame);
            lines = fit_lines(std::move(lines), room, inner.w);
            for (int i = 0; i < static_cast<int>(lines.size()); ++i)
                s.put_text(inner.x, inner.y + list_rows + 1 + i, inner.x + inner.w, lines[static_cast<std::size_t>(i)],
                           Style{});
        }
    } else if (std::holds_alternative<mode::ConfirmQuit>(app.mode)) {
        draw_quit_dialog(s, whole);
    }
}

}  // namespace

std::string fit_text(std::string_view text, int columns) {
    if (columns <= 0) return {};
    if (width_of(text) <= columns) return std::string(text);
    // One column is held back for the mark: "firewall" in 5 columns becomes "fire…", and in 1
    // column just "…".
    return std::string(text.substr(0, prefix_fitting(text, columns - 1))) + "…";
}

std::vector<std::string> fit_lines(std::vector<std::string> lines, int rows, int columns) {
    if (rows <= 0) return {};
    if (static_cast<int>(lines.size()) <= rows) return lines;
    lines.resize(static_cast<std::size_t>(rows));
    std::string& last = lines.back();
    // The mark goes even on a line that fits, because lines after it are missing. A line of 10
    // columns in 10 grows to 11 with the mark, and fit_text cuts that to 9 and a single mark.
    last = width_of(last) + 1 <= columns ? last + "…" : fit_text(last + "…", columns);
    return lines;
}

std::size_t key_column_width(const std::vector<config::SettingEntry>& entries, int list_width) {
    std::size_t longest = 0;
    for (const auto& e : entries) longest = std::max(longest, utf8::display_width(e.key));
    // The key, a blank, and never more than a third of the list.
    const std::size_t cap = static_cast<std::size_t>(std::max(list_width / 3, 8));
    // For a list of 78 columns the cap is 26, so a longest key of 20 gives 21 and one of 30 gives
    // 26. The cap does not fall below 8, which is more than a third on lists narrower than 24.
    return std::min(longest + 1, cap);
}

// The header is served first, then the status, and the list gets what is left, so the heights add
// up to `whole.h`: 24 rows give 3, 17 and 4, while 5 rows give 3, 0 and 2.
Areas split_areas(Rect whole) {
    const int header = std::min(3, whole.h);
    const int status = std::min(kStatusRows + 2, whole.h - header);
    const int list = whole.h - header - status;
    return Areas{Rect{whole.x, whole.y, whole.w, header}, Rect{whole.x, whole.y + header, whole.w, list},
                 Rect{whole.x, whole.y + header + list, whole.w, status}};
}

Rect draw_box(Screen& s, Rect r, std::string_view title) {
    if (r.w <= 0 || r.h <= 0) return Rect{r.x, r.y, 0, 0};
    const int right = r.x + r.w - 1;
    const int bottom = r.y + r.h - 1;
    // Later writes win: the sides go over the ends of the top and bottom lines, then the corners
    // over both.
    for (int x = r.x; x <= right; ++x) {
        s.put(x, r.y, U'─', kFrame);
        s.put(x, bottom, U'─', kFrame);
    }
    for (int y = r.y; y <= bottom; ++y) {
        s.put(r.x, y, U'│', kFrame);
        s.put(right, y, U'│', kFrame);
    }
    s.put(r.x, r.y, U'┌', kFrame);
    s.put(right, r.y, U'┐', kFrame);
    s.put(r.x, bottom, U'└', kFrame);
    s.put(right, bottom, U'┘', kFrame);
    // The title stops before the top-right corner.
    if (r.w > 2) s.put_text(r.x + 1, r.y, right, " " + fit_text(title, r.w - 4) + " ", kTitle);
    // One or two rows make a box without an inside; the height stops at 0, which callers test
    // before they write text.
    return Rect{r.x + 1, r.y + 1, std::max(r.w - 2, 0), std::max(r.h - 2, 0)};
}

// Goes through the text in runs, each all blanks or none, and starts a new line before a word that
// does not fit. "alpha beta gamma" at width 10 gives "alpha beta" and "gamma"; the blank after
// "beta" is counted as column 11 and trimmed by `flush`. Only the space character parts words. An
// empty text gives one empty line, a width of 0 or less gives no line.
std::vector<std::string> wrap_words(std::string_view text, int width) {
    std::vector<std::string> lines;
    if (width <= 0) return lines;
    std::string line;
    int used = 0;
    auto flush = [&] {
        lines.push_back(std::string(utf8::trim_end(line)));
        line.clear();
        used = 0;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        // One run of blanks or one word.
        const bool blank = text[pos] == ' ';
        std::size_t end = pos;
        while (end < text.size() && (text[end] == ' ') == blank) ++end;
        std::string_view piece = text.substr(pos, end - pos);
        pos = end;
        if (blank) {
            if (used == 0 && !lines.empty()) continue;  // leading blanks of a wrapped line
            line += piece;
            used += width_of(piece);
            continue;
        }
        int n = width_of(piece);
        if (used > 0 && used + n > width) flush();
        // A word longer than a whole line is broken inside, between
        // characters (a wide one never split).
        while (n > width) {
            std::size_t cut = prefix_fitting(piece, width);
            // A wide character does not fit a line of one column; taking it anyway makes that line
            // too wide but keeps the loop moving.
            if (cut == 0) cut = std::max<std::size_t>(utf8::decode_at(piece, 0).len, 1);
            line += piece.substr(0, cut);
            flush();
            n -= width_of(piece.substr(0, cut));
            piece.remove_prefix(cut);
        }
        line += piece;
        used += n;
    }
    if (!line.empty() || lines.empty()) flush();
    return lines;
}

void draw_status_line(Screen& s, Rect area, std::string_view status) {
    const Rect inner = draw_box(s, area, "");
    if (inner.h <= 0) return;
    const auto lines = fit_lines(wrap_words(status, inner.w), inner.h, inner.w);
    for (int i = 0; i < inner.h && i < static_cast<int>(lines.size()); ++i)
        s.put_text(inner.x, inner.y + i, inner.x + inner.w, lines[static_cast<std::size_t>(i)], Style{});
}

void draw_quit_dialog(Screen& s, Rect whole) {
    const std::string title = i18n::t("tui.quit_title");
    const int width = dialog_width(whole, 60, title, 0);
    // Wrapped before the box is placed, since the number of lines sets its height. 80 columns and
    // a short title give a width of 48, so lines of 46; the floor of 1 is there because wrap_words
    // returns nothing for 0.
    auto lines = wrap_words(i18n::t("tui.quit_prompt"), std::max(1, width - 2));
    const Rect r = dialog_rect(whole, width, std::max(5, static_cast<int>(lines.size()) + 2));
    s.clear(r);
    const Rect inner = draw_box(s, r, title);
    lines = fit_lines(std::move(lines), inner.h, inner.w);
    for (int i = 0; i < inner.h && i < static_cast<int>(lines.size()); ++i)
        s.put_text(inner.x, inner.y + i, inner.x + inner.w, lines[static_cast<std::size_t>(i)], Style{});
}

Rect centred(Rect whole, int percent, int rows) { return dialog_rect(whole, whole.w * percent / 100, rows); }

void draw_frame(Screen& s, TuiApp& app) {
    const Rect whole = s.area();
    // 24 rows give 14, one less than the 15 inside the list's box; the floor keeps it at 1 or more
    // on a tiny screen.
    app.page_rows = static_cast<std::size_t>(std::max(1, whole.h - 9 - (kStatusRows - 1)));
    const Areas a = split_areas(whole);
    draw_header(s, a.header, app);
    draw_options(s, a.list, app);
    draw_status_line(s, a.status, app.status);
    // Must come last, since the dialog covers what the three areas have drawn.
    draw_dialog(s, whole, app);
}

// The system error's text becomes the `error` value inside the menu's own message.
client::ClientError tui_draw_error(int os_code) {
    return client::ClientError::message("tui.draw_failed",
                                        {{"error", client::to_string(client::ClientError::os(os_code))}});
}

}  // namespace vorlandmere::menu
