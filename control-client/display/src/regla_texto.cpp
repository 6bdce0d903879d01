/*
 * Renders a stored rule word by word for display. Each word is looked up as a rule keyword and
 * shown in Spanish or English, and one flag passed from word to word marks the one after the limit
 * keyword, whose unit is translated too. Words that are not recognised come out as written.
 */
#include "vorlandmere/client/regla_texto.hpp"

#include <vector>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/words.hpp"
#include "vorlandmere/config/fwrule.hpp"

namespace vorlandmere::client {

namespace {

struct Words {
    std::string_view es;
    std::string_view en;
};

// English display of each canonical keyword; the protocols have one form.
constexpr Words kKeywords[] = {
    {"permitir", "allow"}, {"rechazar", "reject"},   {"descartar", "drop"}, {"entrada", "in"},
    {"salida", "out"},     {"reenvio", "forward"},   {"desde", "from"},     {"hacia", "to"},
    {"puerto", "port"},    {"interfaz", "iface"},    {"limite", "limit"},   {"cualquiera", "any"},
    {"tcp", "tcp"},        {"udp", "udp"},           {"icmp", "icmp"},      {"icmpv6", "icmpv6"},
};

// Rate units: the written forms (compared in ASCII lower case) and the display.
struct Unit {
    std::string_view es;
    std::string_view en;
};
constexpr Unit kUnits[] = {{"hora", "hour"}, {"minuto", "minute"}, {"segundo", "second"}};

std::string_view keyword_display(std::string_view canonical, bool espanol) {
    if (espanol) return canonical;
    for (const auto& k : kKeywords)
        if (k.es == canonical) return k.en;
    return canonical;  // a keyword this table does not know yet keeps its canonical form
}

// Either language's form is accepted whatever the display language, so "Minuto" and "minute" both
// show as "minute" in English. An unknown unit keeps its original case, as the lowered copy serves
// only for comparing.
std::string unit_display(std::string_view unit, bool espanol) {
    const std::string lower = utf8::ascii_lower(unit);
    for (const auto& u : kUnits)
        if (lower == u.es || lower == u.en) return std::string(espanol ? u.es : u.en);
    return std::string(unit);
}

}  // namespace

std::string regla_a_texto(std::string_view word, bool& tras_limite, bool espanol) {
    const bool rate = tras_limite;
    // Cleared before any return, so the mark cannot reach past this one word.
    tras_limite = false;
    if (rate) {
        // With "10/minuto" in English, the text up to and including the slash is kept and the rest
        // becomes "minute", giving "10/minute". A word without a slash falls through and is read
        // like any other.
        if (const auto slash = word.find('/'); slash != std::string_view::npos)
            return std::string(word.substr(0, slash + 1)) + unit_display(word.substr(slash + 1), espanol);
    }
    const auto canonical = config::fw_rule_keyword(word);
    if (!canonical) return std::string(word);
    if (*canonical == "limite") tras_limite = true;
    return std::string(keyword_display(*canonical, espanol));
}

std::string describir_regla(std::string_view rule, bool espanol) {
    std::vector<std::string> shown;
    bool tras_limite = false;
    // Words must go through in rule order, because the flag set by one is used by the next.
    for (std::string_view w : split_words(rule)) shown.push_back(regla_a_texto(w, tras_limite, espanol));
    return join_texts(shown, " ");
}

}  // namespace vorlandmere::client
