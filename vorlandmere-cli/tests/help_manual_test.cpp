// The built-in help manual checked against the program it documents: every
// topic in every language, the table order, the limits and the markup of
// each entry, and every command line, option and setting key an entry quotes, parsed by
// this program's own grammar and looked up in the settings list. Fixture
// tables show that each rule fails with the language, the topic and the rule
// named.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/help.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/zivize/grammar.hpp"

namespace vorlandmere::zivize {
namespace {

using client::TablaAyuda;
using client::TemaAyuda;

// The manual's topics: id, section, position and the Spanish title.
struct ExpectedTopic {
    std::string_view id;
    std::string_view seccion;
    // Position inside the section; it starts again at 10 in each section and goes up in tens.
    int64_t orden;
    // Compared with the Spanish entries alone. A title in another language just has to be
    // non-empty and free of placeholders.
    std::string_view titulo;
};

// The section and position given here hold for every language. There are 54 rows, and with 16
// languages that makes the 864 entries which the fixture tests write out as a number, so adding or
// removing a topic means changing 864 and 863 there too.
constexpr ExpectedTopic kTopics[] = {
    {"intro.que-es", "intro", 10, "Qué es VorlandMere Antivirus"},
    {"intro.como-protege", "intro", 20, "Cómo protege su equipo"},
    {"intro.interfaz", "intro", 30, "La ventana principal"},
    {"instalacion.requisitos", "instalacion", 10, "Requisitos e información general"},
    {"instalacion.repositorio", "instalacion", 20, "Instalar desde el repositorio firmado"},
    {"instalacion.paquete-suelto", "instalacion", 30, "Instalar un paquete suelto"},
    {"instalacion.verificar-firma", "instalacion", 40, "Verificar la firma de los paquetes"},
    {"instalacion.actualizar", "instalacion", 50, "Actualizar el programa"},
    {"instalacion.desinstalar", "instalacion", 60, "Desinstalar"},
    {"inicio.pantalla", "inicio", 10, "La pantalla de Inicio"},
    {"inicio.acciones-rapidas", "inicio", 20, "Acciones rápidas"},
    {"analisis.manual", "analisis", 10, "Analizar archivos o carpetas"},
    {"analisis.resultados", "analisis", 20, "Leer los resultados del análisis"},
    {"analisis.consola", "analisis", 30, "Analizar desde la línea de comandos"},
    {"tiempo-real.que-es", "tiempo-real", 10, "Protección en tiempo real"},
    {"tiempo-real.deteccion", "tiempo-real", 20, "Qué hace al detectar una amenaza"},
    {"tiempo-real.exclusiones", "tiempo-real", 30, "Carpetas excluidas"},
    {"tiempo-real.rendimiento", "tiempo-real", 40, "Ajustes de rendimiento"},
    {"cuarentena.que-es", "cuarentena", 10, "Qué es la cuarentena"},
    {"cuarentena.restaurar-eliminar", "cuarentena", 20, "Restaurar o eliminar"},
    {"seguridad.rootkits", "seguridad", 10, "Búsqueda de rootkits"},
    {"seguridad.integridad", "seguridad", 20, "Verificación de integridad"},
    {"configuracion.usar", "configuracion", 10, "Usar la pantalla de Configuración"},
    {"configuracion.perfiles", "configuracion", 20, "Perfiles de seguridad"},
    {"configuracion.respuesta", "configuracion", 30, "Respuesta a amenazas"},
    {"comportamiento.sensores", "comportamiento", 10, "Sensores de comportamiento"},
    {"comportamiento.agentes", "comportamiento", 20, "Protección frente a agentes de IA"},
    {"cortafuegos.que-es", "cortafuegos", 10, "Qué es el cortafuegos"},
    {"cortafuegos.activar", "cortafuegos", 20, "Activar el cortafuegos con seguridad"},
    {"cortafuegos.reglas", "cortafuegos", 30, "Reglas, excepciones y bloqueos"},
    {"cortafuegos.c2", "cortafuegos", 40, "Bloqueo de servidores de control (C2)"},
    {"cortafuegos.fuerza-bruta", "cortafuegos", 50, "Freno a la fuerza bruta"},
    {"eventos.ver", "eventos", 10, "Ver los eventos de seguridad"},
    {"eventos.tipos", "eventos", 20, "Tipos de evento"},
    {"correo.analisis", "correo", 10, "Análisis de correo"},
    {"actualizaciones.firmas", "actualizaciones", 10, "Actualización de las bases de virus"},
    {"actualizaciones.programacion", "actualizaciones", 20, "Programación de las actualizaciones"},
    {"privacidad.telemetria", "privacidad", 10, "Telemetría"},
    {"privacidad.que-se-envia", "privacidad", 20, "Qué se envía y qué no"},
    // The program names of this system, not the older ones.
    {"linea-de-comandos.introduccion", "linea-de-comandos", 10, "La línea de comandos (vorlandmere-zivize)"},
    {"linea-de-comandos.comandos", "linea-de-comandos", 20, "Comandos principales"},
    {"linea-de-comandos.menu", "linea-de-comandos", 30, "El menú en la terminal"},
    {"linea-de-comandos.ayuda", "linea-de-comandos", 40, "La ayuda en la terminal"},
    {"consola-central.que-es", "consola-central", 10, "La consola de administración"},
    {"servicio.demonio", "servicio", 10, "El servicio (vorlandmere-dova)"},
    {"problemas.falsos-positivos", "problemas", 10, "Falsos positivos"},
    {"problemas.proteccion-apagada", "problemas", 20, "La protección está apagada"},
    {"problemas.sensores-inactivos", "problemas", 30, "Los sensores de comportamiento figuran inactivos"},
    {"problemas.cortafuegos-bloquea", "problemas", 40, "Un programa no funciona por el cortafuegos"},
    {"problemas.no-actualiza", "problemas", 50, "No se actualizan las firmas"},
    {"faq.preguntas", "faq", 10, "Preguntas frecuentes"},
    {"referencia.glosario", "referencia", 10, "Glosario"},
    {"referencia.opciones", "referencia", 20, "Referencia de las opciones de configuración"},
    {"referencia.atajos", "referencia", 30, "Teclas y atajos"},
};

// Gathers failures instead of stopping at the first; an empty list means the table passed.
// Failures about the table as a whole start with "table:" and those about an unknown language with
// its code alone, without a topic.
struct ManualCheck {
    std::vector<std::string> failures;  // "<lang> <id>: <rule>: <detail>"
};

// Words of a command line; a double-quoted piece is one word without its quotes.
std::vector<std::string> command_words(std::string_view line) {
    std::vector<std::string> words;
    std::string cur;
    // in_word is kept apart from cur being empty so that "" gives an empty word, while a run of
    // spaces gives none.
    bool in_word = false, quoted = false;
    for (char c : line) {
        if (c == '"') {
            // The quote switches the mode and is not copied, so quotes in the middle of a word
            // join on: a"b c"d becomes the single word ab cd.
            quoted = !quoted;
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) words.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            cur.clear();
            in_word = false;
        } else {
            cur.push_back(c);
            in_word = true;
        }
    }
    // The last word has no space after it to end it. An unclosed quote ends here too, with the
    // spaces since that quote kept in the word.
    if (in_word) words.push_back(std::move(cur));
    return words;
}

// Backticked pieces of a line (an unpaired last backtick is left to the lint).
std::vector<std::string_view> backticked(std::string_view line) {
    // The pieces are views into the line and stay valid as long as its text does.
    std::vector<std::string_view> out;
    for (std::size_t open = line.find('`'); open != std::string_view::npos;) {
        const std::size_t close = line.find('`', open + 1);
        if (close == std::string_view::npos) break;
        out.push_back(line.substr(open + 1, close - open - 1));
        // The search goes on behind the closing backtick, so that it is not taken for an opening
        // one: `a` y `b` gives a and b, not the text between them.
        open = line.find('`', close + 1);
    }
    return out;
}

std::size_t count_of(std::string_view line, std::string_view piece) {
    std::size_t n = 0;
    // Matches do not overlap: *** holds one ** and **** holds two. The piece must not be empty,
    // because p would then stop advancing and the loop would not end.
    for (std::size_t p = line.find(piece); p != std::string_view::npos; p = line.find(piece, p + piece.size())) ++n;
    return n;
}

// A catalog-style placeholder such as {path}: a brace, a lower-case ASCII
// name and a closing brace. The manual is shown as it is, so one left in a
// text would reach the reader unreplaced.
std::string_view find_placeholder(std::string_view s) {
    // Each opening brace is tried in turn, so a stray one does not hide a placeholder behind it:
    // in {{path} the first brace fails at the second, and the next attempt finds {path}.
    for (std::size_t open = s.find('{'); open != std::string_view::npos; open = s.find('{', open + 1)) {
        std::size_t end = open + 1;
        while (end < s.size() && ((s[end] >= 'a' && s[end] <= 'z') || (s[end] >= '0' && s[end] <= '9') || s[end] == '_'))
            ++end;
        // The first condition rejects {} with no name inside. The result includes both braces,
        // ready for the failure message, and an empty view means that none was found.
        if (end > open + 1 && end < s.size() && s[end] == '}') return s.substr(open, end - open + 1);
    }
    return {};
}

// The command lines of a text (its four-space lines), in order.
std::vector<std::string_view> command_lines(std::string_view text) {
    // The four spaces stay on each line, and the lines are views into the text. Comparing two such
    // lists therefore compares whole lines, spacing included.
    std::vector<std::string_view> out;
    for (std::string_view line : Lines(text))
        if (line.starts_with("    ")) out.push_back(line);
    return out;
}

bool looks_like_key(std::string_view s) {
    // A key has exactly one dot with something on both sides: realtime.enabled passes, while .x,
    // x. and a.b.c do not. The character test lets dots through, so the last condition is needed
    // to refuse a second one.
    const std::size_t dot = s.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == s.size()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
           }) &&
           s.find('.', dot + 1) == std::string_view::npos;
}

