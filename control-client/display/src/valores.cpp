/*
 * Translates stored setting values into display words and lists the values a choice key allows.
 * One table describes the choice keys, and both public functions look keys up in it, so the
 * editors' choices and the displayed texts rest on the same entries. The rules key is handled
 * apart, since its value is a list of rules and not one of a fixed set. Nothing here changes or
 * checks the stored value.
 */
#include "vorlandmere/client/valores.hpp"

#include <array>
#include <vector>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/words.hpp"
#include "vorlandmere/client/regla_texto.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::client {

namespace {

constexpr std::array<std::string_view, 3> kMailActions{"reject", "tag", "quarantine"};
constexpr std::array<std::string_view, 3> kFwPolicies{"permitir", "descartar", "rechazar"};
constexpr std::array<std::string_view, 3> kFwProfiles{"servidor", "escritorio", "estricto"};
constexpr std::array<std::string_view, 2> kAccess{"deny", "allow"};
constexpr std::array<std::string_view, 5> kLogLevels{"error", "warn", "info", "debug", "trace"};
constexpr std::array<std::string_view, 3> kFwModes{"automatico", "principal", "complementario"};
constexpr std::array<std::string_view, 3> kResponses{"block_and_quarantine", "block", "alert"};

// The stored profile ids in the order of the profiles, then the custom one.
const std::array<std::string_view, config::kPerfiles.size() + 1>& profile_choices() {
    // Built once, on the first call, and kept for the life of the program; the table below holds a
    // span over this array, so it must not become a temporary.
    static const auto ids = [] {
        std::array<std::string_view, config::kPerfiles.size() + 1> out{};
        // Takes its order from kPerfiles, so a profile added there appears here without an edit,
        // with the custom one still last.
        for (std::size_t i = 0; i < config::kPerfiles.size(); ++i) out[i] = config::perfil_id(config::kPerfiles[i]);
        out.back() = config::kPerfilPersonalizado;
        return out;
    }();
    return ids;
}

// Tells texto_valor where the words come from: a catalog key put together from the value, or the
// profile's own name, in which case prefix and suffix stay empty.
enum class Display : uint8_t { Catalog, Profile };

// Holds views only, so the values and strings an entry names must outlive the table; static arrays
// and literals do.
struct ChoiceKey {
    std::string_view key;
    std::span<const std::string_view> values;
    Display display;
    std::string_view prefix;  // catalog key = prefix + value + suffix
    std::string_view suffix;
};

const std::vector<ChoiceKey>& choice_keys() {
    // A static table lets find_choice_key return pointers into it. As an example of the key parts,
    // `firewall.perfil` with the value "servidor" is looked up as "fw.profile.servidor.name".
    static const std::vector<ChoiceKey> table{
        {"mail.action", kMailActions, Display::Catalog, "val.mail.", ""},
        {"general.profile", profile_choices(), Display::Profile, "", ""},
        {"firewall.entrada", kFwPolicies, Display::Catalog, "val.fwpolicy.", ""},
        {"firewall.salida", kFwPolicies, Display::Catalog, "val.fwpolicy.", ""},
        {"firewall.reenvio", kFwPolicies, Display::Catalog, "val.fwpolicy.", ""},
        {"firewall.perfil", kFwProfiles, Display::Catalog, "fw.profile.", ".name"},
        {"realtime.timeout_action", kAccess, Display::Catalog, "val.access.", ""},
        {"realtime.oversize_action", kAccess, Display::Catalog, "val.access.", ""},
        {"logging.level", kLogLevels, Display::Catalog, "val.log.", ""},
        {"firewall.modo", kFwModes, Display::Catalog, "val.fwmode.", ""},
        {"response.default", kResponses, Display::Catalog, "val.action.", ""},
    };
    return table;
}

// Gives a null pointer for a key that is not in the table, which both callers test before use.
const ChoiceKey* find_choice_key(std::string_view key) {
    for (const auto& c : choice_keys())
        if (c.key == key) return &c;
    return nullptr;
}

constexpr std::string_view kReglasKey = "firewall.reglas";

std::string reglas_display(std::string_view value) {
    const bool espanol = i18n::current_lang() == i18n::Lang::Es;
    std::vector<std::string> shown;
    // Every piece counts, empty ones before, between and after separators too.
    for (std::size_t start = 0;;) {
        // When the value ends in ";", start equals its length here: the search finds nothing and
        // the last piece is empty, so the loop still ends.
        const std::size_t end = value.find(';', start);
        // A length of npos takes everything to the end. Thus "a;;b" splits into "a", "" and "b"
        // and is shown as "a; ; b".
        const std::string_view piece = value.substr(start, end == std::string_view::npos ? end : end - start);
        shown.push_back(describir_regla(utf8::trim(piece), espanol));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return join_texts(shown, "; ");
}

}  // namespace

std::string texto_valor(std::string_view key, std::string_view value) {
    // Tested before the table lookup, which has no entry for this key and would return the rules
    // as stored.
    if (key == kReglasKey) return reglas_display(value);
    const ChoiceKey* c = find_choice_key(key);
    if (!c) return std::string(value);
    if (c->display == Display::Profile) return config::nombre_perfil(value);
    // The value goes into the key unchecked, so one outside the allowed set leads to a key without
    // a text and is shown as stored below.
    const std::string catalog_key = std::string(c->prefix) + std::string(value) + std::string(c->suffix);
    std::string text = i18n::t(catalog_key);
    // The catalog gives the key back when it has no text for it.
    return text == catalog_key ? std::string(value) : text;
}

std::optional<std::span<const std::string_view>> key_choices(std::string_view key) {
    // The span points into arrays that last as long as the program, so callers may keep it.
    if (const ChoiceKey* c = find_choice_key(key)) return c->values;
    return std::nullopt;
}

}  // namespace vorlandmere::client
