// The built-in help manual: a constant table of topics in every interface
// language, generated at build time from the topic files, and the lookups,
// search and display formatting the command line and the window share.
//
// Every function takes the table last so tests can run on a fixture; the
// programs use the built-in one. A language without a topic falls back to
// the Spanish entry, since Spanish defines the set of topics.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/client/help_sections.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::client {

// One topic in one language. Views into constant data.
struct TemaAyuda {
    std::string_view lang;  // two-letter code
    std::string_view id;    // "<seccion>.<name>"
    std::string_view titulo;
    std::string_view seccion;
    std::span<const std::string_view> palabras_clave;
    std::span<const std::string_view> frases;  // index phrases; not searched
    std::string_view texto;                     // light markup, see formatear_texto_ayuda
    int64_t orden;                              // position within the section
};

// Entries sorted by language code, then id (byte order).
using TablaAyuda = std::span<const TemaAyuda>;

// The table compiled into the program.
TablaAyuda tabla_ayuda();

enum class TipoBloque : uint8_t { Encabezado = 0, Elemento = 1, Codigo = 2, Parrafo = 3 };

// One display block of a topic's text.
struct BloqueAyuda {
    std::string texto;
    TipoBloque tipo;
    bool operator==(const BloqueAyuda&) const = default;
};

// The topic with that id (exact, case-sensitive) in the language, else its
// Spanish entry, else null.
const TemaAyuda* tema_ayuda(i18n::Lang lang, std::string_view id, TablaAyuda table = tabla_ayuda());

// Every topic in reading order (section position, then `orden`), each in the
// language where it has an entry, else in Spanish.
std::vector<const TemaAyuda*> temas_ayuda(i18n::Lang lang, TablaAyuda table = tabla_ayuda());

// Topics whose title (level 0), a keyword (1) or the raw text (2) contains
// the trimmed, normalised query as one substring; best level first, reading
// order within a level. A query that is empty after trimming lists all.
std::vector<const TemaAyuda*> buscar_temas(i18n::Lang lang, std::string_view query,
                                           TablaAyuda table = tabla_ayuda());

// Comparison form of a text: each character's full lower-case mapping (root
// locale, so no Turkish dotless rules), then Latin accents folded
// (á -> a, ç -> c, ğ -> g, ş -> s, ı -> i, ...); other letters stay lower-cased.
std::string normalizar_busqueda(std::string_view text);

// Position 0..19 of a section id; the largest value for any other text.
uint64_t orden_seccion(std::string_view seccion);

// The display blocks of a topic's text, in order: headings ("#"), list
// items ("- "), runs of command lines (four leading spaces; a blank line
// splits a run) and paragraphs (plain lines joined by a space). Markers are
// removed everywhere except in command lines.
std::vector<BloqueAyuda> formatear_texto_ayuda(std::string_view text);

// The text without "**" and backticks.
std::string quitar_marcas(std::string_view text);

}  // namespace vorlandmere::client
