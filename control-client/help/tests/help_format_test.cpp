// Cutting a topic's text into display blocks, and removing the inline markers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlandmere/client/help.hpp"

namespace vorlandmere::client {
namespace {

using T = TipoBloque;

// B({}) expects no blocks at all, whereas B({{"", T::Codigo}}) expects one block whose text is
// empty.
std::vector<BloqueAyuda> B(std::initializer_list<BloqueAyuda> l) { return l; }

struct FormatCase {
    const char* name;
    std::string text;
    std::vector<BloqueAyuda> want;
};

// The last line follows the list item with no blank line between them and still becomes a
// paragraph of its own: an item is emitted as soon as its line is read and gathers no further
// lines.
const std::string kExample =
    "Primera línea del tema.\n"
    "\n"
    "    vorlandmere-anvctl analizar /home\n"
    "    vorlandmere-anvctl estado\n"
    "\n"
    "- **Analiza** con `analizar` ahora\n"
    "Última línea.\n";

// Expects bare line feeds; text that already had CRLF would end up with two carriage returns per
// line.
std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(FormatearTextoAyuda, Blocks) {
    const std::vector<BloqueAyuda> example = {
        {"Primera línea del tema.", T::Parrafo},
        {"vorlandmere-anvctl analizar /home\nvorlandmere-anvctl estado", T::Codigo},
        {"Analiza con analizar ahora", T::Elemento},
        {"Última línea.", T::Parrafo},
    };
    // Some results follow from the order of steps. Six leading spaces lose four and keep two, and
    // trailing spaces stay, because only line feeds are cut from a run. "** **" is not empty when
    // the paragraph closes, so it is kept, and removing the markers then leaves a single space.
    // "-x" and "-" lack the dash and space of an item, so they join as "-x -".
    const FormatCase cases[] = {
        {"the four-block example", kExample, example},
        {"CRLF reads like LF", crlf(kExample), example},
        {"two plain lines make one paragraph", "uno\n  dos  \n", B({{"uno dos", T::Parrafo}})},
        {"markers stay in command lines only", "    echo **x** `y`\n- a **b** `c`\n**p** `q`\n",
         B({{"echo **x** `y`", T::Codigo}, {"a b c", T::Elemento}, {"p q", T::Parrafo}})},
        {"a blank line splits a run of command lines", "    uno\n\n    dos\n    tres\n",
         B({{"uno", T::Codigo}, {"dos\ntres", T::Codigo}})},
        {"a line of only spaces also splits the run", "    uno\n  \n    dos",
         B({{"uno", T::Codigo}, {"dos", T::Codigo}})},
        {"command lines keep indentation beyond four spaces", "      sangrado  \n",
         B({{"  sangrado  ", T::Codigo}})},
        {"four spaces alone make an empty command block", "    \n", B({{"", T::Codigo}})},
        {"three spaces are not a command line", "   texto\n", B({{"texto", T::Parrafo}})},
        {"a tab is not a command line", "\tcomando\n", B({{"comando", T::Parrafo}})},
        {"a command line ends the paragraph, a plain line the run", "antes\n    cmd\ndespués\n",
         B({{"antes", T::Parrafo}, {"cmd", T::Codigo}, {"después", T::Parrafo}})},
        {"headings drop every leading #", "## **Título** `x`\ntexto\n",
         B({{"Título x", T::Encabezado}, {"texto", T::Parrafo}})},
        {"an empty heading is still a heading", "###\n", B({{"", T::Encabezado}})},
        {"list items end the paragraph before them", "texto\n  - elemento  \n- otro\n",
         B({{"texto", T::Parrafo}, {"elemento", T::Elemento}, {"otro", T::Elemento}})},
        {"a dash without a space is paragraph text", "-x\n-\n", B({{"-x -", T::Parrafo}})},
        {"numbered steps are paragraph text", "1. Abra el menú.\n2. Pulse Analizar.\n",
         B({{"1. Abra el menú. 2. Pulse Analizar.", T::Parrafo}})},
        {"a paragraph of only markers is kept as empty text", "** **\n", B({{" ", T::Parrafo}})},
        {"no final line feed", "uno\n\ndos", B({{"uno", T::Parrafo}, {"dos", T::Parrafo}})},
        {"empty text", "", B({})},
        {"only blank lines", "\n \n\r\n", B({})},
    };
    // Blocks compare by text and type, and the vectors by length and order, so a missing, extra or
    // misplaced block fails the case.
    for (const auto& c : cases) EXPECT_EQ(formatear_texto_ayuda(c.text), c.want) << c.name;
}

TEST(QuitarMarcas, RemovesPairsOfStarsThenBackticks) {
    // In "***a***" the first two stars go and the third stays before the a. After it the next two
    // go and the last one stays, which gives "*a*".
    const std::pair<const char*, const char*> cases[] = {
        {"**negrita** y `orden`", "negrita y orden"},
        {"***a***", "*a*"},  // pairs are taken from the left
        {"a * b", "a * b"},
        {"*`*", "**"},       // stars go first, so the pair left by the backtick stays
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quitar_marcas(in), want) << in;
}

}  // namespace
}  // namespace vorlandmere::client
