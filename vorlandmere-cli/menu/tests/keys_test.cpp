/*
 * Feeds a table of key events through translate_key and compares each result with the TuiKey the
 * menu should see. Two small builders make the events, so a row states just the key and its
 * modifier bits. The rows pin down how modifiers change a key's meaning and which named keys fall
 * through to Other.
 */
#include "vorlandmere/menu/keys.hpp"

#include <gtest/gtest.h>

namespace vorlandmere::menu {
namespace {

using K = TuiKey::Kind;

// Modifiers are bits that can be joined with |. The event kind is fixed to Press, so releases and
// repeats are not covered here.
KeyEvent ch(char32_t c, uint8_t mods = 0) { return KeyEvent{KeyCode::Char, c, mods, KeyEventKind::Press}; }
KeyEvent code(KeyCode k, uint8_t mods = 0) { return KeyEvent{k, 0, mods, KeyEventKind::Press}; }

// Shift alone changes nothing, because the character already arrives as a capital. Control and Alt
// together on a character cancel out, so Ctrl+Alt+c must give the character c and not CtrlC;
// adding Super to the pair turns it into Other.
TEST(TranslateKey, ModifiersDecideWhatAKeyMeans) {
    struct Case {
        const char* what;
        KeyEvent event;
        TuiKey expected;
    } cases[] = {
        {"plain character", ch(U'g'), TuiKey::character(U'g')},
        {"Shift+g is the capital, not g", ch(U'G', kShift), TuiKey::character(U'G')},
        {"Shift+Up is Up", code(KeyCode::Up, kShift), TuiKey::of(K::Up)},
        {"Alt+g", ch(U'g', kAlt), TuiKey::of(K::Other)},
        {"Ctrl+g", ch(U'g', kControl), TuiKey::of(K::Other)},
        {"Super+g", ch(U'g', kSuper), TuiKey::of(K::Other)},
        {"Meta+g", ch(U'g', kMeta), TuiKey::of(K::Other)},
        {"Hyper+Enter", code(KeyCode::Enter, kHyper), TuiKey::of(K::Other)},
        {"Ctrl+c", ch(U'c', kControl), TuiKey::of(K::CtrlC)},
        {"Ctrl+C", ch(U'C', kControl), TuiKey::of(K::CtrlC)},
        {"Ctrl+Shift+C", ch(U'C', kControl | kShift), TuiKey::of(K::CtrlC)},
        {"Ctrl+Alt+c reports AltGr: a character", ch(U'c', kControl | kAlt), TuiKey::character(U'c')},
        {"AltGr character beyond ASCII", ch(U'€', kControl | kAlt), TuiKey::character(U'€')},
        {"Ctrl+Alt on a named key", code(KeyCode::Up, kControl | kAlt), TuiKey::of(K::Other)},
        {"Ctrl+Up", code(KeyCode::Up, kControl), TuiKey::of(K::Other)},
        {"Alt+Ctrl+Super on a character", ch(U'c', kControl | kAlt | kSuper), TuiKey::of(K::Other)},
        {"Backspace", code(KeyCode::Backspace), TuiKey::of(K::Backspace)},
        {"Enter", code(KeyCode::Enter), TuiKey::of(K::Enter)},
        {"Down", code(KeyCode::Down), TuiKey::of(K::Down)},
        {"Home", code(KeyCode::Home), TuiKey::of(K::Home)},
        {"End", code(KeyCode::End), TuiKey::of(K::End)},
        {"Escape", code(KeyCode::Esc), TuiKey::of(K::Esc)},
        {"Left", code(KeyCode::Left), TuiKey::of(K::Other)},
        {"Right", code(KeyCode::Right), TuiKey::of(K::Other)},
        {"Page Down", code(KeyCode::PageDown), TuiKey::of(K::Other)},
        {"Tab", code(KeyCode::Tab), TuiKey::of(K::Other)},
        {"Back-Tab", code(KeyCode::BackTab, kShift), TuiKey::of(K::Other)},
        {"Delete", code(KeyCode::Delete), TuiKey::of(K::Other)},
        {"Insert", code(KeyCode::Insert), TuiKey::of(K::Other)},
        {"function key", code(KeyCode::F), TuiKey::of(K::Other)},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's text tells which one
    // failed.
    for (const Case& c : cases) EXPECT_EQ(translate_key(c.event), c.expected) << c.what;
}

}  // namespace
}  // namespace vorlandmere::menu
