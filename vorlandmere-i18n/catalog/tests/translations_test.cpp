// The translated catalogs: each holds every Spanish key, and a process whose
// environment names the language shows that language's own texts, not the
// Spanish or English ones, in every family of keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorlandmere/i18n/catalog_check.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::i18n {
namespace {

// The languages whose catalogs are complete translations. A language joins
// this list when its catalog lands; the tests below then hold it to that.
const std::vector<Lang> kTranslatedLangs = {Lang::De, Lang::Ja, Lang::Fr, Lang::Zh, Lang::It, Lang::Ru, Lang::Pt, Lang::Ko, Lang::Ar, Lang::Nl, Lang::He, Lang::Eo, Lang::Tr, Lang::Hi};

// Keys whose text is rightly the Spanish or the English one in every
// language: the product name, units that read the same everywhere, and the
// decimal separator (a comma or a point). They are never counted as
// untranslated.
const std::set<std::string, std::less<>> kSameEverywhere = {"app.name", "dur.seconds", "dur.minutes", "dur.hours",
                                                            "num.decimal_point"};

// Per family, keys whose texts are whole phrases that no translation can share
// with Spanish or English. A plural base is looked up with n = 2.
const std::map<std::string, std::vector<std::string>> kSample = {
    {"threats", {"threats.count"}},
    {"profile", {"profile.maxima.desc", "profile.servidor.desc"}},
    {"warn", {"warn.realtime_off", "warn.rootkit_off"}},
    {"action", {"action.result.none", "action.result.protected"}},
    {"count", {"count.files", "count.detections"}},
    {"dur", {"dur.days"}},
    {"cli", {"cli.reloaded", "cli.cmd.analizar", "cli.quarantine.total"}},
    {"client", {"client.no_daemon", "client.write_error"}},
    {"tui", {"tui.keys", "tui.quit_prompt"}},
    {"gui", {"gui.no_backend", "gui.fw.admin_only", "gui.scan.failed"}},
    {"updates", {"updates.up_to_date", "updates.disabled"}},
    {"fw", {"fw.confirmed", "fw.first_run.explain"}},
    {"bandeja", {"bandeja.estado.sin_servicio", "bandeja.aviso.proteccion_ok"}},
    {"optgroup", {"optgroup.response", "optgroup.sensors"}},
    {"opt", {"opt.realtime.enabled.help", "opt.engine.heuristics.help"}},
    {"helpsec", {"helpsec.inicio", "helpsec.problemas"}},
    {"ipc", {"ipc.recarga_en_curso", "ipc.respuesta_grande"}},
    {"val", {"val.access.deny", "val.mail.quarantine"}},
    {"rk", {"rk.hidden_processes.detail", "rk.check.procesos_ocultos", "rk.orphan_sockets.title"}},
    {"ebpf", {"ebpf.thread_failed", "ebpf.no_sensor_enabled"}},
    {"nft", {"nft.not_installed", "nft.missing_kernel_module"}},
    {"svc", {"svc.main.started", "svc.rt.disabled", "svc.reg.dropped"}},
    {"fwrule", {"fwrule.mixed_families", "fwrule.port_needs_proto"}},
    {"cfgcheck", {"cfgcheck.path_absolute", "cfgcheck.telemetry_url_needed"}},
    {"setting", {"setting.must_be_integer", "setting.mode.block_and_quarantine"}},
    {"migr", {"migr.same", "migr.kept_newer_dest"}},
    {"conn", {"conn.daemon_closed", "conn.unknown_error"}},
    {"trayerr", {"trayerr.icon_failed"}},
    {"engine", {"engine.file_changed", "engine.bundle.bad_signature", "engine.container.zip_encrypted"}},
    {"quar", {"quar.log.moved", "quar.unavailable"}},
    {"milter", {"milter.log.too_large", "milter.disabled"}},
    {"os", {"os.errno.2", "os.errno.13"}},
    {"man", {"man.anv.about", "man.bandeja.about"}},
    {"toml", {"toml.error_at", "toml.unterminated_string"}},
    {"cfg", {"cfg.read.invalid_type", "cfg.read.unknown_field"}},
    {"json", {"json.read.missing_key", "json.read.expected", "json.read.values_exactly_more"}},
    {"date", {"date.read.offset", "date.read.leap_second"}},
};

// Families and keys of tests/data/catalog_keys.txt; plural bases carry a
// " (plural)" mark there.
struct Families {
    std::map<std::string, std::vector<std::string>> keys;
    std::set<std::string, std::less<>> plural;
};

Families read_families() {
    Families out;
    std::string family;
    std::string text = vorlandmere::testing::read_file(std::string(VORLANDMERE_TEST_DATA_DIR) + "/catalog_keys.txt");
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = utf8::trim(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            family = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        constexpr std::string_view mark = " (plural)";
        std::string key(line.ends_with(mark) ? line.substr(0, line.size() - mark.size()) : line);
        if (line.ends_with(mark)) out.plural.insert(key);
        out.keys[family].push_back(std::move(key));
    }
    return out;
}

// Chooses the language the way every program does, from the environment
// alone, then restores the environment.
std::optional<Lang> language_of_env(std::string_view code) {
    static constexpr const char* kNames[] = {"VORLANDMERE_ANV_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved;
    for (const char* n : kNames) {
        const char* v = std::getenv(n);
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        unsetenv(n);
    }
    setenv("VORLANDMERE_ANV_LANG", std::string(code).c_str(), 1);
    setenv("LANG", "es_ES.UTF-8", 1);  // must lose to the product's own variable
    Lang got = detect_language();
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            setenv(kNames[i], saved[i]->c_str(), 1);
        else
            unsetenv(kNames[i]);
    }
    return got;
}

TEST(Translations, EveryCatalogIsComplete) {
    for (Lang lang : kTranslatedLangs)
        for (const auto& p : missing_keys(builtin_catalog_text(Lang::Es), lang, builtin_catalog_text(lang)))
            ADD_FAILURE() << to_string(p);
}

TEST(Translations, EveryFamilyHasASample) {
    const Families f = read_families();
    ASSERT_FALSE(f.keys.empty());
    for (const auto& [family, keys] : f.keys) {
        bool all_same = true;
        for (const auto& k : keys) all_same &= kSameEverywhere.contains(k);
        if (all_same) continue;
        auto it = kSample.find(family);
        ASSERT_NE(it, kSample.end()) << "no sample keys for family " << family;
        for (const auto& k : it->second)
            EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k << " is not a key of " << family;
    }
}

TEST(Translations, EnvironmentLanguageShowsItsOwnTexts) {
    const Families f = read_families();
    for (Lang lang : kTranslatedLangs) {
        const std::string code(lang_code(lang));
        ASSERT_EQ(language_of_env(code), lang) << code;
        const CatalogMap& own = builtin_catalogs().map(lang);
        for (const auto& [family, keys] : kSample) {
            for (const auto& key : keys) {
                SCOPED_TRACE(code + " " + key);
                ASSERT_FALSE(kSameEverywhere.contains(key));
                std::string text, es, en;
                if (f.plural.contains(key)) {
                    text = tr_plural(lang, key, 2);
                    es = tr_plural(Lang::Es, key, 2);
                    en = tr_plural(Lang::En, key, 2);
                    EXPECT_TRUE(own.contains(key + ".other") || own.contains(key + ".few"));
                } else {
                    text = tr(lang, key);
                    es = tr(Lang::Es, key);
                    en = tr(Lang::En, key);
                    EXPECT_TRUE(own.contains(key));
                }
                EXPECT_NE(text, es);
                EXPECT_NE(text, en);
            }
        }
        // The rightly identical keys are still present in the language's own catalog.
        for (const auto& key : kSameEverywhere) EXPECT_TRUE(own.contains(key)) << code << " " << key;
    }
}

}  // namespace
}  // namespace vorlandmere::i18n
