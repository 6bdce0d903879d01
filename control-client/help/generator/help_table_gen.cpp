// Build-time generator of the help table: reads one topic file per language
// (named after the language code, e.g. es.txt) and writes a C++ source that
// holds every entry as constant data, sorted by language code, then id, so
// the programs parse nothing at run time.
//
//   help_table_gen --out <file.cpp> <topic files...>
//
// Topic file format (UTF-8; a CR before a line feed is ignored):
//
//   # a comment
//   [analisis.manual]                 starts a topic
//   seccion = analisis                section and position: given once per
//   orden = 10                        topic, in the Spanish file
//   titulo = Analizar archivos        required, once
//   palabras_clave = analizar         one keyword per line, in order
//   frases = analizar una carpeta     one index phrase per line, in order
//   | First line of the text.         text lines: "|" and one optional space
//   |                                 are dropped, the rest kept verbatim
//   |     vorlandmere-zivize analizar
//
// Spanish defines the set of topics: every other file may only translate
// topics of the Spanish file, and may leave some out. A `seccion` or `orden`
// repeated in another language must agree with the Spanish one. Any fault
// stops the build with a message naming the file, the line and the topic.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/help_sections.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace {

using vorlandmere::client::kHelpSections;

struct Topic {
    std::string lang;
    std::string file;
    std::size_t line = 0;  // of the "[id]" line
    std::string id;
    std::optional<std::string> titulo;
    std::optional<std::string> seccion;
    std::optional<std::string> orden_text;
    int64_t orden = 0;
    std::vector<std::string> palabras_clave;
    std::vector<std::string> frases;
    std::string texto;
};

struct Failure {
    std::string message;
};

std::string where(const std::string& file, std::size_t line, std::string_view id) {
    std::string s = file + ":" + std::to_string(line) + ": ";
    if (!id.empty()) s += "topic " + std::string(id) + ": ";
    return s;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_name(std::string_view name) {
    // lower-case ASCII words joined by '-'
    if (name.empty() || name.front() == '-' || name.back() == '-') return false;
    char prev = 0;
    for (char c : name) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!word && c != '-') return false;
        if (c == '-' && prev == '-') return false;
        prev = c;
    }
    return true;
}

bool known_section(std::string_view s) {
    return std::find(kHelpSections.begin(), kHelpSections.end(), s) != kHelpSections.end();
}

