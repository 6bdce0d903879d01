/*
 * Reduces a terminal's key report to the one key the menu acts on, judged by the key code and the
 * modifiers left once Shift is dropped; it keeps no state.
 */
#include "vorlandmere/menu/keys.hpp"

namespace vorlandmere::menu {

TuiKey translate_key(const KeyEvent& event) {
    using K = TuiKey::Kind;
    const uint8_t mods = event.modifiers & static_cast<uint8_t>(~kShift);
    // Tested before the general modifier rule, which would turn it into `Other`.
    if (mods == kControl && event.code == KeyCode::Char && (event.ch == U'c' || event.ch == U'C'))
        return TuiKey::of(K::CtrlC);
    // Only characters get this exception: Control+Alt+Up is still `Other`.
    const bool altgr = mods == (kControl | kAlt) && event.code == KeyCode::Char;
    if (mods != 0 && !altgr) return TuiKey::of(K::Other);
    switch (event.code) {
        case KeyCode::Backspace: return TuiKey::of(K::Backspace);
        case KeyCode::Enter: return TuiKey::of(K::Enter);
        case KeyCode::Up: return TuiKey::of(K::Up);
        case KeyCode::Down: return TuiKey::of(K::Down);
        case KeyCode::Home: return TuiKey::of(K::Home);
        case KeyCode::End: return TuiKey::of(K::End);
        case KeyCode::Esc: return TuiKey::of(K::Esc);
        case KeyCode::Char: return TuiKey::character(event.ch);
        default: return TuiKey::of(K::Other);
    }
}

}  // namespace vorlandmere::menu
