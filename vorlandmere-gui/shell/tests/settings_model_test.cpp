// The settings page's rows over the factory configuration and small
// variations of it, in the process language; `SettingsListLanguages` runs
// the English texts again in a child process.
#include "vorlandmere/gui/settings_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "vorlandmere/client/valores.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::gui {
namespace {

// Builds a new state on each call, so no rows or search text carry over between cases.
// `lista_ajustes` reads the search and the switch from the state, so both are set before the call;
// it then fills `settings_entries` and `settings_profile_text` in the same state.
RootState listed(const config::Config& c, std::string search = "", bool advanced = false) {
    RootState w;
    w.settings_search = std::move(search);
    w.settings_show_advanced = advanced;
    lista_ajustes(w, c);
    return w;
}

// Keeps the order of the rows, so comparing its result checks order and membership at once.
std::vector<std::string> keys(const RootState& w) {
    std::vector<std::string> out;
    for (const auto& e : w.settings_entries) out.push_back(e.key);
    return out;
}

// The pointer leads into `w.settings_entries`: it is valid only while that state lives and is not
// listed again. With a temporary state it may be used only within the same expression. Null when
// no row has the key.
const SettingEntry* row(const RootState& w, std::string_view key) {
    for (const auto& e : w.settings_entries)
        if (e.key == key) return &e;
    return nullptr;
}

// Takes the section from the key, not from the heading's text, so the result does not depend on
// the language: a headed `realtime.enabled` gives "realtime". A section headed twice would appear
// twice, which the comparisons with whole lists would catch.
std::vector<std::string> headed_sections(const RootState& w) {
    std::vector<std::string> out;
    for (const auto& e : w.settings_entries)
        if (!e.group.empty()) out.push_back(e.key.substr(0, e.key.find('.')));
    return out;
}

TEST(ListaAjustes, BasicKeysInTableOrderWithTwelveHeadings) {
    const RootState w = listed(config::config_default());
    std::vector<std::string> basic;
    // The expected keys come from the table itself, so moving a row there needs no change here.
    // The count of 37 is fixed on purpose: making a key basic or advanced means updating it.
    for (const auto& k : tabla_claves_ajustes())
        if (!k.advanced) basic.emplace_back(k.key);
    EXPECT_EQ(basic.size(), 37u);
    EXPECT_EQ(keys(w), basic);
    // `logging` is absent because none of its keys is basic; it is the thirteenth heading of the
    // advanced list.
    EXPECT_EQ(headed_sections(w),
              (std::vector<std::string>{"realtime", "response", "engine", "sensors", "quarantine", "firewall", "mail",
                                        "rootkit", "updates", "console", "telemetria", "general"}));
    EXPECT_EQ(w.settings_entries.front().group, i18n::t("optgroup.realtime"));
    // A row further down the first section: it has its own label and description, but an empty
    // group, since only the first row shown of a section holds the heading.
    const SettingEntry* open = row(w, "realtime.scan_on_open");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->label, i18n::t("opt.realtime.scan_on_open"));
    EXPECT_EQ(open->description, i18n::t("opt.realtime.scan_on_open.help"));
    EXPECT_EQ(open->group, "");
}

TEST(ListaAjustes, AdvancedListsEveryKeyOfTheWorkingCopyInTableOrder) {
    const config::Config c = config::config_default();
    const RootState w = listed(c, "", true);
    // `list_settings` gives alphabetical order, so it serves here for membership and count only;
    // the expected order is built from the table below. A key added to the configuration without a
    // table row breaks the count or the order check.
    const auto all = config::list_settings(c);
    // Every key of the table is a real key, and every real key is listed.
    for (const auto& k : tabla_claves_ajustes())
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.key == k.key; })) << k.key;
    ASSERT_EQ(w.settings_entries.size(), all.size());
    std::vector<std::string> want;
    for (const auto& k : tabla_claves_ajustes()) want.emplace_back(k.key);
    EXPECT_EQ(keys(w), want);
    EXPECT_EQ(headed_sections(w).size(), 13u);
    ASSERT_NE(row(w, "logging.level"), nullptr);
    EXPECT_EQ(row(w, "logging.level")->group, i18n::t("optgroup.logging"));
}

