// One frame of the settings menu drawn into a screen grid: the header with
// the profile and the unsaved-changes marker, the list of every key, the
// status line and the dialog of the current mode on top.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/client/error.hpp"
#include "vorlandmere/menu/screen.hpp"
#include "vorlandmere/menu/tui_app.hpp"

namespace vorlandmere::menu {

inline constexpr Color kAccent = Color::rgb(38, 110, 190);
inline constexpr Color kKeyColor = Color::palette(7);
inline constexpr Color kHighlightFg = Color::palette(15);
inline constexpr std::string_view kProductTitle = "VorlandMere Antivirus";
inline constexpr std::string_view kMarker = "▶ ";
// Lines of text the status area shows; a longer text wraps into them.
inline constexpr int kStatusRows = 2;

// The three areas from the top: header, options list, status. The header
// takes 3 rows and the status its lines and frame as far as the screen has
// them; the list the rest.
struct Areas {
    Rect header, list, status;
};
Areas split_areas(Rect whole);

// A frame in the accent colour around `r`, the title written over the top
// border as " title " in bold. Returns the inside.
Rect draw_box(Screen& s, Rect r, std::string_view title);

// `text` broken at word boundaries into lines of at most `width` terminal
// columns, the blanks that start a wrapped line dropped; a word longer than
// a line is broken inside.
std::vector<std::string> wrap_words(std::string_view text, int width);

// `text` in at most `columns` columns: whole, or cut with "…" at its end.
std::string fit_text(std::string_view text, int columns);
// At most `rows` of `lines`; when some are left out, the last one shown
// ends with "…".
std::vector<std::string> fit_lines(std::vector<std::string> lines, int rows, int columns);
// The list's key column: the longest key and a blank, at most a third of
// the list's width.
std::size_t key_column_width(const std::vector<config::SettingEntry>& entries, int list_width);

void draw_status_line(Screen& s, Rect area, std::string_view status);
void draw_quit_dialog(Screen& s, Rect whole);

// The dialog rectangle for `percent` of the width and `rows` rows (at most
// the height), centred.
Rect centred(Rect whole, int percent, int rows);

// Draws the whole frame of `app` into `s` and sets `page_rows`.
void draw_frame(Screen& s, TuiApp& app);

// The menu's error for a failed write or flush of the terminal.
client::ClientError tui_draw_error(int os_code);

}  // namespace vorlandmere::menu
