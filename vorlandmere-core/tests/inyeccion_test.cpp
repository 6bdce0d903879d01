/*
 * Checks hidden_text_checks on two ways of hiding text in a document: Unicode tag characters and
 * zero-width characters between letters. The table pairs texts with the expected finding names,
 * and a last text that triggers both also fixes order, severity and category.
 */
#include "vorlandmere/core/inyeccion.hpp"

#include <gtest/gtest.h>

namespace vorlandmere::core {
namespace {

const std::string kZwsp = "\xE2\x80\x8B";
const std::string kFlag = "\xF0\x9F\x8F\xB4";  // U+1F3F4
const std::string kCancel = "\xF3\xA0\x81\xBF";  // U+E007F
// Builds the four UTF-8 bytes for an ASCII character: the third byte takes bit 6 and the last one
// the low six bits. 'x' (0x78) becomes F3 A0 81 B8.
std::string tag(char c) {  // U+E0000 + c
    std::string s = "\xF3\xA0";
    s += static_cast<char>(0x80 | ((c >> 6) & 1));
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
}

TEST(HiddenText, Table) {
    const std::string tags = "Documento.TextoOculto.EtiquetasUnicode";
    const std::string zw = "Documento.TextoOculto.AnchoCero";
    // A regular flag emoji: the black flag, tag letters and the closing cancel tag. Such a closed
    // sequence is legitimate and must not be reported.
    const std::string england = kFlag + tag('g') + tag('b') + tag('e') + tag('n') + tag('g') + kCancel;
    // Three zero-width characters are needed, each standing singly between two ASCII letters;
    // doubled ones do not count.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"plain text", {}},
        {"flag " + england + " after", {}},
        {"hidden " + tag('h') + tag('i') + " text", {tags}},
        {england + " then " + tag('x'), {tags}},
        {kFlag + " never closed " + tag('x'), {}},  // hides every later tag
        {"a" + kZwsp + "b c" + kZwsp + "d e" + kZwsp + "f", {zw}},
        {"a" + kZwsp + "b c" + kZwsp + "d e f", {}},
        {"a\xE2\x80\x8C" "b c\xE2\x80\x8D" "d e\xEF\xBB\xBF" "f g\xE2\x81\xA0" "h", {zw}},
        {"1" + kZwsp + "b c" + kZwsp + " e" + kZwsp + "\xC3\xA9 x" + kZwsp + "y", {}},  // digit, space, non-ASCII
        {"a" + kZwsp + kZwsp + "b c" + kZwsp + kZwsp + "d e" + kZwsp + kZwsp + "f", {}},
        {kZwsp + "ab" + kZwsp + "c" + kZwsp + "d" + kZwsp, {}},  // two inside, the ends never count
        {"a" + kZwsp + "b c" + kZwsp + "d e" + kZwsp + "f " + tag('x'), {tags, zw}},
        {"a" + kZwsp + "b c" + kZwsp + "d e" + kZwsp + "f \xFF", {}},  // not valid UTF-8
    };
    for (const auto& [text, want] : cases) {
        std::vector<std::string> got;
        for (const auto& d : hidden_text_checks(text)) got.push_back(d.name);
        EXPECT_EQ(got, want) << ::testing::PrintToString(text);
    }
    auto d = hidden_text_checks("a" + kZwsp + "b c" + kZwsp + "d e" + kZwsp + "f " + tag('x'));
    EXPECT_EQ(d[0].severity, records::Severity::High);
    EXPECT_EQ(d[1].severity, records::Severity::Medium);
    EXPECT_EQ(d[1].category, "suspicious");
}

}  // namespace
}  // namespace vorlandmere::core