// Collects what the program knows (options, setting keys, sections) once, in the constructor, and
// leaves it unchanged afterwards, so one checker can serve many tables. A check goes from table to
// language to entry to line, and each level hands the next a callback that puts its own place in
// front of the message.
class ManualChecker {
public:
    ManualChecker() {
        collect_options(build_command());
        // Every command answers these two.
        options_.insert("--help");
        options_.insert("--version");
        // The default configuration is needed just to list the settings; their values are not
        // looked at. The section is the part of the key before its first dot, such as realtime for
        // realtime.enabled.
        for (const auto& e : config::list_settings(config::config_default())) {
            keys_.insert(e.key);
            sections_.insert(e.key.substr(0, e.key.find('.')));
        }
    }

    ManualCheck check(TablaAyuda table) const {
        ManualCheck out;
        // The groups hold pointers into the table and views of its strings, so the table has to
        // outlive this call. The failures returned are strings of their own and do not depend on
        // it.
        std::map<std::string_view, std::vector<const TemaAyuda*>> by_lang;
        for (const TemaAyuda& t : table) by_lang[t.lang].push_back(&t);
        std::map<std::string_view, const TemaAyuda*> spanish;
        // Indexing adds an empty list when there is no Spanish entry, so the loop simply does
        // nothing. If an id occurs twice, emplace keeps the first; the order check further down
        // reports the second.
        for (const TemaAyuda* t : by_lang["es"]) spanish.emplace(t->id, t);
        // Every language has every topic: a language with no entries at all
        // fails on each of them, none falls back to Spanish any more.
        static const std::vector<const TemaAyuda*> kNone;
        for (i18n::Lang lang : i18n::all_langs()) {
            const std::string_view code = i18n::lang_code(lang);
            // Looked up with find so that a language without entries is given the empty list,
            // which makes check_language report each of its topics as missing.
            auto it = by_lang.find(code);
            check_language(code, it == by_lang.end() ? kNone : it->second, spanish, out.failures);
        }
        for (const auto& [code, entries] : by_lang)
            if (!i18n::parse_language_code(code))
                out.failures.push_back(std::string(code) + ": not a language of the interface");
        // The lookups rely on the table's order: language code, then id.
        for (std::size_t i = 1; i < table.size(); ++i) {
            const TemaAyuda& a = table[i - 1];
            const TemaAyuda& b = table[i];
            // Using >= rather than > makes two entries with the same language and id fail as well.
            // The failure names the later entry of the pair, counted from 1.
            if (std::pair(a.lang, a.id) >= std::pair(b.lang, b.id))
                out.failures.push_back(std::string(b.lang) + " " + std::string(b.id) + ": table order: entry " +
                                       std::to_string(i + 1) + " comes after " + std::string(a.lang) + " " +
                                       std::string(a.id));
        }
        // With 54 topics and 16 languages this is 864. The count adds a plain total to the
        // per-topic failures when entries are missing or left over.
        const std::size_t want = std::size(kTopics) * i18n::all_langs().size();
        if (table.size() != want)
            out.failures.push_back("table: " + std::to_string(table.size()) + " entries instead of " +
                                   std::to_string(want));
        return out;
    }

private:
    // Walks the command tree depth first and puts the options of all commands into one set. An
    // option with just a short name is left out, which fits check_quoted, where an option is
    // looked up when it starts with two dashes.
    void collect_options(const cli::Command& c) {
        for (const cli::Arg& a : c.args)
            if (!a.long_name.empty()) options_.insert("--" + a.long_name);
        for (const cli::Command& s : c.subcommands) collect_options(s);
    }