// Parses one topic file into its topics, in file order.
std::vector<Topic> parse_file(const std::string& path, const std::string& lang, std::string_view text,
                              std::vector<Failure>& failures) {
    std::vector<Topic> topics;
    auto fail = [&](std::size_t line, std::string_view id, const std::string& what) {
        failures.push_back({where(path, line, id) + what});
    };
    if (!vorlandmere::utf8::is_valid(text)) {
        std::size_t line = 1 + static_cast<std::size_t>(
                                   std::count(text.begin(), text.begin() + vorlandmere::utf8::valid_prefix(text), '\n'));
        fail(line, {}, "the file is not valid UTF-8");
        return topics;
    }
    std::size_t n = 0;
    for (std::string_view raw : vorlandmere::Lines(text)) {
        ++n;
        Topic* cur = topics.empty() ? nullptr : &topics.back();
        const std::string_view id = cur ? std::string_view(cur->id) : std::string_view{};
        for (char c : raw) {
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
                fail(n, id, "control character in the line");
                break;
            }
        }
        if (!raw.empty() && raw.front() == '|') {
            if (!cur) {
                fail(n, {}, "text line outside a topic");
                continue;
            }
            std::string_view rest = raw.substr(1);
            if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            cur->texto.append(rest);
            cur->texto.push_back('\n');
            continue;
        }
        const std::string_view line = trim_ascii(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') {
                fail(n, {}, "a topic line must be [id]");
                continue;
            }
            Topic t;
            t.lang = lang;
            t.file = path;
            t.line = n;
            t.id = std::string(trim_ascii(line.substr(1, line.size() - 2)));
            const std::size_t dot = t.id.find('.');
            if (dot == std::string::npos || !valid_name(std::string_view(t.id).substr(dot + 1)) ||
                !valid_name(std::string_view(t.id).substr(0, dot)))
                fail(n, t.id, "the id must be a section id, a point and lower-case words joined by '-'");
            for (const Topic& other : topics)
                if (other.id == t.id)
                    fail(n, t.id, "the id is given twice (first on line " + std::to_string(other.line) + ")");
            topics.push_back(std::move(t));
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            fail(n, id, "expected \"key = value\", \"[id]\" or a text line starting with '|'");
            continue;
        }
        if (!cur) {
            fail(n, {}, "a field outside a topic");
            continue;
        }
        const std::string_view key = trim_ascii(line.substr(0, eq));
        const std::string value(trim_ascii(line.substr(eq + 1)));
        auto once = [&](std::optional<std::string>& field) {
            if (field) fail(n, id, std::string(key) + " is given twice");
            field = value;
        };
        if (key == "titulo") {
            once(cur->titulo);
        } else if (key == "seccion") {
            once(cur->seccion);
        } else if (key == "orden") {
            once(cur->orden_text);
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), cur->orden);
            if (ec != std::errc{} || p != value.data() + value.size())
                fail(n, id, "orden must be a signed 64-bit integer, not \"" + value + "\"");
        } else if (key == "palabras_clave") {
            cur->palabras_clave.push_back(value);
        } else if (key == "frases") {
            cur->frases.push_back(value);
        } else {
            fail(n, id, "unknown field \"" + std::string(key) + "\"");
        }
    }
    for (const Topic& t : topics) {
        if (!t.titulo || t.titulo->empty()) fail(t.line, t.id, "the topic has no titulo");
        for (const auto& k : t.palabras_clave)
            if (k.empty()) fail(t.line, t.id, "an empty palabras_clave");
        for (const auto& f : t.frases)
            if (f.empty()) fail(t.line, t.id, "an empty frases");
    }
    return topics;
}

// Checks section and position against the Spanish entries, and fills them in.
void check_structure(std::vector<Topic>& all, std::vector<Failure>& failures) {
    std::map<std::string, const Topic*> spanish;
    for (const Topic& t : all)
        if (t.lang == "es") spanish.emplace(t.id, &t);
    for (Topic& t : all) {
        auto fail = [&](const std::string& what) { failures.push_back({where(t.file, t.line, t.id) + what}); };
        if (t.lang == "es") {
            if (!t.seccion) {
                fail("the topic has no seccion");
            } else if (!known_section(*t.seccion)) {
                fail("unknown seccion \"" + *t.seccion + "\"");
            } else if (t.id.substr(0, t.id.find('.')) != *t.seccion) {
                fail("the id does not begin with its seccion \"" + *t.seccion + "\"");
            }
            if (!t.orden_text) fail("the topic has no orden");
            continue;
        }
        auto it = spanish.find(t.id);
        if (it == spanish.end()) {
            fail("the topic is not in the Spanish file");
            continue;
        }
        const Topic& es = *it->second;
        if (t.seccion && t.seccion != es.seccion)
            fail("seccion \"" + *t.seccion + "\" differs from \"" + es.seccion.value_or("") + "\" in " + es.file);
        if (t.orden_text && t.orden != es.orden)
            fail("orden " + std::to_string(t.orden) + " differs from " + std::to_string(es.orden) + " in " + es.file);
        t.seccion = es.seccion;
        t.orden = es.orden;
    }
}

// A C++ string literal; non-ASCII bytes are kept as they are (the sources
// are UTF-8), line feeds end one piece of the literal.
std::string literal(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n':
                out += "\\n\"";
                if (i + 1 < s.size()) out += "\n        \"";
                else out += "\"";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\%03o", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"sv";
    return out;
}

// The most negative value has no literal of its own.
std::string integer(int64_t v) {
    if (v == std::numeric_limits<int64_t>::min()) return "(-9223372036854775807LL - 1)";
    return std::to_string(v) + "LL";
}

