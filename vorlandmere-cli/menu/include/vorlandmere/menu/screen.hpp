// A screen as a grid of cells, and the escape sequences that bring a
// terminal showing one grid to another: only the cells that changed, or the
// whole grid after the size changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere::menu {

struct Color {
    enum class Kind : uint8_t { Default, Palette, Rgb };
    Kind kind = Kind::Default;
    uint8_t index = 0;  // Palette
    uint8_t r = 0, g = 0, b = 0;
    static constexpr Color palette(uint8_t i) { return Color{Kind::Palette, i, 0, 0, 0}; }
    static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return Color{Kind::Rgb, 0, r, g, b}; }
    bool operator==(const Color&) const = default;
};

struct Style {
    Color fg;
    Color bg;
    bool bold = false;
    bool operator==(const Style&) const = default;
};

struct Cell {
    char32_t ch = U' ';
    Style style;
    // Zero-width code points (combining marks) drawn with `ch`.
    std::u32string marks;
    // The right half of a two-column character that starts in the cell to
    // the left; it draws nothing of its own.
    bool tail = false;
    bool operator==(const Cell&) const = default;
};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

class Screen {
public:
    Screen(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    Rect area() const { return Rect{0, 0, width_, height_}; }

    const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * width_ + x)]; }
    // Cells outside the screen are dropped.
    void put(int x, int y, char32_t ch, const Style& style);
    // Writes UTF-8 text from (x, y) as a terminal lays it out: a wide
    // character takes two cells, a combining mark none (it joins the cell
    // before it); never past column `right` (exclusive), and a wide
    // character that would cross it leaves a blank. Returns the column after
    // the last cell. Control characters show as U+FFFD so that text from a
    // file cannot drive the terminal.
    int put_text(int x, int y, int right, std::string_view text, const Style& style);
    // Sets `style` on cells without changing their characters.
    void set_style(Rect r, const Style& style);
    // Every cell of `r` blank with default colours.
    void clear(Rect r);
    // The characters of row `y` as UTF-8, as the terminal shows them (a
    // wide character once), for tests and diagnostics.
    std::string row_text(int y) const;

private:
    int width_;
    int height_;
    std::vector<Cell> cells_;
};

// The SGR sequence that sets `style` from scratch (attributes reset first).
std::string sgr(const Style& style);

// The bytes that turn a terminal showing `before` into one showing
// `after`: only the changed cells, or, with no `before` or one of another
// size, the whole screen cleared and drawn.
std::string render_diff(const Screen* before, const Screen& after);

}  // namespace vorlandmere::menu