    void check_language(std::string_view code, const std::vector<const TemaAyuda*>& entries,
                        const std::map<std::string_view, const TemaAyuda*>& spanish,
                        std::vector<std::string>& failures) const {
        std::map<std::string_view, const TemaAyuda*> by_id;
        for (const TemaAyuda* t : entries) by_id.emplace(t->id, t);
        for (const ExpectedTopic& want : kTopics) {
            // Puts the language and topic in front, so check_entry and the functions below it
            // supply nothing but the rule and the detail. It captures want by reference and is
            // used within this pass of the loop.
            auto fail = [&](const std::string& what) {
                failures.push_back(std::string(code) + " " + std::string(want.id) + ": " + what);
            };
            auto it = by_id.find(want.id);
            if (it == by_id.end()) {
                fail("missing topic");
                // The remaining rules read the entry, so a missing topic gives this one failure
                // and no others.
                continue;
            }
            const TemaAyuda& t = *it->second;
            if (t.seccion != want.seccion)
                fail("seccion: \"" + std::string(t.seccion) + "\" instead of \"" + std::string(want.seccion) + "\"");
            if (t.orden != want.orden)
                fail("orden: " + std::to_string(t.orden) + " instead of " + std::to_string(want.orden));
            if (code == "es" && t.titulo != want.titulo)
                fail("title: \"" + std::string(t.titulo) + "\" instead of \"" + std::string(want.titulo) + "\"");
            check_entry(t, fail);
            // What the reader types is the program's own text, the same in
            // every language. English alone may show the grammar's English
            // command words and English example paths.
            auto es = spanish.find(want.id);
            // If the Spanish entry is missing there is nothing to compare with; that gap is
            // reported once, under es, rather than again for each translation.
            if (code != "es" && code != "en" && es != spanish.end() &&
                command_lines(t.texto) != command_lines(es->second->texto)) {
                const auto mine = command_lines(t.texto), theirs = command_lines(es->second->texto);
                std::size_t i = 0;
                while (i < mine.size() && i < theirs.size() && mine[i] == theirs[i]) ++i;
                fail("command lines differ from the Spanish entry at command line " + std::to_string(i + 1) + ": \"" +
                     std::string(i < mine.size() ? utf8::trim(mine[i]) : "(none)") + "\" instead of \"" +
                     std::string(i < theirs.size() ? utf8::trim(theirs[i]) : "(none)") + "\"");
            }
        }
        // The loop above finds topics that are missing; this one goes the other way and finds
        // entries whose id is not in the table.
        std::set<std::string_view> known;
        for (const ExpectedTopic& want : kTopics) known.insert(want.id);
        for (const TemaAyuda* t : entries)
            if (!known.contains(t->id))
                failures.push_back(std::string(code) + " " + std::string(t->id) + ": not a topic of the manual");
    }