std::string render(std::vector<Topic> all) {
    std::stable_sort(all.begin(), all.end(), [](const Topic& a, const Topic& b) {
        if (a.lang != b.lang) return a.lang < b.lang;
        return a.id < b.id;
    });
    std::ostringstream o;
    o << "// Generated at build time from the help topic files; do not edit.\n"
         "#include \"vorlandmere/client/help.hpp\"\n\n"
         "namespace vorlandmere::client {\n"
         "namespace {\n"
         "using namespace std::string_view_literals;\n\n";
    auto list = [&](const char* prefix, std::size_t i, const std::vector<std::string>& items) {
        if (items.empty()) return;
        o << "constexpr std::string_view " << prefix << i << "[] = {";
        for (const auto& s : items) o << "\n    " << literal(s) << ",";
        o << "\n};\n";
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        list("kKeywords", i, all[i].palabras_clave);
        list("kPhrases", i, all[i].frases);
    }
    if (!all.empty()) {
        o << "\nconstexpr TemaAyuda kTable[] = {\n";
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Topic& t = all[i];
            o << "    {" << literal(t.lang) << ", " << literal(t.id) << ",\n"
              << "     " << literal(*t.titulo) << ", " << literal(*t.seccion) << ",\n"
              << "     " << (t.palabras_clave.empty() ? std::string("{}") : "kKeywords" + std::to_string(i)) << ", "
              << (t.frases.empty() ? std::string("{}") : "kPhrases" + std::to_string(i)) << ",\n"
              << "     " << (t.texto.empty() ? std::string("\"\"sv") : literal(t.texto)) << ",\n"
              << "     " << integer(t.orden) << "},\n";
        }
        o << "};\n";
    }
    o << "\n}  // namespace\n\n"
         "TablaAyuda tabla_ayuda() { return "
      << (all.empty() ? "{}" : "kTable") << "; }\n\n"
      << "}  // namespace vorlandmere::client\n";
    return o.str();
}

std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string out_path;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--out" && i + 1 < argc) {
            out_path = argv[++i];
        } else {
            inputs.emplace_back(a);
        }
    }
    if (out_path.empty()) {
        std::cerr << "usage: help_table_gen --out <file.cpp> <topic files...>\n";
        return 2;
    }

    std::vector<Failure> failures;
    std::vector<Topic> all;
    std::map<std::string, std::string> seen_langs;
    for (const std::string& path : inputs) {
        const std::string code = std::filesystem::path(path).stem().string();
        const auto lang = vorlandmere::i18n::parse_language_code(code);
        if (!lang || vorlandmere::i18n::lang_code(*lang) != code ||
            std::filesystem::path(path).extension() != ".txt") {
            failures.push_back({path + ": the file name must be a language code and .txt (es.txt, en.txt, ...)"});
            continue;
        }
        if (auto [it, fresh] = seen_langs.emplace(code, path); !fresh) {
            failures.push_back({path + ": language " + code + " is already given by " + it->second});
            continue;
        }
        const auto text = read_whole(path);
        if (!text) {
            failures.push_back({path + ": cannot be read"});
            continue;
        }
        std::vector<Topic> topics = parse_file(path, code, *text, failures);
        all.insert(all.end(), std::make_move_iterator(topics.begin()), std::make_move_iterator(topics.end()));
    }
    if (failures.empty()) check_structure(all, failures);
    if (!failures.empty()) {
        for (const Failure& f : failures) std::cerr << "help topics: " << f.message << "\n";
        return 1;
    }

    // Written beside the target and renamed, so a broken run leaves no
    // half-written source behind.
    const std::string tmp = out_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << render(std::move(all));
        out.close();
        if (!out) {
            std::cerr << "help topics: cannot write " << tmp << "\n";
            return 1;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, out_path, ec);
    if (ec) {
        std::cerr << "help topics: cannot write " << out_path << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
