// What terminals send turned into key reports: plain and control bytes,
// UTF-8 cut across reads, CSI and SS3 sequences with xterm modifiers, the
// keyboard protocol's press, repeat and release, and the Escape wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlandmere/menu/terminal.hpp"

namespace vorlandmere::menu {
namespace {

// The modifiers come before the character here, the other way round from KeyEvent, because many
// cases need modifiers and no character.
KeyEvent k(KeyCode code, uint8_t mods = 0, char32_t ch = 0, KeyEventKind kind = KeyEventKind::Press) {
    return KeyEvent{code, ch, mods, kind};
}
KeyEvent c(char32_t ch, uint8_t mods = 0) { return k(KeyCode::Char, mods, ch); }

// Feeds all the bytes at once to a new decoder and collects events until next() has none. With
// flush set, the Escape wait counts as over before the events are read; without it, an unfinished
// sequence gives nothing.
std::vector<TermEvent> decode(std::string_view bytes, bool flush = false) {
    KeyDecoder d;
    d.feed(bytes);
    if (flush) d.flush_escape();
    std::vector<TermEvent> out;
    while (auto e = d.next()) out.push_back(*e);
    return out;
}

// The bytes come from string literals, so a zero byte inside one would end the string early.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<TermEvent> events;
};

// In the xterm forms the modifier parameter is one more than a sum of bits, shift 1, alt 2 and
// control 4: 5 means control, and 6 means shift with control. After a colon follows the event
// type, 2 for repeat and 3 for release. The last case splits its literal because "\x01A" would be
// read as one longer hex escape.
TEST(KeyDecoder, Sequences) {
    // Stands for input that is consumed as a whole but is no key the menu knows; its bytes must
    // not show up as typed letters.
    const TermEvent other = OtherEvent{};
    const Case cases[] = {
        {"letters", "aZ", {c(U'a'), c(U'Z')}},
        {"utf8", "ñ▶", {c(U'ñ'), c(U'▶')}},
        {"enter cr and lf", "\r\n", {k(KeyCode::Enter), k(KeyCode::Enter)}},
        {"backspace both forms", "\x7f\x08", {k(KeyCode::Backspace), k(KeyCode::Backspace)}},
        {"ctrl c is a key", "\x03", {c(U'c', kControl)}},
        {"tab", "\t", {k(KeyCode::Tab)}},
        {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::Right), k(KeyCode::Left)}},
        {"ss3 arrows and home", "\x1bOA\x1bOB\x1bOH\x1bOF",
         {k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::Home), k(KeyCode::End)}},
        {"ss3 keypad enter", "\x1bOM", {k(KeyCode::Enter)}},
        {"tilde keys", "\x1b[1~\x1b[4~\x1b[3~\x1b[5~\x1b[6~\x1b[2~\x1b[15~",
         {k(KeyCode::Home), k(KeyCode::End), k(KeyCode::Delete), k(KeyCode::PageUp), k(KeyCode::PageDown),
          k(KeyCode::Insert), k(KeyCode::F)}},
        {"xterm modifiers", "\x1b[1;5A\x1b[1;2B\x1b[1;3C\x1b[3;6~",
         {k(KeyCode::Up, kControl), k(KeyCode::Down, kShift), k(KeyCode::Right, kAlt),
          k(KeyCode::Delete, kShift | kControl)}},
        {"back tab", "\x1b[Z", {k(KeyCode::BackTab)}},
        {"alt with a letter", "\x1bx", {c(U'x', kAlt)}},
        {"double escape", "\x1b\x1b[A", {k(KeyCode::Esc), k(KeyCode::Up)}},
        {"protocol press repeat release", "\x1b[97u\x1b[97;1:2u\x1b[97;1:3u",
         {c(U'a'), k(KeyCode::Char, 0, U'a', KeyEventKind::Repeat), k(KeyCode::Char, 0, U'a', KeyEventKind::Release)}},
        {"protocol ctrl c and enter", "\x1b[99;5u\x1b[13u\x1b[27u\x1b[127u",
         {c(U'c', kControl), k(KeyCode::Enter), k(KeyCode::Esc), k(KeyCode::Backspace)}},
        {"protocol shifted key", "\x1b[103:71;2u", {c(U'G', kShift)}},
        {"protocol arrow release", "\x1b[1;1:3B", {k(KeyCode::Down, 0, 0, KeyEventKind::Release)}},
        {"protocol modifier key alone", "\x1b[57441;2u", {other}},
        {"focus mouse and unknown", "\x1b[I\x1b[<0;3;4M\x1b[?1u\x1b[9x", {other, other, other, other}},
        {"control bytes in parameters", "\x1b[1;\x01" "A", {other}},
    };
    // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
    for (const auto& tc : cases) EXPECT_EQ(decode(tc.bytes), tc.events) << tc.name;
}

TEST(KeyDecoder, IncompleteInputWaits) {
    KeyDecoder d;
    // A character cut between two reads.
    d.feed("\xc3");
    // "ñ" is C3 B1 in UTF-8. The first byte alone must give no event, not even a replacement
    // character, since the rest may come with the next read.
    EXPECT_FALSE(d.next());
    d.feed("\xb1");
    EXPECT_EQ(d.next(), TermEvent{c(U'ñ')});
    // A sequence cut between two reads.
    d.feed("\x1b[1;5");
    EXPECT_FALSE(d.next());
    d.feed("A");
    EXPECT_EQ(d.next(), TermEvent{k(KeyCode::Up, kControl)});
    // Once the sequence is complete, nothing may be left over, or a later Escape wait would act on
    // stale bytes.
    EXPECT_FALSE(d.pending());
}

// A lone Escape byte is also the start of every sequence, so the decoder can't tell the two apart
// until more bytes come or the wait ends.
TEST(KeyDecoder, EscapeAloneIsTheKeyOnlyAfterTheWait) {
    KeyDecoder d;
    d.feed("\x1b");
    EXPECT_FALSE(d.next());
    // pending() tells the caller that bytes are held back and that a wait is needed.
    EXPECT_TRUE(d.pending());
    d.flush_escape();
    EXPECT_EQ(d.next(), TermEvent{k(KeyCode::Esc)});
    // The flushed Escape is reported once, and the decoder is then empty again.
    EXPECT_FALSE(d.next());
    EXPECT_FALSE(d.pending());

    // A sequence still cut when the wait ends is dropped, not typed.
    EXPECT_EQ(decode("\x1b[1;5", true), std::vector<TermEvent>{TermEvent{OtherEvent{}}});
    // Invalid UTF-8 shows as the replacement character.
    EXPECT_EQ(decode("\xff"), std::vector<TermEvent>{TermEvent{c(U'\uFFFD')}});
}

}  // namespace
}  // namespace vorlandmere::menu