    // Holds the rules that need neither the language nor the Spanish entry, so they apply equally
    // to every entry. It does not stop at the first broken rule.
    void check_entry(const TemaAyuda& t, const std::function<void(const std::string&)>& fail) const {
        if (utf8::trim(t.titulo).empty()) fail("title: empty");
        if (t.palabras_clave.size() < 2 || t.palabras_clave.size() > 7)
            fail("keywords: " + std::to_string(t.palabras_clave.size()) + ", not 2 to 7");
        if (t.frases.empty() || t.frases.size() > 3)
            fail("index phrases: " + std::to_string(t.frases.size()) + ", not 1 to 3");
        for (std::string_view k : t.palabras_clave)
            if (utf8::trim(k).empty()) fail("keywords: an empty keyword");
        for (std::string_view f : t.frases)
            if (utf8::trim(f).empty()) fail("index phrases: an empty phrase");
        // Reports the first placeholder of a text; a second one in the same text shows up once the
        // first is gone.
        auto no_placeholder = [&](std::string_view field, std::string_view text) {
            if (const std::string_view p = find_placeholder(text); !p.empty())
                fail(std::string(field) + ": placeholder " + std::string(p));
        };
        no_placeholder("title", t.titulo);
        for (std::string_view k : t.palabras_clave) no_placeholder("keywords", k);
        for (std::string_view f : t.frases) no_placeholder("index phrases", f);
        no_placeholder("text", t.texto);
        // Counts code points, so accented letters and other scripts get the same room as ASCII.
        // Line breaks count too: 1299 letters and a final newline make exactly 1300, which still
        // passes.
        const std::size_t chars = utf8::count_code_points(t.texto);
        if (chars < 100 || chars > 1300) fail("text length: " + std::to_string(chars) + " characters, not 100 to 1300");

        // Blank lines and command lines are counted as well, so the number in a failure is the
        // line's place in the text, starting from 1.
        std::size_t n = 0;
        for (std::string_view line : Lines(t.texto)) {
            ++n;
            const std::string at = "line " + std::to_string(n) + ": ";
            if (line.starts_with("    ")) {
                const std::string_view command = line.substr(4);
                // A command line that starts with some other program is left alone, as this
                // grammar can say nothing about it.
                if (command.starts_with(kProgramName)) check_command(command, [&](const std::string& w) { fail(at + w); });
                // Command lines skip the markup rules, since characters such as * or a backtick
                // are part of what the reader types there.
                continue;
            }
            lint_line(line, [&](const std::string& w) { fail("markup: " + at + w); });
            // An unpaired backtick has been reported by the markup rules already; the complete
            // pairs on the same line are still looked at.
            for (std::string_view piece : backticked(line)) check_quoted(piece, [&](const std::string& w) { fail(at + w); });
        }
    }

    // Receives just the lines that do not start with four spaces. Apart from blank lines, which
    // return early, several rules can fail on one line: the first chain reports one kind of line
    // start, and the tests around it are independent.
    static void lint_line(std::string_view line, const std::function<void(const std::string&)>& fail) {
        const std::string_view trimmed = utf8::trim(line);
        if (trimmed.empty()) {
            if (!line.empty()) fail("a blank line with spaces");
            return;
        }
        if (line.find('\t') != std::string_view::npos) fail("a tab character");
        // Tests the trimmed line and comes before the indentation test, so "  ## More" is reported
        // as a heading and not as an indented line.
        if (trimmed.front() == '#') {
            fail("a heading line");
        } else if (line.front() == ' ') {
            // With four or more spaces the line would have been taken as a command line, so this
            // means one to three.
            fail("an indented line that is not a command line (four spaces)");
        } else if (trimmed.starts_with("```") || trimmed.starts_with(">") || trimmed.starts_with("* ") ||
                   trimmed.starts_with("+ ") || trimmed.starts_with("|")) {
            // The bullets are matched together with their space, so a paragraph that begins with
            // ** for emphasis is not mistaken for a list item.
            fail("markup outside the manual's set (paragraphs, \"- \" items, command lines, ** and backticks)");
        } else if (trimmed == "-") {
            // Trimming reduces "- " with nothing behind it to a lone dash.
            fail("an empty list item");
        }
        // These two characters are the middle of a Markdown link, where the label ends and the
        // target begins.
        if (line.find("](") != std::string_view::npos) fail("a link");
        // An odd count means that one marker has no partner. The count is per line, so emphasis
        // cannot begin on one line and end on the next.
        if (count_of(line, "**") % 2 != 0) fail("unpaired **");
        if (count_of(line, "`") % 2 != 0) fail("unpaired backtick");
    }

