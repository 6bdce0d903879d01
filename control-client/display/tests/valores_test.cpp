/*
 * Checks the text `texto_valor` shows for a stored setting and the values `key_choices` offers for
 * it. Expected texts come from the message catalog or from `config::nombre_perfil` where every
 * choice is walked, and from literals where exact wording matters, with `spanish()` picking the
 * side. The last test starts this same program once per language, since one process can only show
 * one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vorlandmere/client/valores.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"

// The displays depend on the process language, fixed at its first message:
// the cases of `Valores` hold in whatever language the program runs in, and
// `ValoresLanguages` runs them again in child processes in Spanish, English
// and German.

namespace vorlandmere::client {
namespace {

using i18n::Lang;

bool spanish() { return i18n::current_lang() == Lang::Es; }

// Copies the choices into owned strings for easy comparison. A key without choices gives an empty
// vector, the same as an empty list would, so tests that care about the difference call
// `key_choices` directly.
std::vector<std::string> choices(std::string_view key) {
    std::vector<std::string> out;
    if (auto c = key_choices(key))
        for (auto v : *c) out.emplace_back(v);
    return out;
}

TEST(Valores, ChoiceValuesShowTheirCatalogText) {
    struct Row {
        const char* key;
        const char* prefix;
        const char* suffix;
    };
    // Each row says how a stored value becomes a catalog key: `mail.action` with "tag" looks up
    // "val.mail.tag". Only `firewall.perfil` needs a suffix, because its profiles keep the name
    // under a key of its own.
    const Row rows[] = {
        {"mail.action", "val.mail.", ""},
        {"firewall.entrada", "val.fwpolicy.", ""},
        {"firewall.salida", "val.fwpolicy.", ""},
        {"firewall.reenvio", "val.fwpolicy.", ""},
        {"firewall.perfil", "fw.profile.", ".name"},
        {"realtime.timeout_action", "val.access.", ""},
        {"realtime.oversize_action", "val.access.", ""},
        {"logging.level", "val.log.", ""},
        {"firewall.modo", "val.fwmode.", ""},
        {"response.default", "val.action.", ""},
    };
    for (const auto& r : rows) {
        const auto values = choices(r.key);
        // Without this, a key that lost its choices would pass with nothing compared.
        ASSERT_FALSE(values.empty()) << r.key;
        for (const auto& v : values) {
            const std::string catalog_key = r.prefix + v + r.suffix;
            const std::string text = i18n::t(catalog_key);
            // A text equal to its own key is taken as missing from the catalog. This catches a new
            // choice added without its message.
            EXPECT_NE(text, catalog_key) << "no catalog text for " << r.key << " = " << v;
            EXPECT_EQ(texto_valor(r.key, v), text) << r.key << " = " << v;
        }
    }
    // Profile names come from the configuration library rather than from a prefix rule, so they
    // are compared apart from the table.
    for (const auto& id : choices("general.profile"))
        EXPECT_EQ(texto_valor("general.profile", id), config::nombre_perfil(id)) << id;
}

TEST(Valores, ExactLookupsAndPlainKeys) {
    EXPECT_EQ(texto_valor("mail.action", "tag"), spanish() ? "Marcar el mensaje" : i18n::t("val.mail.tag"));
    if (i18n::current_lang() == Lang::En) {
        EXPECT_EQ(texto_valor("mail.action", "tag"), "Tag the message");
    }
    EXPECT_NE(texto_valor("mail.action", "tag"), "tag");

    struct Row {
        const char* key;
        const char* value;
    };
    // Shown as stored: values without a catalog text (the lookup is
    // case-sensitive), keys outside the table (matched case-sensitively),
    // and every key that is no choice key.
    const Row as_stored[] = {
        {"mail.action", "bounce"},        {"mail.action", "TAG"},          {"logging.level", "INFO"},
        {"logging.level", ""},            {"firewall.perfil", "unknown"},  {"Mail.action", "tag"},
        {"general.Profile", "maxima"},    {"general.profile", "estricto"}, {"realtime.workers", "4"},
        {"realtime.enabled", "true"},     {"general.paths", "/a;/b, /c"},  {"firewall.Reglas", "allow in"},
        {"no.such.key", "valor ñ"},
    };
    // `firewall.Reglas` differs from the real key by one capital, so its rule must stay
    // untranslated. Only the Spanish run can tell, as "allow in" reads the same in the other
    // displays.
    for (const auto& r : as_stored) EXPECT_EQ(texto_valor(r.key, r.value), r.value) << r.key << " = " << r.value;
    EXPECT_EQ(texto_valor("general.profile", "maxima"), spanish() ? "Máxima" : i18n::t("profile.maxima.name"));
    // The custom profile has its own catalog key, not the `profile.<id>.name` pattern used for
    // "maxima".
    EXPECT_EQ(texto_valor("general.profile", "personalizado"), i18n::t("profile.custom"));
}

TEST(Valores, FirewallRulesInTheDisplayLanguage) {
    struct Row {
        const char* value;
        const char* es;
        const char* other;  // every language but Spanish
    };
    // The value is cut at each ";", every piece is shown as a rule without its outer white space,
    // and the pieces are joined with "; ". Empty pieces stay: " ; LIMIT 5/Second ;" gives an empty
    // piece, the limit and another empty piece, hence "; limite 5/segundo; ". A lone ";" is two
    // empty pieces.
    const Row rows[] = {
        {"", "", ""},
        {"allow in tcp port 22; drop in from 10.0.0.0/8",
         "permitir entrada tcp puerto 22; descartar entrada desde 10.0.0.0/8",
         "allow in tcp port 22; drop in from 10.0.0.0/8"},
        {"permitir entrada tcp puerto 22;descartar entrada desde 10.0.0.0/8",
         "permitir entrada tcp puerto 22; descartar entrada desde 10.0.0.0/8",
         "allow in tcp port 22; drop in from 10.0.0.0/8"},
        {"permitir entrada tcp puerto 22;", "permitir entrada tcp puerto 22; ", "allow in tcp port 22; "},
        {";", "; ", "; "},
        {" ; LIMIT 5/Second ;", "; limite 5/segundo; ", "; limit 5/second; "},
        {"\u3000rechazar salida\u00a0", "rechazar salida", "reject out"},
    };
    for (const auto& r : rows) EXPECT_EQ(texto_valor("firewall.reglas", r.value), spanish() ? r.es : r.other) << r.value;
}

TEST(Valores, KeyChoices) {
    const auto profiles = choices("general.profile");
    ASSERT_EQ(profiles.size(), 5u);
    // The order is compared too, not just the set of values.
    EXPECT_EQ(profiles, (std::vector<std::string>{"maxima", "equilibrado", "servidor", "servidor_correo", "personalizado"}));
    EXPECT_EQ(choices("logging.level"), (std::vector<std::string>{"error", "warn", "info", "debug", "trace"}));
    EXPECT_EQ(choices("firewall.entrada"), (std::vector<std::string>{"permitir", "descartar", "rechazar"}));
    EXPECT_EQ(choices("firewall.reenvio"), choices("firewall.entrada"));
    EXPECT_EQ(choices("realtime.oversize_action"), (std::vector<std::string>{"deny", "allow"}));
    EXPECT_EQ(choices("realtime.timeout_action"), choices("realtime.oversize_action"));
    // These must give no list at all, rather than an empty one. `firewall.reglas` has a translated
    // display but is free text, and the trailing space in the last key shows that keys are not
    // trimmed.
    for (const char* none : {"general.Profile", "firewall.reglas", "realtime.workers", "", "mail.action "})
        EXPECT_FALSE(key_choices(none).has_value()) << none;
}

TEST(ValoresLanguages, SpanishEnglishGerman) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (const char* lang : {"es", "en", "de"}) {
        // `env` sets the language before the child starts, early enough for its first message. The
        // filter needs a dot right after "Valores", so it leaves out `ValoresLanguages` and the
        // child does not start children of its own.
        auto r = testing::run_program({"env", std::string("VORLANDMERE_ANV_LANG=") + lang, self, "--gtest_filter=Valores.*"},
                                      {}, 30);
        EXPECT_EQ(r.status, 0) << lang << ":\n" << r.out << r.err;
        // A filter that matches no test can still exit with 0, so the status alone proves little;
        // this line shows that the cases really ran.
        EXPECT_NE(r.out.find("[       OK ] Valores.FirewallRulesInTheDisplayLanguage"), std::string::npos) << lang << ":\n" << r.out;
    }
}

}  // namespace
}  // namespace vorlandmere::client