// Settings as `list_settings` gives them, alphabetical, with keys the table
// does not know (the update channel, which the record holds but the tree
// leaves out, and an invented one).
std::vector<config::SettingEntry> fixture_settings() {
    using K = config::SettingKind;
    // The input order differs from the table's, so the expected rows can come only from sorting:
    // `quarantine.dir` is the first of its section here and the last of it in the advanced result.
    return {
        {"general.grupos_administradores", "wheel", K::List},
        {"general.profile", "maxima", K::Text},
        {"logging.level", "info", K::Text},
        {"nuevo.clave", "x", K::Text},
        {"quarantine.dir", "/q", K::Text},
        {"quarantine.retention_days", "90", K::Integer},
        {"quarantine.users_can_restore", "false", K::Boolean},
        {"realtime.enabled", "true", K::Boolean},
        {"updates.channel", "stable", K::Text},
        {"updates.enabled", "true", K::Boolean},
    };
}

// Calls `filas_ajustes` directly with made-up settings, because a real configuration could not
// hold the invented key.
TEST(FilasAjustes, UnknownKeysOnlyWithTheSwitchLastUnderGeneralWithoutAHeading) {
    struct Case {
        const char* search;
        bool advanced;
        std::vector<std::string> keys;
        // Runs parallel to `keys`: true where that row holds a heading. In the first case
        // `quarantine.retention_days` is false because `quarantine.users_can_restore` above it
        // already heads the section.
        std::vector<bool> headed;
    };
    const Case cases[] = {
        {"", false,
         {"realtime.enabled", "quarantine.users_can_restore", "quarantine.retention_days", "updates.enabled",
          "general.profile"},
         {true, true, false, true, true}},
        {"", true,
         {"realtime.enabled", "quarantine.users_can_restore", "quarantine.retention_days", "quarantine.dir",
          "updates.enabled", "logging.level", "general.profile", "general.grupos_administradores", "nuevo.clave",
          "updates.channel"},
         {true, true, false, false, true, true, true, false, false, false}},
        // Unknown keys keep their alphabetical order among themselves, and
        // head a section of their own only when nothing else of `general`
        // is shown.
        {"channel", true, {"updates.channel"}, {true}},
        {"o.clave", true, {"nuevo.clave"}, {true}},
        {"channel", false, {}, {}},
        // The heading moves to the first row the search leaves.
        {".dir", true, {"quarantine.dir"}, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.search) + (c.advanced ? " advanced" : ""));
        const auto rows = filas_ajustes(fixture_settings(), c.search, c.advanced);
        std::vector<std::string> got;
        std::vector<bool> headed;
        for (const auto& r : rows) {
            got.push_back(r.key);
            headed.push_back(!r.group.empty());
        }
        EXPECT_EQ(got, c.keys);
        EXPECT_EQ(headed, c.headed);
        // Unknown keys have no texts of their own, so label and description stay empty. When one
        // does hold a heading it is that of `general`, whatever its prefix: `updates.channel`
        // alone is headed as `general`, not as `updates`.
        for (const auto& r : rows) {
            if (r.key == "updates.channel" || r.key == "nuevo.clave") {
                EXPECT_EQ(r.label, "");
                EXPECT_EQ(r.description, "");
                if (!r.group.empty()) {
                    EXPECT_EQ(r.group, i18n::t("optgroup.general"));
                }
            }
        }
    }
}

// The search matches any part of a key, in any case. Spaces count as typed, so "scan_on " no
// longer matches `realtime.scan_on_open`.
TEST(ListaAjustes, SearchIsLowerCasedNotTrimmed) {
    const config::Config c = config::config_default();
    const std::vector<std::string> scan_on = {"realtime.scan_on_open", "realtime.scan_on_write"};
    struct Case {
        const char* search;
        bool advanced;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"scan_on", false, scan_on},
        {"SCAN_ON", false, scan_on},
        {"Scan_On", true, scan_on},
        {"scan_on ", false, {}},  // only texts holding the space
        {" scan_on", false, {}},
        {"scan_on_write", false, {"realtime.scan_on_write"}},
        {"zz-nothing-zz", true, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.search);
        const RootState w = listed(c, k.search, k.advanced);
        EXPECT_EQ(keys(w), k.want);
        // Written even when nothing matches.
        EXPECT_FALSE(w.settings_profile_text.empty());
    }
}