    void check_command(std::string_view command, const std::function<void(const std::string&)>& fail) const {
        const std::vector<std::string> words = command_words(command);
        // The callers compare just the beginning of the text, so a longer first word that merely
        // starts with the program name gets as far as this and is refused here.
        if (words.empty() || words.front() != kProgramName) {
            fail("command \"" + std::string(command) + "\" is not a command of " + kProgramName);
            return;
        }
        // The words go in with the program name in front, the form in which parse_cli takes them.
        // The command is parsed and not carried out.
        auto parsed = parse_cli(words, i18n::Lang::Es);
        // A request for help or for the version is a valid command line too.
        if (!parsed && parsed.error().kind != cli::ErrorKind::DisplayHelp &&
            parsed.error().kind != cli::ErrorKind::DisplayVersion) {
            const cli::ParseError& e = parsed.error();
            fail("command \"" + std::string(command) + "\" does not parse (" + e.arg + e.value + ")");
        }
    }

    void check_quoted(std::string_view piece, const std::function<void(const std::string&)>& fail) const {
        // The program's name alone names it; with words after it, it is a command.
        if (piece.starts_with(std::string(kProgramName) + " ")) {
            check_command(piece, fail);
        } else if (piece.starts_with("--")) {
            // Cuts off a value, so --posicion=2 and --posicion 2 both give --posicion. With
            // neither a space nor an equals sign, find_first_of returns npos and the whole piece
            // is the name.
            const std::string name(piece.substr(0, piece.find_first_of(" =")));
            // A piece in backticks does not say which command it belongs to, so an option of any
            // command is accepted.
            if (!options_.contains(name)) fail("option " + name + " is not in the grammar");
        } else if (looks_like_key(piece) && sections_.contains(std::string(piece.substr(0, piece.find('.')))) &&
                   !keys_.contains(std::string(piece))) {
            // Reached just when the part before the dot is a real section of the settings.
            // realtime.bloquear therefore fails, while a file name or topic id with the same shape
            // is left alone unless its first part is such a section.
            fail("setting key " + std::string(piece) + " is not a key of the settings");
        }
    }

    // Long option names with their two dashes, for all commands together.
    std::set<std::string> options_;
    // Whole setting keys, such as realtime.enabled.
    std::set<std::string> keys_;
    // The first parts of those keys, used to decide whether a quoted piece is meant as a key.
    std::set<std::string> sections_;
};

// Puts one failure on each line for the test output. The algorithm of the same name is called as
// std::all_of in this file and is unrelated.
std::string all_of(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(HelpManual, EveryLanguagePassesTheChecker) {
    // Runs on the manual built into the program, unlike the fixture tests below, and prints all
    // its failures at once.
    const ManualCheck r = ManualChecker().check(client::tabla_ayuda());
    EXPECT_TRUE(r.failures.empty()) << all_of(r.failures);
}

// Texts of the catalog that send the reader to a help topic name one that
// exists (the configuration file's header once named a section instead).
TEST(HelpManual, CatalogTextsPointToExistingTopics) {
    const std::string call = std::string(kProgramName) + " ayuda ";
    for (i18n::Lang lang : i18n::all_langs()) {
        const std::string text = i18n::tr(lang, "cli.config.header2");
        const std::size_t at = text.find(call);
        // Ends the test if the text does not contain the call, since there would be no position
        // from which to read the id.
        ASSERT_NE(at, std::string::npos) << i18n::lang_code(lang) << ": " << text;
        const std::size_t start = at + call.size();
        // The dot is among the accepted characters because ids contain one, so a full stop after
        // the id is read along with it and removed below: "faq.preguntas." becomes faq.preguntas.
        // If the text ends with the id, end is npos and the rest is taken.
        const std::size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.", start);
        std::string id = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!id.empty() && id.back() == '.') id.pop_back();
        // The ids are the same in every language, so looking the topic up in Spanish is enough.
        EXPECT_NE(client::tema_ayuda(i18n::Lang::Es, id), nullptr) << i18n::lang_code(lang) << ": " << text;
    }
}

// An owned table of topics that tests can change before viewing it as a
// TablaAyuda.
struct FixtureTopic {
    std::string lang, id, titulo, seccion;
    std::vector<std::string> palabras_clave, frases;
    std::string texto;
    int64_t orden = 0;
};

