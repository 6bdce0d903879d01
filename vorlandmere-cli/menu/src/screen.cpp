#include "vorlandmere/menu/screen.hpp"

#include <algorithm>

#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::menu {

Screen::Screen(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void Screen::put(int x, int y, char32_t ch, const Style& style) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) ch = U'\uFFFD';
    cells_[static_cast<std::size_t>(y * width_ + x)] = Cell{ch, style};
}

int Screen::put_text(int x, int y, int right, std::string_view text, const Style& style) {
    right = std::min(right, width_);
    std::size_t pos = 0;
    while (pos < text.size() && x < right) {
        const utf8::Decoded d = utf8::decode_at(text, pos);
        pos += std::max<std::size_t>(d.len, 1);
        put(x, y, d.cp, style);
        ++x;
    }
    return x;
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
    for (int x = 0; x < width_; ++x) utf8::append(out, at(x, y).ch);
    return out;
}

namespace {

void color_params(std::string& out, const Color& c, bool foreground) {
    switch (c.kind) {
        case Color::Kind::Default: return;
        case Color::Kind::Palette:
            // The 16 basic colours have short forms every terminal knows.
            if (c.index < 8) {
                out += ';' + std::to_string((foreground ? 30 : 40) + c.index);
            } else if (c.index < 16) {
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
        int next_x = -1;  // where the cursor stands after the last write on this row
        for (int x = 0; x < after.width(); ++x) {
            const Cell& cell = after.at(x, y);
            if (!whole && before->at(x, y) == cell) continue;
            if (next_x != x) move_to(out, x, y);
            if (current == nullptr || !(last == cell.style)) {
                out += sgr(cell.style);
                last = cell.style;
                current = &last;
            }
            utf8::append(out, cell.ch);
            next_x = x + 1;
        }
    }
    if (!out.empty()) out += "\x1b[0m";
    return out;
}

}  // namespace vorlandmere::menu