TEST(ListaAjustes, SearchFindsLabelsAndDescriptions) {
    const config::Config c = config::config_default();
    for (const char* key : {"engine.heuristics", "quarantine.retention_days"}) {
        // The empty suffix picks the label's text and ".help" the description's.
        for (const std::string suffix : {"", ".help"}) {
            const std::string text = i18n::t("opt." + std::string(key) + suffix);
            // Stops if the text is merely its own identifier: the search would then run on that
            // and prove nothing about labels or descriptions.
            ASSERT_NE(text, "opt." + std::string(key) + suffix);
            // The switch is on so that the row is listed whether its key is basic or advanced.
            // Only its presence is checked, as other rows may hold the same words.
            const RootState w = listed(c, text, true);
            EXPECT_NE(row(w, key), nullptr) << key << suffix;
        }
    }
}

TEST(ListaAjustes, HeadingStandsOnTheFirstVisibleRowOfItsSection) {
    // The third key of its section and a basic key of the next one.
    const RootState w = listed(config::config_default(), "scan_on_write", false);
    ASSERT_EQ(w.settings_entries.size(), 1u);
    EXPECT_EQ(w.settings_entries[0].group, i18n::t("optgroup.realtime"));

    // "enabled" may also match rows through their other texts, so the loop checks only keys ending
    // in ".enabled". For `realtime.enabled` the expected heading is `optgroup.realtime`.
    const RootState two = listed(config::config_default(), "enabled", false);
    for (const auto& e : two.settings_entries) {
        // Each section has one `enabled` key at most among these rows.
        if (e.key.ends_with(".enabled")) {
            EXPECT_EQ(e.group, i18n::t("optgroup." + e.key.substr(0, e.key.find('.')))) << e.key;
        }
    }
}

TEST(ListaAjustes, RowKinds) {
    // The parser accepts a level outside the known ones, which the fallback to plain text below
    // depends on. Everything not written here keeps its default.
    auto parsed = config::config_from_toml_text_svc(
        "[logging]\nlevel = \"verbose\"\n[firewall]\nreglas = [\"permitir entrada tcp puerto 22\"]\n");
    ASSERT_TRUE(parsed.is_ok());
    const config::Config c = std::move(parsed).value();
    const RootState w = listed(c, "", true);

    const SettingEntry* timeout = row(w, "realtime.timeout_action");
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->kind, "Choice");
    EXPECT_EQ(timeout->value, "deny");
    // The index is the position of the current value in `choice_values`: "deny" comes first, so 0.
    // `choice_values` holds the values as stored and `choices` their display texts, in the same
    // order.
    EXPECT_EQ(timeout->choice_index, 0);
    EXPECT_EQ(timeout->choice_values, (std::vector<std::string>{"deny", "allow"}));
    EXPECT_EQ(timeout->choices, (std::vector<std::string>{client::texto_valor("realtime.timeout_action", "deny"),
                                                          client::texto_valor("realtime.timeout_action", "allow")}));

    // A value outside the allowed ones, as a hand-edited file may hold.
    const SettingEntry* level = row(w, "logging.level");
    ASSERT_NE(level, nullptr);
    // A list of choices could not show "verbose", so the row falls back to free text with the
    // value as written. Both lists are then empty and the index is -1, as for every row checked
    // here that is not a choice.
    EXPECT_EQ(level->kind, "Text");
    EXPECT_EQ(level->value, "verbose");
    EXPECT_TRUE(level->choices.empty());
    EXPECT_TRUE(level->choice_values.empty());
    EXPECT_EQ(level->choice_index, -1);

    const SettingEntry* enabled = row(w, "realtime.enabled");
    ASSERT_NE(enabled, nullptr);
    EXPECT_EQ(enabled->kind, "Bool");
    EXPECT_EQ(enabled->value, c.realtime.enabled ? "true" : "false");
    EXPECT_EQ(enabled->choice_index, -1);

    // A list setting is shown as text, with its rule in display words and not as stored in the
    // file.
    const SettingEntry* reglas = row(w, "firewall.reglas");
    ASSERT_NE(reglas, nullptr);
    EXPECT_EQ(reglas->kind, "Text");
    EXPECT_EQ(reglas->value, client::texto_valor("firewall.reglas", "permitir entrada tcp puerto 22"));

    const SettingEntry* profile = row(w, "general.profile");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->kind, "Choice");
    EXPECT_EQ(profile->choice_values.size(), 5u);
    // The index is signed because -1 marks rows without choices; as a subscript it must lead back
    // to the configured profile.
    EXPECT_EQ(profile->choice_values[static_cast<std::size_t>(profile->choice_index)], c.general.profile);
}