// Works in three layers: topics_ owns the strings, views_ owns the lists of views over keywords
// and phrases, and entries_ holds the records that point into both. A copy of this object would
// have entries that still point into the original, so it has to stay in place while its table is
// used.
class FixtureTable {
public:
    explicit FixtureTable(std::vector<FixtureTopic> topics) : topics_(std::move(topics)) {
        // Sorting brings the topics into the order the checker demands, so a test may append one
        // at the end. It has to be finished before any view is taken: moving a std::string can
        // move its characters, which would leave earlier views pointing at the wrong place.
        std::stable_sort(topics_.begin(), topics_.end(), [](const FixtureTopic& a, const FixtureTopic& b) {
            return std::pair(a.lang, a.id) < std::pair(b.lang, b.id);
        });
        for (const FixtureTopic& t : topics_) {
            // A deque keeps references to its elements valid when it grows at the end, so keys can
            // still be used after the phrases have been added on the next line. With a vector that
            // second call could move the first list.
            auto& keys = views_.emplace_back(t.palabras_clave.begin(), t.palabras_clave.end());
            auto& phrases = views_.emplace_back(t.frases.begin(), t.frases.end());
            entries_.push_back({t.lang, t.id, t.titulo, t.seccion, keys, phrases, t.texto, t.orden});
        }
    }
    // Gives a view of entries_ and not a copy, so it can be used as long as this object exists.
    TablaAyuda table() const { return entries_; }

private:
    std::vector<FixtureTopic> topics_;
    std::deque<std::vector<std::string_view>> views_;  // stable addresses for the spans
    std::vector<TemaAyuda> entries_;
};

const std::string kGoodText =
    "Un párrafo que explica el tema con **énfasis** y la opción `--json` de la orden.\n"
    "\n"
    "- un elemento con `realtime.enabled`\n"
    "\n"
    "    vorlandmere-zivize estado --json\n";

// A complete, valid manual in every language: Spanish titles from the
// table, and for the others a title and keywords of their own.
std::vector<FixtureTopic> good_topics() {
    std::vector<FixtureTopic> out;
    for (const ExpectedTopic& t : kTopics) {
        // All languages share the same text, so their command lines agree with the Spanish ones
        // from the start.
        out.push_back({"es", std::string(t.id), std::string(t.titulo), std::string(t.seccion), {"uno", "dos"}, {"frase"},
                       kGoodText, t.orden});
        for (i18n::Lang lang : i18n::all_langs()) {
            const std::string code(i18n::lang_code(lang));
            // The Spanish entry has been added above with its title from the table; a second one
            // would be a duplicate and break the order rule.
            if (code == "es") continue;
            out.push_back({code, std::string(t.id), "Title " + code, std::string(t.seccion), {"one", "two"}, {"phrase"},
                           kGoodText, t.orden});
        }
    }
    return out;
}

// Returns a reference into the vector, which holds until topics are added or removed. For an
// unknown id it marks the test as failed and returns the first topic so that the caller can go on,
// so the list must not be empty.
FixtureTopic& topic(std::vector<FixtureTopic>& all, std::string_view lang, std::string_view id) {
    for (FixtureTopic& t : all)
        if (t.lang == lang && t.id == id) return t;
    ADD_FAILURE() << "no fixture topic " << lang << " " << id;
    return all.front();
}

