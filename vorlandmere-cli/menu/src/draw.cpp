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

int width_of(std::string_view text) { return static_cast<int>(utf8::count_code_points(text)); }

std::string padded(std::string_view text, std::size_t columns) {
    std::string out(text);
    for (std::size_t n = utf8::count_code_points(text); n < columns; ++n) out += ' ';
    return out;
}

// A list of rows inside `inner`: the selected one with the marker and the
// highlight, the first row moved down just enough to show the selection.
void draw_list(Screen& s, Rect inner, const std::vector<std::string>& rows, std::size_t selected, bool bold) {
    if (inner.h <= 0) return;
    const auto visible = static_cast<std::size_t>(inner.h);
    std::size_t first = selected >= visible ? selected - visible + 1 : 0;
    const Style highlight{kHighlightFg, kAccent, bold};
    for (std::size_t i = first; i < rows.size() && i - first < visible; ++i) {
        const int y = inner.y + static_cast<int>(i - first);
        const bool chosen = i == selected;
        const Style style = chosen ? highlight : Style{};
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
    const std::string dirty = app.working == app.saved ? std::string() : "  " + i18n::t("tui.dirty");
    const std::string line =
        i18n::t("tui.header", {{"title", i18n::t("tui.title")}, {"profile", profile}, {"dirty", dirty}});
    if (inner.h > 0) s.put_text(inner.x, inner.y, inner.x + inner.w, line, Style{});
}

void draw_options(Screen& s, Rect area, const TuiApp& app) {
    const Rect inner = draw_box(s, area, i18n::t("tui.options"));
    if (inner.h <= 0) return;
    const auto visible = static_cast<std::size_t>(inner.h);
    std::size_t first = app.offset;
    if (app.selected >= first + visible) first = app.selected - visible + 1;
    if (app.selected < first) first = app.selected;
    const Style highlight{kHighlightFg, kAccent, true};
    for (std::size_t i = first; i < app.entries.size() && i - first < visible; ++i) {
        const auto& e = app.entries[i];
        const int y = inner.y + static_cast<int>(i - first);
        const int right = inner.x + inner.w;
        const bool chosen = i == app.selected;
        std::string value = e.key == config::kEnrollTokenKey && !e.value.empty()
                                ? std::string(config::kMaskedSecret)
                                : client::texto_valor(e.key, e.value);
        int x = s.put_text(inner.x, y, right, chosen ? kMarker : "  ", Style{});
        x = s.put_text(x, y, right, padded(e.key, kKeyColumn), Style{kKeyColor, Color{}, false});
        s.put_text(x, y, right, value, Style{Color{}, Color{}, true});
        if (chosen) s.set_style(Rect{inner.x, y, inner.w, 1}, highlight);
    }
}

void draw_dialog(Screen& s, Rect whole, const TuiApp& app) {
    if (const auto* edit = std::get_if<mode::Edit>(&app.mode)) {
        const Rect r = centred(whole, 70, 5);
        s.clear(r);
        const Rect inner = draw_box(s, r, i18n::t("tui.edit_title", {{"key", selected_key(app)}}));
        if (inner.h > 0) s.put_text(inner.x, inner.y, inner.x + inner.w, edit->buffer + "▏", Style{});
    } else if (const auto* choose = std::get_if<mode::Choose>(&app.mode)) {
        const Rect r = centred(whole, 50, static_cast<int>(choose->choices.size()) + 3);
        s.clear(r);
        const Rect inner = draw_box(s, r, i18n::t("tui.choose_title"));
        const std::string key = selected_key(app);
        std::vector<std::string> rows;
        for (const auto& c : choose->choices) rows.push_back(client::texto_valor(key, c));
        draw_list(s, inner, rows, choose->index, false);
    } else if (const auto* profiles = std::get_if<mode::Profiles>(&app.mode)) {
        const Rect r = centred(whole, 70, 7);
        s.clear(r);
        const Rect inner = draw_box(s, r, i18n::t("tui.profiles_title"));
        std::vector<std::string> rows;
        for (config::Perfil p : config::kPerfiles) {
            const std::string id(config::perfil_id(p));
            rows.push_back(padded(config::nombre_perfil(id), 20) + " " +
                           i18n::t("profile." + id + ".desc"));
        }
        draw_list(s, inner, rows, profiles->index, false);
    } else if (std::holds_alternative<mode::ConfirmQuit>(app.mode)) {
        draw_quit_dialog(s, whole);
    }
}

}  // namespace

Areas split_areas(Rect whole) {
    const int header = std::min(3, whole.h);
    const int status = std::min(3, whole.h - header);
    const int list = whole.h - header - status;
    return Areas{Rect{whole.x, whole.y, whole.w, header}, Rect{whole.x, whole.y + header, whole.w, list},
                 Rect{whole.x, whole.y + header + list, whole.w, status}};
}

Rect draw_box(Screen& s, Rect r, std::string_view title) {
    if (r.w <= 0 || r.h <= 0) return Rect{r.x, r.y, 0, 0};
    const int right = r.x + r.w - 1;
    const int bottom = r.y + r.h - 1;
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
    if (r.w > 2) s.put_text(r.x + 1, r.y, right, " " + std::string(title) + " ", kTitle);
    return Rect{r.x + 1, r.y + 1, std::max(r.w - 2, 0), std::max(r.h - 2, 0)};
}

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
        // A word longer than a whole line is broken inside.
        while (n > width) {
            std::size_t cut = 0;
            for (int k = 0; k < width; ++k) cut += std::max<std::size_t>(utf8::decode_at(piece, cut).len, 1);
            line += piece.substr(0, cut);
            flush();
            piece.remove_prefix(cut);
            n -= width;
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
    const auto lines = wrap_words(status, inner.w);
    for (int i = 0; i < inner.h && i < static_cast<int>(lines.size()); ++i)
        s.put_text(inner.x, inner.y + i, inner.x + inner.w, lines[static_cast<std::size_t>(i)], Style{});
}

void draw_quit_dialog(Screen& s, Rect whole) {
    const Rect r = centred(whole, 60, 5);
    s.clear(r);
    const Rect inner = draw_box(s, r, i18n::t("tui.quit_title"));
    const auto lines = wrap_words(i18n::t("tui.quit_prompt"), inner.w);
    for (int i = 0; i < inner.h && i < static_cast<int>(lines.size()); ++i)
        s.put_text(inner.x, inner.y + i, inner.x + inner.w, lines[static_cast<std::size_t>(i)], Style{});
}

Rect centred(Rect whole, int percent, int rows) {
    const int w = whole.w * percent / 100;
    const int h = std::min(whole.h, rows);
    return Rect{whole.x + (whole.w - w) / 2, whole.y + (whole.h - h) / 2, w, h};
}

void draw_frame(Screen& s, TuiApp& app) {
    const Rect whole = s.area();
    app.page_rows = static_cast<std::size_t>(std::max(1, whole.h - 9));
    const Areas a = split_areas(whole);
    draw_header(s, a.header, app);
    draw_options(s, a.list, app);
    draw_status_line(s, a.status, app.status);
    draw_dialog(s, whole, app);
}

client::ClientError tui_draw_error(int os_code) {
    return client::ClientError::message("tui.draw_failed",
                                        {{"error", client::to_string(client::ClientError::os(os_code))}});
}

}  // namespace vorlandmere::menu