TEST(ListaAjustes, ProfileText) {
    for (config::Perfil p : config::kPerfiles) {
        const RootState w = listed(config::perfil_base(p));
        EXPECT_EQ(w.settings_profile_text, config::nombre_perfil(config::perfil_id(p)));
    }
    config::Config custom = config::perfil_base(config::Perfil::Maxima);
    // Adding to the value, not setting it, makes it differ from the profile's whatever that is.
    // The assertion below confirms that no profile matches any more.
    custom.realtime.scan_timeout_secs += 7;
    ASSERT_FALSE(config::perfil_actual(custom).has_value());
    // The search leaves no rows, yet the profile's name is still worked out from the whole
    // configuration.
    EXPECT_EQ(listed(custom, "zz-nothing-zz").settings_profile_text, i18n::t("profile.custom"));
}

TEST(ListaAjustes, EnrolmentTokenOnlyMasked) {
    auto parsed = config::config_from_toml_text_svc("[console]\nenroll_token = \"s3cr3t-enrol-token\"\n");
    ASSERT_TRUE(parsed.is_ok());
    // With the switch on and no search every row is listed, so the loop below looks for the token
    // in all of them.
    const RootState w = listed(parsed.value(), "", true);
    const SettingEntry* token = row(w, "console.enroll_token");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->kind, "Text");
    EXPECT_EQ(token->value, config::kMaskedSecret);
    for (const auto& e : w.settings_entries) {
        // Names each text field by hand: a new string field in `SettingEntry` must be added here,
        // or a token showing up in it would go unnoticed.
        for (const std::string* field : {&e.group, &e.description, &e.key, &e.kind, &e.label, &e.value})
            EXPECT_EQ(field->find("s3cr3t"), std::string::npos) << e.key;
        for (const auto& t : e.choices) EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << e.key;
        for (const auto& t : e.choice_values) EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << e.key;
    }
    // Searching for the token finds nothing.
    EXPECT_TRUE(listed(parsed.value(), "s3cr3t", true).settings_entries.empty());
    // No token: an empty value, not the mask.
    EXPECT_EQ(row(listed(config::config_default(), "", true), "console.enroll_token")->value, "");
}

// Ranks start at 0, so 12 puts `general` last of the thirteen sections. Names must match exactly,
// in case and spaces; any other gets the largest value and sorts after them.
TEST(OrdenSeccion, FixedRanksAndEverythingElseLast) {
    EXPECT_EQ(orden_seccion("realtime"), 0u);
    EXPECT_EQ(orden_seccion("general"), 12u);
    EXPECT_LT(orden_seccion("logging"), orden_seccion("general"));
    for (const char* other : {"", "Realtime", "realtime ", "channel"})
        EXPECT_EQ(orden_seccion(other), std::numeric_limits<uint64_t>::max()) << other;
}

// Run by `SettingsListLanguages` in an English process.
TEST(SettingsListEnglish, DISABLED_Texts) {
    // The texts below are written out in English, so in another language the test stops here
    // instead of failing on each of them.
    ASSERT_EQ(i18n::current_lang(), i18n::Lang::En);
    config::Config custom = config::config_default();
    // Moves the configuration away from its profile, so that the profile text reads "custom".
    custom.realtime.scan_timeout_secs += 7;
    const RootState w = listed(custom);
    EXPECT_EQ(w.settings_profile_text, "custom");
    EXPECT_EQ(w.settings_entries.front().group, "Real-time protection");
    EXPECT_EQ(row(w, "realtime.scan_on_open")->label, "Scan on open");
    // The label matches in any case.
    EXPECT_EQ(keys(listed(custom, "SCAN ON OPEN")), (std::vector<std::string>{"realtime.scan_on_open"}));
}

TEST(SettingsListLanguages, English) {
    // Runs this same program again, wherever it was built, with the language set in the child's
    // environment alone; the other tests keep theirs.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto r = testing::run_program({"env", "VORLANDMERE_ANV_LANG=en", self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=SettingsListEnglish.DISABLED_Texts"}, {}, 30);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // With a filter that matches no test the child can also exit with 0, so its output must show
    // that the test ran and passed. Renaming that test means changing the filter and this text
    // too.
    EXPECT_NE(r.out.find("[       OK ] SettingsListEnglish.DISABLED_Texts"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorlandmere::gui
