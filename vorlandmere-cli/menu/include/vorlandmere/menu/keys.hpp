// Key presses as the menu understands them: what a terminal reports (a key
// code, the modifiers held and whether the key went down, repeats or went
// up) turned into the few keys the menu acts on.
#pragma once

#include <cstdint>
#include <variant>

namespace vorlandmere::menu {

// The keys a terminal can report. `Char` carries its character; `F` stands
// for every function key.
enum class KeyCode : uint8_t {
    Backspace,
    Enter,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,
    Delete,
    Insert,
    F,
    Char,
    Esc,
    Null,
};

// Modifier bits of a key report.
enum KeyModifier : uint8_t {
    kShift = 1 << 0,
    kControl = 1 << 1,
    kAlt = 1 << 2,
    kSuper = 1 << 3,
    kHyper = 1 << 4,
    kMeta = 1 << 5,
};

enum class KeyEventKind : uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code = KeyCode::Null;
    char32_t ch = 0;  // for `Char`
    uint8_t modifiers = 0;
    KeyEventKind kind = KeyEventKind::Press;
    bool operator==(const KeyEvent&) const = default;
};

// Every report that is not a key: a resize, focus, the mouse, a paste. The
// menu ignores them; the next frame is drawn at the terminal's new size.
struct OtherEvent {
    bool operator==(const OtherEvent&) const = default;
};

using TermEvent = std::variant<KeyEvent, OtherEvent>;

// A key the menu acts on; `Other` is one it ignores in every mode.
struct TuiKey {
    enum class Kind : uint8_t { Up, Down, Home, End, Enter, Esc, Backspace, CtrlC, Char, Other };
    Kind kind = Kind::Other;
    char32_t ch = 0;  // for `Char`
    bool operator==(const TuiKey&) const = default;

    static TuiKey of(Kind k) { return TuiKey{k, 0}; }
    static TuiKey character(char32_t c) { return TuiKey{Kind::Char, c}; }
};

// Shift is dropped first, so Shift+g is the character G and Shift+Up is Up.
// Control alone with c or C is `CtrlC`; with no modifier left, or Control
// with Alt on a character (how some terminals report AltGr), the named keys
// and characters come through; everything else is `Other`. Whether the
// report is a press is the caller's test.
TuiKey translate_key(const KeyEvent& event);

}  // namespace vorlandmere::menu