// n counts pieces, not bytes: "ñ" repeated 1299 times is 2598 bytes long.
std::string repeated(std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(HelpManual, GoodFixtureAndCharacterLimitsCountCharactersNotBytes) {
    const ManualChecker checker;
    auto topics = good_topics();
    // 1,300 two-byte characters (2,600 bytes) are within the limit; so are
    // exactly 100 characters.
    topic(topics, "es", "faq.preguntas").texto = repeated("ñ", 1299) + "\n";
    // The translations follow the Spanish entry, which now has no command line.
    for (i18n::Lang lang : i18n::all_langs())
        if (lang != i18n::Lang::Es) topic(topics, i18n::lang_code(lang), "faq.preguntas").texto = repeated("x", 99) + "\n";
    // Replaces the 99 letters the loop above gave to German: 1299 times ß and a newline are 1300
    // characters, the upper limit, in a second language. The other translations stay at 99 + 1 =
    // 100, the lower limit.
    topic(topics, "de", "faq.preguntas").texto = repeated("ß", 1299) + "\n";
    const FixtureTable table(topics);
    // 54 topics in 16 languages.
    ASSERT_EQ(table.table().size(), 864u);
    const ManualCheck r = checker.check(table.table());
    EXPECT_TRUE(r.failures.empty()) << all_of(r.failures);
}

// The order and the count are checked on the table as given, which the
// fixture helper would otherwise sort.
TEST(HelpManual, TableOutOfOrderOrShortFails) {
    const ManualChecker checker;
    const FixtureTable fixture(good_topics());
    // Copies the records so that they can be put out of order; their strings still belong to the
    // fixture, which stays alive to the end of the test. Both calls give views of the same vector,
    // so the two iterators belong together.
    std::vector<TemaAyuda> entries(fixture.table().begin(), fixture.table().end());
    std::swap(entries[100], entries[101]);
    ManualCheck r = checker.check(entries);
    // After the swap, index 101 holds the entry that should come first, and the checker names the
    // later one of a wrong pair.
    const std::string moved = std::string(entries[101].lang) + " " + std::string(entries[101].id) + ": table order";
    EXPECT_TRUE(std::any_of(r.failures.begin(), r.failures.end(),
                            [&](const std::string& f) { return f.starts_with(moved); }))
        << all_of(r.failures);

    // Puts the order right again before the last entry is dropped, so that the second check is
    // about the shortened table.
    std::swap(entries[100], entries[101]);
    entries.pop_back();
    r = checker.check(entries);
    // The dropped entry is reported as a missing topic as well, so the count line is searched for
    // among the failures.
    EXPECT_TRUE(std::find(r.failures.begin(), r.failures.end(), "table: 863 entries instead of 864") != r.failures.end())
        << all_of(r.failures);
}

TEST(HelpManual, FaultsAreNamedByLanguageTopicAndRule) {
    struct Case {
        const char* name;
        // Makes one change to a complete valid manual.
        std::function<void(std::vector<FixtureTopic>&)> change;
        std::string want;  // the start of one failure line
    };
    // Each row breaks a single thing and gives the beginning of the failure it must cause, which
    // pins down the language, the topic and the rule but lets the wording behind it vary.
    const Case cases[] = {
        {"a missing topic",
         [](auto& all) { std::erase_if(all, [](const FixtureTopic& t) { return t.lang == "es" && t.id == "intro.interfaz"; }); },
         "es intro.interfaz: missing topic"},
        {"a topic missing in English only",
         [](auto& all) { std::erase_if(all, [](const FixtureTopic& t) { return t.lang == "en" && t.id == "cortafuegos.c2"; }); },
         "en cortafuegos.c2: missing topic"},
        {"a topic that is not in the manual",
         [](auto& all) {
             // Copies the topic before appending it: a reference into the list could become
             // invalid when push_back makes it grow.
             FixtureTopic extra = topic(all, "en", "faq.preguntas");
             extra.id = "faq.otra";
             all.push_back(extra);
         },
         "en faq.otra: not a topic of the manual"},
        {"8 keywords",
         [](auto& all) { topic(all, "en", "eventos.ver").palabras_clave = {"a", "b", "c", "d", "e", "f", "g", "h"}; },
         "en eventos.ver: keywords: 8"},
        {"1 keyword", [](auto& all) { topic(all, "es", "eventos.ver").palabras_clave = {"a"}; },
         "es eventos.ver: keywords: 1"},
        {"no index phrase", [](auto& all) { topic(all, "es", "eventos.tipos").frases.clear(); },
         "es eventos.tipos: index phrases: 0"},
        {"4 index phrases", [](auto& all) { topic(all, "en", "eventos.tipos").frases = {"a", "b", "c", "d"}; },
         "en eventos.tipos: index phrases: 4"},
        {"a 1,301-character text",
         [](auto& all) { topic(all, "es", "correo.analisis").texto = repeated("é", 1300) + "\n"; },
         "es correo.analisis: text length: 1301 characters"},
        {"a 99-character text", [](auto& all) { topic(all, "en", "correo.analisis").texto = repeated("x", 98) + "\n"; },
         "en correo.analisis: text length: 99 characters"},
        {"a # heading line",
         [](auto& all) { topic(all, "es", "referencia.glosario").texto = "# Glosario\n" + kGoodText; },
         "es referencia.glosario: markup: line 1: a heading line"},
        {"an indented heading line",
         [](auto& all) { topic(all, "en", "referencia.glosario").texto = kGoodText + "  ## More\n"; },
         "en referencia.glosario: markup: line 6: a heading line"},
        {"a quoted scan with an option the program lacks",
         [](auto& all) { topic(all, "es", "analisis.consola").texto = kGoodText + "    vorlandmere-zivize analizar --profundo /home\n"; },
         "es analisis.consola: line 6: command \"vorlandmere-zivize analizar --profundo /home\" does not parse"},
        {"the same command in backticks",
         [](auto& all) { topic(all, "en", "analisis.consola").texto = kGoodText + "Run `vorlandmere-zivize analizar --profundo`.\n"; },
         "en analisis.consola: line 6: command \"vorlandmere-zivize analizar --profundo\" does not parse"},
        {"an unknown command",
         [](auto& all) { topic(all, "es", "analisis.manual").texto = kGoodText + "    vorlandmere-zivize limpiar\n"; },
         "es analisis.manual: line 6: command \"vorlandmere-zivize limpiar\" does not parse"},
        {"a backticked option the program lacks",
         [](auto& all) { topic(all, "es", "analisis.resultados").texto = kGoodText + "Con `--profundo` analiza más.\n"; },
         "es analisis.resultados: line 6: option --profundo is not in the grammar"},
        {"a backticked realtime.bloquear",
         [](auto& all) { topic(all, "es", "tiempo-real.que-es").texto = kGoodText + "La opción `realtime.bloquear` decide.\n"; },
         "es tiempo-real.que-es: line 6: setting key realtime.bloquear is not a key of the settings"},
        {"a Spanish title that differs from the table",
         [](auto& all) { topic(all, "es", "servicio.demonio").titulo = "El servicio (vorlandmere-anvd)"; },
         "es servicio.demonio: title: \"El servicio (vorlandmere-anvd)\""},
        {"a section that differs from the Spanish one",
         [](auto& all) { topic(all, "en", "faq.preguntas").seccion = "referencia"; },
         "en faq.preguntas: seccion: \"referencia\""},
        {"a position that differs from the Spanish one",
         [](auto& all) { topic(all, "en", "faq.preguntas").orden = 20; }, "en faq.preguntas: orden: 20 instead of 10"},
        {"unpaired emphasis",
         [](auto& all) { topic(all, "es", "faq.preguntas").texto = kGoodText + "Un **aviso sin cierre.\n"; },
         "es faq.preguntas: markup: line 6: unpaired **"},
        {"an unpaired backtick",
         [](auto& all) { topic(all, "en", "faq.preguntas").texto = kGoodText + "Run `estado.\n"; },
         "en faq.preguntas: markup: line 6: unpaired backtick"},
        {"a line indented by two spaces",
         [](auto& all) { topic(all, "es", "inicio.pantalla").texto = kGoodText + "  texto sangrado\n"; },
         "es inicio.pantalla: markup: line 6: an indented line"},
        {"a German command line translated",
         [](auto& all) {
             topic(all, "de", "analisis.consola").texto =
                 "Ein Absatz, der das Thema erklärt, mit der Option `--json` des Befehls.\n\n"
                 "    vorlandmere-zivize analysieren /home\n";
         },
         "de analisis.consola: command lines differ from the Spanish entry at command line 1: "
         "\"vorlandmere-zivize analysieren /home\" instead of \"vorlandmere-zivize estado --json\""},
        {"the same translated command fails the grammar too",
         [](auto& all) { topic(all, "de", "analisis.consola").texto = kGoodText + "    vorlandmere-zivize analysieren\n"; },
         "de analisis.consola: line 6: command \"vorlandmere-zivize analysieren\" does not parse"},
        {"a command line left out of a translation",
         [](auto& all) { topic(all, "fr", "faq.preguntas").texto = "Un paragraphe qui explique le sujet avec **emphase** et l’option `--json`.\n"; },
         "fr faq.preguntas: command lines differ from the Spanish entry at command line 1: \"(none)\""},
        {"a Korean entry removed",
         [](auto& all) { std::erase_if(all, [](const FixtureTopic& t) { return t.lang == "ko" && t.id == "eventos.tipos"; }); },
         "ko eventos.tipos: missing topic"},
        {"a language with no entries at all",
         [](auto& all) { std::erase_if(all, [](const FixtureTopic& t) { return t.lang == "eo"; }); },
         "eo intro.que-es: missing topic"},
        {"a Russian option name translated",
         [](auto& all) {
             // The command line is the same as in the Spanish entry, so the comparison of command
             // lines adds nothing here and the option is what fails.
             topic(all, "ru", "analisis.consola").texto =
                 "Абзац, который объясняет раздел, с параметром `--тихо` команды.\n\n"
                 "    vorlandmere-zivize estado --json\n";
         },
         "ru analisis.consola: line 1: option --тихо is not in the grammar"},
        {"8 French keywords",
         [](auto& all) { topic(all, "fr", "eventos.ver").palabras_clave = {"a", "b", "c", "d", "e", "f", "g", "h"}; },
         "fr eventos.ver: keywords: 8"},
        {"a placeholder in a text",
         [](auto& all) { topic(all, "fr", "cuarentena.que-es").texto = kGoodText + "Le fichier {path} est isolé.\n"; },
         "fr cuarentena.que-es: text: placeholder {path}"},
        {"a placeholder in a Spanish title",
         [](auto& all) { topic(all, "es", "cuarentena.que-es").titulo = "Qué es la {cuarentena}"; },
         "es cuarentena.que-es: title: placeholder {cuarentena}"},
        {"a bullet other than \"- \"",
         [](auto& all) { topic(all, "en", "inicio.pantalla").texto = kGoodText + "* item\n"; },
         "en inicio.pantalla: markup: line 6: markup outside"},
    };
    const ManualChecker checker;
    for (const Case& c : cases) {
        // Starts from a fresh manual for each row, so one change cannot affect the next.
        auto topics = good_topics();
        c.change(topics);
        // The temporary table lives until this statement ends, long enough for the check, and the
        // result holds strings of its own.
        const ManualCheck r = checker.check(FixtureTable(topics).table());
        // Other failures may stand beside the wanted one. A removed topic also changes the entry
        // count, and a command line added to a Spanish entry makes the translations differ from
        // it.
        const bool found = std::any_of(r.failures.begin(), r.failures.end(),
                                       [&](const std::string& f) { return f.starts_with(c.want); });
        EXPECT_TRUE(found) << c.name << "\nwant: " << c.want << "\ngot:\n" << all_of(r.failures);
    }
}

}  // namespace
}  // namespace vorlandmere::zivize
