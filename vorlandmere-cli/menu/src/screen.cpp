/*
 * A grid of cells is filled with text and colours, then compared with the grid shown before to get
 * the bytes the terminal needs. A two-column character is held as its own cell and a `tail` cell
 * to the right; put_text creates such pairs, put breaks them up when one half is overwritten, and
 * row_text and render_diff skip the tails. Control characters are replaced when a cell is written,
 * before they can become output.
 */
#include "vorlandmere/menu/screen.hpp"

#include <algorithm>

#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::menu {

// A negative size counts as 0, which gives a screen where nothing can be drawn.
Screen::Screen(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

namespace {

bool is_control(char32_t ch) { return ch < 0x20 || (ch >= 0x7f && ch < 0xa0); }

}  // namespace

void Screen::put(int x, int y, char32_t ch, const Style& style) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    if (is_control(ch)) ch = U'\uFFFD';
    Cell& cell = cells_[static_cast<std::size_t>(y * width_ + x)];
    // Overwriting either half of a wide character leaves the other half a
    // blank, as a terminal does.
    if (cell.tail && x > 0) cells_[static_cast<std::size_t>(y * width_ + x - 1)] = Cell{U' ', style, {}, false};
    // Both checks read the old cell, so they must come before it is replaced.
    if (!cell.tail && x + 1 < width_) {
        Cell& next = cells_[static_cast<std::size_t>(y * width_ + x + 1)];
        if (next.tail) next = Cell{U' ', next.style, {}, false};
    }
    cell = Cell{ch, style, {}, false};
}

int Screen::put_text(int x, int y, int right, std::string_view text, const Style& style) {
    right = std::min(right, width_);
    std::size_t pos = 0;
    const int start = x;
    while (pos < text.size()) {
        const utf8::Decoded d = utf8::decode_at(text, pos);
        pos += std::max<std::size_t>(d.len, 1);
        const char32_t cp = d.valid ? d.cp : U'\uFFFD';
        // A control character gets one column here because put shows it as U+FFFD.
        const int w = is_control(cp) ? 1 : utf8::display_width(cp);
        if (w == 0) {
            // A mark joins the character drawn just before it by this text.
            if (x > start && y >= 0 && y < height_) {
                // Steps back over a tail, so the mark joins the wide character itself and not its
                // blank right half.
                int lead = x - 1;
                if (cells_[static_cast<std::size_t>(y * width_ + lead)].tail) --lead;
                if (lead >= 0) cells_[static_cast<std::size_t>(y * width_ + lead)].marks.push_back(cp);
            }
            continue;
        }
        // A wide character at column 79 with `right` at 80 would end at 81, so column 79 gets a
        // blank and 80 is returned.
        if (x + w > right) {
            if (x < right) put(x++, y, U' ', style);
            break;
        }
        put(x, y, cp, style);
        if (w == 2) {
            // put clears the flag on the cell it writes, so `tail` is set afterwards; this direct
            // access needs its own range check.
            put(x + 1, y, U' ', style);
            if (x + 1 < width_ && y >= 0 && y < height_) cells_[static_cast<std::size_t>(y * width_ + x + 1)].tail = true;
        }
        x += w;
    }
    return std::max(x, start);
}

void Screen::set_style(Rect r, const Style& style) {
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, height_); ++y)
        for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, width_); ++x)
            cells_[static_cast<std::size_t>(y * width_ + x)].style = style;
}

void Screen::clear(Rect r) {
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, height_); ++y)
        for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, width_); ++x)
            cells_[static_cast<std::size_t>(y * width_ + x)] = Cell{};
}

std::string Screen::row_text(int y) const {
    std::string out;
    for (int x = 0; x < width_; ++x) {
        const Cell& c = at(x, y);
        if (c.tail) continue;
        utf8::append(out, c.ch);
        for (char32_t m : c.marks) utf8::append(out, m);
    }
    return out;
}

namespace {

void color_params(std::string& out, const Color& c, bool foreground) {
    switch (c.kind) {
        // Nothing to add: the reset that opens the sequence in sgr has already brought the default
        // back.
        case Color::Kind::Default: return;
        case Color::Kind::Palette:
            // The 16 basic colours have short forms every terminal knows.
            if (c.index < 8) {
                out += ';' + std::to_string((foreground ? 30 : 40) + c.index);
            } else if (c.index < 16) {
                // Palette 15 as foreground gives 90 + 15 - 8 = 97, where palette 7 above gives 37.
                out += ';' + std::to_string((foreground ? 90 : 100) + c.index - 8);
            } else {
                out += (foreground ? ";38;5;" : ";48;5;") + std::to_string(c.index);
            }
            return;
        case Color::Kind::Rgb:
            out += foreground ? ";38;2;" : ";48;2;";
            out += std::to_string(c.r) + ';' + std::to_string(c.g) + ';' + std::to_string(c.b);
            return;
    }
}

// Terminals count from 1 and take the row first.
void move_to(std::string& out, int x, int y) {
    out += "\x1b[" + std::to_string(y + 1) + ';' + std::to_string(x + 1) + 'H';
}

}  // namespace

std::string sgr(const Style& style) {
    std::string out = "\x1b[0";
    if (style.bold) out += ";1";
    color_params(out, style.fg, true);
    color_params(out, style.bg, false);
    out += 'm';
    return out;
}

std::string render_diff(const Screen* before, const Screen& after) {
    const bool whole =
        before == nullptr || before->width() != after.width() || before->height() != after.height();
    std::string out;
    if (whole) out += "\x1b[0m\x1b[2J";
    const Style* current = nullptr;
    Style last;
    for (int y = 0; y < after.height(); ++y) {
        // -1 matches no column, so the first write on a row moves the cursor; cells that follow
        // directly need no move.
        int next_x = -1;  // where the cursor stands after the last write on this row
        for (int x = 0; x < after.width(); ++x) {
            const Cell& cell = after.at(x, y);
            // A wide character's right half is drawn with its left half.
            if (cell.tail) continue;
            const bool wide = x + 1 < after.width() && after.at(x + 1, y).tail;
            // The right half is compared too, because its own turn in the loop is skipped and a
            // change there alone would be missed.
            if (!whole && before->at(x, y) == cell && (!wide || before->at(x + 1, y) == after.at(x + 1, y))) continue;
            if (next_x != x) move_to(out, x, y);
            // The first write has no earlier style to compare with, so it sends one in every case.
            if (current == nullptr || !(last == cell.style)) {
                out += sgr(cell.style);
                last = cell.style;
                current = &last;
            }
            utf8::append(out, cell.ch);
            for (char32_t m : cell.marks) utf8::append(out, m);
            next_x = x + (wide ? 2 : 1);
        }
    }
    // Equal grids of the same size give an empty string. After output the attributes are reset, so
    // the last cell's style does not colour what is written next.
    if (!out.empty()) out += "\x1b[0m";
    return out;
}

}  // namespace vorlandmere::menu
