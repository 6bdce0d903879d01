/*
 * Pins the exact text a Config is written as, then checks that the readers give the same record
 * back from that text and from the value tree. The writer tests use Python's tomllib as a second
 * reader and compare its values with those of toml::parse, both dumped in one JSON shape. The
 * settings tests change or read a single dotted key and look at the new record or at the error's
 * kind and reason. The last test puts hand-made values into trees to reach shape and type errors.
 * The tests share only the helpers at the top, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>

#include "vorlandmere/testing/toml_json.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::config;
using i18n::t;

namespace {

// The data directory macro has to be defined by the build as something a std::string can be made
// from.
std::string factory_text() { return vorlandmere::testing::read_file(std::string(VORLANDMERE_TEST_DATA_DIR) + "/factory.toml"); }

// Python: reads a JSON list of TOML texts, prints one JSON line per text
// with tomllib's values (or the error).
const char* kTomllibDump = R"PY(
import json, sys, tomllib
for text in json.load(sys.stdin):
    try:
        print(json.dumps(conv(tomllib.loads(text)), ensure_ascii=False, separators=(",", ":")))
    except Exception as e:
        print("ERROR " + repr(e))
)PY";

// One Python process handles the whole batch: the texts go in as one JSON array on stdin, and one
// line per text comes back in the same order, so result i belongs to texts[i]. Callers check the
// size before indexing, because a failed run can return fewer lines.
std::vector<std::string> tomllib_dumps(const std::vector<std::string>& texts) {
    std::string input = "[";
    // Only commas and brackets are added here, so the quotes around each text have to come from
    // json_escape.
    for (std::size_t i = 0; i < texts.size(); ++i) input += (i ? "," : "") + toml_json::json_escape(texts[i]);
    input += "]";
    // kPythonConv goes first because the script calls conv without defining it.
    auto res = vorlandmere::testing::run_python(std::string(toml_json::kPythonConv) + kTomllibDump, input);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed run is recorded and
    // the code goes on with whatever was printed.
    EXPECT_EQ(res.status, 0) << res.err;
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < res.out.size()) {
        std::size_t nl = res.out.find('\n', pos);
        // On a last line without a newline nl is npos; the count is then huge and substr stops at
        // the end of the output. For "a\nb" the first pass pushes "a" and moves pos to 2, the
        // second pushes "b" and sets pos to 3, the size, which ends the loop. A final newline adds
        // no empty entry.
        out.push_back(res.out.substr(pos, nl - pos));
        pos = nl == std::string::npos ? res.out.size() : nl + 1;
    }
    return out;
}

// Our own reading of a text in the same JSON shape.
std::string our_dump(const std::string& text) {
    // A rejected text gives a bare "ERROR", while the script prints "ERROR " followed by the
    // exception. The two never match, so a text that both readers refuse still fails the
    // comparison.
    auto v = toml::parse(text);
    return v.is_ok() ? toml_json::dump(v->root()) : "ERROR";
}

}  // namespace

// The pin covers the whole text, so a changed default, key order or blank line in the writer needs
// the same change in factory.toml.
TEST(ConfigWriter, FactoryTextIsPinnedAndReadsBack) {
    std::string text = config_to_toml_text(config_default());
    EXPECT_EQ(text, factory_text());
    EXPECT_EQ(config_from_toml_text_svc(text).value(), config_default());
    auto py = tomllib_dumps({text});
    ASSERT_EQ(py.size(), 1u);
    EXPECT_EQ(py[0], our_dump(text));
}

TEST(ConfigWriter, StringForms) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A backslash or double quote moves the text to single quotes, while control characters need
    // the escapes that only double quotes offer. A newline, or both kinds of quote together, leads
    // to a triple-quoted form, and a text holding both triple quotes and a backslash falls back to
    // escaping. The multi-line results open with an extra newline, which TOML drops on reading, so
    // "a\nb" comes back without a blank first line.
    const Case cases[] = {
        {"/var/lib", "\"/var/lib\""},
        {"", "\"\""},
        {"a\tb", "\"a\\tb\""},
        {"C:\\dir", "'C:\\dir'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"esc\x1b", "\"esc\\u001B\""},
        {"del\x7f", "\"del\\u007F\""},
        {"cr\r", "\"cr\\r\""},
        {"a\nb", "\"\"\"\na\nb\"\"\""},
        {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
        {"it's \"x\" \\", "'''it's \"x\" \\'''"},
        {"a\nb\\", "'''\na\nb\\'''"},
        {"''' and \"\"\" \\", "\"''' and \\\"\\\"\\\" \\\\\""},
        {"'''\n\"\"\"\\", "\"\"\"\n'''\n\"\"\\\"\\\\\"\"\""},
        {"ñandú ☃", "\"ñandú ☃\""},
        {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
    };
    for (const Case& c : cases) EXPECT_EQ(toml_string(c.in), c.out) << c.in;
    // Every form reads back to the text.
    for (const Case& c : cases) {
        // The byte 0xff is not valid UTF-8 and is written as U+FFFD, so this one input cannot come
        // back unchanged.
        if (c.in.find('\xff') != std::string::npos) continue;
        // A bare value is not a TOML document, so each form is read as the value of a key.
        auto v = toml::parse("k = " + c.out);
        ASSERT_TRUE(v.is_ok()) << c.out;
        EXPECT_EQ(v->root().get("k")->text(), c.in);
    }
}

// In TOML, a key that follows a [[response.rules]] header belongs to that rule. The plain keys of
// [response] therefore have to come before the rule tables, and the expected text fixes that
// order.
TEST(ConfigWriter, ResponseRulesLayout) {
    Config c = config_default();
    // The fields are path prefix, category and mode. An unset optional gets no key at all, so the
    // first rule has no path_prefix line and the second no category line.
    c.response.rules = {{std::nullopt, "packed", ResponseMode::Alert}, {"/tmp", std::nullopt, ResponseMode::Block}};
    std::string text = config_to_toml_text(c);
    EXPECT_NE(text.find("[response]\ndefault = \"block_and_quarantine\"\nextra_protected_paths = []\nexcepciones_sha256 = []\n\n"
                        "[[response.rules]]\ncategory = \"packed\"\nmode = \"alert\"\n\n"
                        "[[response.rules]]\npath_prefix = \"/tmp\"\nmode = \"block\"\n\n[quarantine]\n"),
              std::string::npos)
        << text;
    // An empty category and an unset one must stay apart: the first is written as category = "",
    // the second is left out. The comparison after reading back fails if the two are merged.
    c.response.rules = {{std::nullopt, "", ResponseMode::Alert}, {std::nullopt, std::nullopt, ResponseMode::Alert}};
    text = config_to_toml_text(c);
    EXPECT_NE(text.find("[[response.rules]]\ncategory = \"\"\nmode = \"alert\"\n\n[[response.rules]]\nmode = \"alert\"\n"), std::string::npos);
    EXPECT_EQ(config_from_toml_text_svc(text).value(), c);
    // With no rules there are no tables to write, so the list appears inline as rules = [] right
    // after default. The default record has rules of its own, so the empty list has to be stated.
    c.response.rules.clear();
    text = config_to_toml_text(c);
    EXPECT_NE(text.find("default = \"block_and_quarantine\"\nrules = []\nextra_protected_paths = []\n"), std::string::npos);
    EXPECT_EQ(text.find("[[response.rules]]"), std::string::npos);
    EXPECT_EQ(config_to_toml_value(c).root().get("response")->get("rules")->items().size(), 0u);
}

TEST(ConfigWriter, ChannelIsNeverWrittenAndBigValuesSurvive) {
    Config c = config_default();
    c.updates.channel = "beta";
    // This is 18446744073709551615, above the signed 64-bit maximum of 9223372036854775807, so a
    // writer or reader that goes through int64_t would spoil it.
    c.engine.max_scan_size_mb = UINT64_MAX;
    c.realtime.workers = 0;
    std::string text = config_to_toml_text(c);
    EXPECT_EQ(text.find("channel"), std::string::npos);
    EXPECT_NE(text.find("max_scan_size_mb = 18446744073709551615\n"), std::string::npos);
    EXPECT_NE(text.find("workers = 0\n"), std::string::npos);
    Config back = config_from_toml_text_svc(text).value();
    EXPECT_EQ(back.updates.channel, "stable");
    // The channel is the one field expected to be lost. Putting it back by hand lets the next
    // comparison cover the rest of the record.
    back.updates.channel = "beta";
    EXPECT_EQ(back, c);
    // The tree keeps the full unsigned range, so editing stays possible.
    toml::Document tree = config_to_toml_value(c);
    EXPECT_EQ(tree.root().get("engine")->get("max_scan_size_mb")->text(), "18446744073709551615");
    EXPECT_EQ(tree.root().get("updates")->get("channel"), nullptr);
    Config from_tree = config_from_toml_value(tree.root()).value();
    EXPECT_EQ(from_tree.engine.max_scan_size_mb, UINT64_MAX);
    EXPECT_EQ(from_tree.updates.channel, "stable");
    // Changing one key must leave the oversized value in the same section alone, although a number
    // that large is refused when typed in as a setting (see BooleanAndIntegerTexts).
    auto edited = set_setting(c, "engine.heuristics", "no");
    ASSERT_TRUE(edited.is_ok()) << setting_error_fmt(edited.error());
    EXPECT_EQ(edited->engine.max_scan_size_mb, UINT64_MAX);
    EXPECT_FALSE(edited->engine.heuristics);
    EXPECT_EQ(get_setting(c, "engine.max_scan_size_mb").value().value, "18446744073709551615");
}

// The text is the body of the section without a [firewall] header, and firewall_from_toml_text_svc
// reads it in that same form. Key order and the one-line arrays are part of the pin.
TEST(ConfigWriter, FirewallSection) {
    EXPECT_EQ(firewall_section_to_toml(firewall_default()),
              "enabled = false\n"
              "modo = \"automatico\"\n"
              "perfil = \"servidor\"\n"
              "entrada = \"descartar\"\n"
              "salida = \"permitir\"\n"
              "reenvio = \"permitir\"\n"
              "reglas = [\"permitir entrada tcp puerto 22\"]\n"
              "excepciones = []\n"
              "excepciones_temporales = []\n"
              "interfaces_confianza = []\n"
              "bloqueadas = []\n"
              "antibloqueo = true\n"
              "confirmar_segundos = 60\n"
              "fuerza_bruta = true\n"
              "fuerza_bruta_puertos = [22]\n"
              "fuerza_bruta_intentos = 20\n"
              "fuerza_bruta_ventana_segundos = 60\n"
              "fuerza_bruta_bloqueo_minutos = 10\n"
              "bloquear_c2 = true\n"
              "bloquear_c2_dias = 30\n"
              "ping = true\n"
              "registrar_descartes = false\n");
    Firewall f = firewall_default();
    f.reglas.push_back("permitir entrada tcp puerto 443");
    f.fuerza_bruta_puertos = {22, 2222};
    std::string text = firewall_section_to_toml(f);
    EXPECT_NE(text.find("reglas = [\"permitir entrada tcp puerto 22\", \"permitir entrada tcp puerto 443\"]\n"), std::string::npos);
    EXPECT_NE(text.find("fuerza_bruta_puertos = [22, 2222]\n"), std::string::npos);
    EXPECT_EQ(firewall_from_toml_text_svc(text).value(), f);
}

// Random records with awkward strings round-trip through the text and the
// tree, and tomllib reads every text to the same values as our reader.
TEST(ConfigWriter, RandomRecordsRoundTrip) {
    // The fixed seed gives the same records on every run, so a failure can be repeated. Adding or
    // moving a draw changes all the values drawn after it.
    std::mt19937_64 rng(20261217);
    // n must not be zero, as it is the divisor; the result lies in 0 to n - 1.
    auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
    // Quote runs of several lengths sit beside backslashes, line ends and control characters, and
    // joining atoms makes longer runs: two quotes followed by one give three. Each atom is valid
    // UTF-8, since an invalid byte would be replaced on writing and break the equality checks.
    const std::vector<std::string> atoms = {"\"", "\"\"", "\"\"\"", "\"\"\"\"", "'", "'''", "''''", "\\", "\t", "\r", "\n", "\r\n",
                                            "\x01", "\x1b", "\x7f", "\b", "\f", "ñ", "☃", "😀", "a", "/x", " ", "#", "=", "[", "]"};
    auto str = [&] {
        std::string s;
        // The count is drawn once, when the loop starts, and is 0 to 7, so empty strings turn up
        // too.
        for (uint64_t i = pick(8); i > 0; --i) s += atoms[pick(atoms.size())];
        return s;
    };
    auto strs = [&] {
        std::vector<std::string> v;
        for (uint64_t i = pick(4); i > 0; --i) v.push_back(str());
        return v;
    };
    // About one draw in three uses all 64 bits, and half of those lie above the signed maximum;
    // the others stay below 1000.
    auto u64 = [&]() -> uint64_t { return pick(3) == 0 ? rng() : pick(1000); };
    std::vector<Config> records;
    std::vector<std::string> texts;
    for (int n = 0; n < 60; ++n) {
        Config c = config_default();
        c.general = {str(), strs()};
        c.realtime.watched_paths = strs();
        c.realtime.skip_fs_types = strs();
        c.realtime.max_file_size_mb = u64();
        c.realtime.workers = u64();
        // For the enum fields the bound given to pick decides which values can occur, counted from
        // 0. An enumerator added at the end is not tested until its bound is raised.
        c.realtime.timeout_action = static_cast<LimitAction>(pick(2));
        c.realtime.enabled = pick(2);
        c.engine.signatures_dir = str();
        c.engine.max_archive_depth = static_cast<uint32_t>(rng());
        c.mail.listen = str();
        c.mail.action = static_cast<MailAction>(pick(3));
        c.response.default_mode = static_cast<ResponseMode>(pick(3));
        c.response.rules.clear();
        for (uint64_t i = pick(4); i > 0; --i) {
            ResponseRule r;
            // Leaving the field unset half the time, with str() able to return an empty text,
            // exercises both the missing and the empty case.
            if (pick(2)) r.path_prefix = str();
            if (pick(2)) r.category = str();
            r.mode = static_cast<ResponseMode>(pick(3));
            c.response.rules.push_back(r);
        }
        c.response.excepciones_sha256 = strs();
        c.quarantine.dir = str();
        c.logging.level = str();
        c.updates.url = str();
        c.console.enroll_token = str();
        c.telemetria.excluir_rutas = strs();
        c.firewall.reglas = strs();
        // Random text is no real mode, yet the reads below must succeed: these readers check shape
        // and type, while set_setting also refuses bad meanings with a Validation error.
        c.firewall.modo = str();
        c.firewall.fuerza_bruta_puertos.clear();
        // The cast keeps the low 16 bits, so port values cover 0 to 65535.
        for (uint64_t i = pick(4); i > 0; --i) c.firewall.fuerza_bruta_puertos.push_back(static_cast<uint16_t>(rng()));
        c.firewall.confirmar_segundos = static_cast<uint32_t>(rng());

        std::string text = config_to_toml_text(c);
        auto back = config_from_toml_text_svc(text);
        ASSERT_TRUE(back.is_ok()) << text << "\n" << read_error_text(back.error());
        EXPECT_EQ(*back, c) << text;
        // The tree is read directly here, without going through text, so a fault in only one of
        // the two paths shows up on its own.
        auto tree_back = config_from_toml_value(config_to_toml_value(c).root());
        ASSERT_TRUE(tree_back.is_ok()) << read_error_text(tree_back.error());
        EXPECT_EQ(*tree_back, c);
        std::string fw = firewall_section_to_toml(c.firewall);
        EXPECT_EQ(firewall_from_toml_text_svc(fw).value(), c.firewall) << fw;
        // Texts are collected and checked after the loop, so 60 records give 120 texts but start
        // Python only once.
        texts.push_back(text);
        texts.push_back(fw);
    }
    auto py = tomllib_dumps(texts);
    ASSERT_EQ(py.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(py[i], our_dump(texts[i])) << texts[i];
}

TEST(Settings, Listing) {
    Config c = config_default();
    auto list = list_settings(c);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().key, "console.enabled");
    EXPECT_EQ(list.back().key, "updates.url");
    // Strictly less, so the list is sorted and no key appears twice.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].key, list[i].key);
    for (const auto& e : list) EXPECT_NE(e.key, "updates.channel");
    // Rules have several fields each, so the listing shows only a bracketed count, here of the
    // four default rules. The expected text comes from the catalog, not from a fixed wording.
    std::string rules_text = "[" + i18n::t_plural("setting.entries", 4) + "]";
    EXPECT_EQ(get_setting(c, "response.rules").value(), (SettingEntry{"response.rules", rules_text, SettingKind::List}));
    EXPECT_EQ(get_setting(c, "realtime.scan_timeout_secs").value(), (SettingEntry{"realtime.scan_timeout_secs", "10", SettingKind::Integer}));
    EXPECT_EQ(get_setting(c, "realtime.enabled").value(), (SettingEntry{"realtime.enabled", "true", SettingKind::Boolean}));
    EXPECT_EQ(get_setting(c, "general.profile").value(), (SettingEntry{"general.profile", "maxima", SettingKind::Text}));
    EXPECT_EQ(get_setting(c, "general.grupos_administradores").value().value, "vorlandmere-anv, wheel, sudo, admin");
    EXPECT_EQ(get_setting(c, "general.grupos_administradores").value().kind, SettingKind::List);
    EXPECT_EQ(get_setting(c, "firewall.fuerza_bruta_puertos").value().value, "22");
    EXPECT_EQ(get_setting(c, "realtime.timeout_action").value().value, "deny");
    // An empty rule list shows as an empty text, not as a count of zero.
    c.response.rules.clear();
    EXPECT_EQ(get_setting(c, "response.rules").value().value, "");
    // The enrolment token is a secret: shown masked, never in clear.
    EXPECT_EQ(get_setting(c, "console.enroll_token").value().value, "");
    c.console.enroll_token = "s3cr3t";
    // An unset token shows as empty, as checked above, so the mask tells that a token is set
    // without showing it.
    EXPECT_EQ(get_setting(c, "console.enroll_token").value().value, std::string(kMaskedSecret));
    for (const auto& e : list_settings(c)) EXPECT_EQ(e.value.find("s3cr3t"), std::string::npos) << e.key;
}

// Keys must match exactly: other letter case, a trailing space, a section name alone or a path
// into a rule is refused, and so is updates.channel, which the writer leaves out. Reading and
// changing give the same error kind.
TEST(Settings, UnknownKeys) {
    Config c = config_default();
    for (const char* key : {"Realtime.enabled", "realtime.enabled ", "realtime", "response.rules.mode", "updates.channel", ""}) {
        auto r = set_setting(c, key, "1");
        ASSERT_TRUE(r.is_err()) << key;
        EXPECT_EQ(r.error().kind, SettingError::Kind::UnknownKey) << key;
        EXPECT_EQ(setting_error_fmt(r.error()), t("setting.unknown_key", {{"key", key}}));
        EXPECT_EQ(get_setting(c, key).error().kind, SettingError::Kind::UnknownKey);
    }
}

TEST(Settings, BooleanAndIntegerTexts) {
    Config c = config_default();
    for (const char* yes : {"1", "si", "sí", "true", "activado", " TRUE ", "Sí", "ACTIVADO\t", "sI"})
        EXPECT_TRUE(set_setting(c, "sensors.flag_temp_exec", yes).value().sensors.flag_temp_exec) << yes;
    for (const char* no : {"0", "no", "false", "desactivado", " No ", "FALSE"})
        EXPECT_FALSE(set_setting(c, "realtime.enabled", no).value().realtime.enabled) << no;
    // Letter case is folded for ASCII only. "Sí" passes because just the S changes, but the
    // capital Í in "SÍ" stays as it is and matches no accepted word.
    for (const char* bad : {"yes", "on", "2", "", "SÍ", "verdadero"}) {
        auto r = set_setting(c, "realtime.enabled", bad);
        ASSERT_TRUE(r.is_err()) << bad;
        EXPECT_EQ(r.error(), (SettingError{SettingError::Kind::BadValue, "realtime.enabled", t("setting.use_yes_no"), {}})) << bad;
    }
    struct Int {
        const char* text;
        uint64_t value;
    };
    // Outer spaces, a plus sign and leading zeros are accepted, and "-0" counts as 0.
    for (const Int& i : {Int{"+007", 7}, Int{" 30 ", 30}, Int{"-0", 0}, Int{"120", 120}})
        EXPECT_EQ(set_setting(c, "rootkit.startup_delay_secs", i.text).value().rootkit.startup_delay_secs, i.value) << i.text;
    // 9223372036854775808 is one more than the signed 64-bit maximum, so it fails as a number,
    // just like "abc". The maximum itself is accepted below.
    for (const char* bad : {"1e3", "0x10", "1 0", "+", "-", "", "9223372036854775808", "abc", "3.0"}) {
        auto r = set_setting(c, "rootkit.interval_minutes", bad);
        ASSERT_TRUE(r.is_err()) << bad;
        EXPECT_EQ(r.error().reason, t("setting.must_be_integer")) << bad;
    }
    EXPECT_EQ(set_setting(c, "rootkit.interval_minutes", "9223372036854775807").value().rootkit.interval_minutes, 9223372036854775807u);
    // "-1" is a proper integer, so it passes the number check and is refused only when it meets
    // the unsigned field. The reason is then the reader's message with the key's path, not the
    // plain integer hint.
    auto neg = set_setting(c, "rootkit.interval_minutes", "-1");
    ASSERT_TRUE(neg.is_err());
    EXPECT_EQ(neg.error().kind, SettingError::Kind::BadValue);
    EXPECT_EQ(neg.error().reason, "valor no válido: el entero `-1`; se esperaba un entero sin signo (u64)\nen `rootkit.interval_minutes`");
    // 4294967296 is 2 to the power 32, one past the largest u32.
    auto big32 = set_setting(c, "quarantine.retention_days", "4294967296");
    EXPECT_EQ(big32.error().reason, "valor no válido: el entero `4294967296`; se esperaba un entero sin signo (u32)\nen `quarantine.retention_days`");
    // Zero fits the field's type, so it gets past both earlier checks and is stopped by the rules
    // on the finished record, hence the Validation kind.
    auto zero = set_setting(c, "realtime.scan_timeout_secs", "0");
    ASSERT_TRUE(zero.is_err());
    EXPECT_EQ(zero.error().kind, SettingError::Kind::Validation);
    EXPECT_EQ(setting_error_fmt(zero.error()), t("cfgcheck.invalid", {{"error", t("cfgcheck.rt_timeout")}}));
}

TEST(Settings, TextsListsAndEnums) {
    Config c = config_default();
    c.updates.channel = "beta";
    Config out = set_setting(c, "general.profile", "  servidor \t").value();
    EXPECT_EQ(out.general.profile, "servidor");
    // The result has the stable channel although c holds "beta", as the channel is not carried
    // over by an edit. The input record itself stays unchanged, as the next line shows.
    EXPECT_EQ(out.updates.channel, "stable");
    EXPECT_EQ(c.general.profile, "maxima");
    // The text splits at commas into five parts; each is trimmed and the three blank ones are
    // dropped, which leaves "/a" and "/b".
    EXPECT_EQ(set_setting(c, "realtime.watched_paths", "/a , /b,, ,  ").value().realtime.watched_paths,
              (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(set_setting(c, "realtime.watched_paths", "").value().realtime.watched_paths.empty());
    // Firewall rules are split at semicolons, because a rule may hold commas itself, as in
    // "80,443".
    auto rules = set_setting(c, "firewall.reglas", "permitir entrada tcp puerto 22; permitir entrada tcp puerto 80,443");
    ASSERT_TRUE(rules.is_ok()) << setting_error_fmt(rules.error());
    EXPECT_EQ(rules->firewall.reglas, (std::vector<std::string>{"permitir entrada tcp puerto 22", "permitir entrada tcp puerto 80,443"}));
    // With a comma between them the two rules stay one text, which is not a valid rule, so the
    // error comes from validation and not from splitting.
    auto comma = set_setting(c, "firewall.reglas", "permitir entrada tcp puerto 22, permitir entrada tcp puerto 80");
    ASSERT_TRUE(comma.is_err());
    EXPECT_EQ(comma.error().kind, SettingError::Kind::Validation);
    // An empty text clears the rule list; a plain word such as "alert" cannot describe a rule and
    // is refused.
    EXPECT_TRUE(set_setting(c, "response.rules", "").value().response.rules.empty());
    auto bad_rules = set_setting(c, "response.rules", "alert");
    ASSERT_TRUE(bad_rules.is_err());
    EXPECT_EQ(bad_rules.error().kind, SettingError::Kind::BadValue);
    EXPECT_EQ(set_setting(c, "response.default", "alert").value().response.default_mode, ResponseMode::Alert);
    // Enum names are matched with their letter case, unlike the yes and no words.
    auto mode = set_setting(c, "response.default", "Alert");
    EXPECT_EQ(mode.error().reason,
              "valor desconocido `Alert`; se esperaba uno de `block_and_quarantine`, `block`, `alert`\nen `response.default`");
    EXPECT_EQ(set_setting(c, "mail.action", "tag").value().mail.action, MailAction::Tag);
    EXPECT_EQ(set_setting(c, "mail.action", "drop").error().reason,
              "valor desconocido `drop`; se esperaba uno de `reject`, `tag`, `quarantine`\nen `mail.action`");
    // Port lists are read as numbers.
    EXPECT_EQ(set_setting(c, "firewall.fuerza_bruta_puertos", "22, 2222").value().firewall.fuerza_bruta_puertos,
              (std::vector<uint16_t>{22, 2222}));
    // 70000 is a valid integer but above the u16 limit of 65535. The path names the list, not the
    // position of the bad element.
    EXPECT_EQ(set_setting(c, "firewall.fuerza_bruta_puertos", "70000").error().reason,
              "valor no válido: el entero `70000`; se esperaba un entero sin signo (u16)\nen `firewall.fuerza_bruta_puertos`");
    EXPECT_EQ(set_setting(c, "firewall.fuerza_bruta_puertos", "ssh").error().reason, t("setting.must_be_integer"));
    EXPECT_EQ(setting_error_fmt(set_setting(c, "mail.action", "drop").error()),
              t("setting.bad_value", {{"key", "mail.action"}, {"reason", "valor desconocido `drop`; se esperaba uno de `reject`, `tag`, "
                                                                        "`quarantine`\nen `mail.action`"}}));
}

TEST(ValueTreeReader, Differences) {
    using toml::Document;
    using toml::Value;
    // The default record's tree with one key of one section replaced by
    // what `make` builds in that tree.
    auto with = [](const char* section, const char* key, auto make) {
        Document tree = config_to_toml_value(config_default());
        Value v = make(tree);
        tree.set(*tree.root().get(section), key, v);
        return config_from_toml_value(tree.root());
    };
    // This is the fault that set_setting reports in Spanish with the path added; here the kind and
    // path are checked directly. A tree built in memory has no source text, so the error carries
    // no span.
    auto r = with("rootkit", "interval_minutes", [](Document& d) { return d.integer(-1); });
    EXPECT_EQ(r.error().kind, ReadErrorKind::InvalidValue);
    EXPECT_EQ(read_error_path(r.error()), "rootkit.interval_minutes");
    EXPECT_FALSE(r.error().has_span);
    EXPECT_EQ(with("realtime", "workers", [](Document& d) { return d.integer(INT64_MAX); }).value().realtime.workers,
              uint64_t{INT64_MAX});
    r = with("realtime", "timeout_action", [](Document& d) { return d.integer(1); });
    EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected string only");
    r = with("sensors", "enforce", [](Document& d) { return d.string("true"); });
    EXPECT_EQ(r.error().message, "invalid type: string \"true\", expected a boolean");
    // A rule may also be given by position as path prefix, category and mode. A fourth element is
    // refused, and the path stops at the list without an index.
    r = with("response", "rules", [](Document& d) {
        Value rule = d.array({d.string("/a"), d.string("b"), d.string("alert"), d.string("x")});
        return d.array({rule});
    });
    EXPECT_EQ(r.error().message, "invalid length 4, expected 3 elements in sequence");
    EXPECT_EQ(read_error_path(r.error()), "response.rules");

    Document tree = config_to_toml_value(config_default());
    auto S = [&](const char* x) { return tree.string(x); };
    auto I = [&](int64_t n) { return tree.integer(n); };
    auto B = [](bool b) { return Document::boolean(b); };
    auto E = [&] { return tree.array(); };
    // A whole section can be an array too, with values in the order of the keys in
    // FirewallSection: enabled, five texts, five empty lists, then the remaining eleven. That
    // makes 22, and one more must fail.
    std::vector<Value> fw{B(true), S("a"), S("b"), S("c"), S("d"), S("e"), E(), E(), E(), E(), E(), B(true),
                          I(60), B(true), E(), I(20), I(60), I(10), B(true), I(30), B(true), B(false)};
    tree.set(tree.root(), "firewall", tree.array(fw));
    EXPECT_TRUE(config_from_toml_value(tree.root()).value().firewall.enabled);
    fw.push_back(S("surplus"));
    tree.set(tree.root(), "firewall", tree.array(fw));
    EXPECT_EQ(config_from_toml_value(tree.root()).error().message, "invalid length 23, expected 22 elements in sequence");

    // Section names are case-sensitive, so "Logging" is an unknown field. The fault lies at the
    // root, which leaves the path empty.
    Document odd;
    odd.set(odd.root(), "Logging", odd.table());
    r = config_from_toml_value(odd.root());
    EXPECT_EQ(r.error().kind, ReadErrorKind::UnknownField);
    EXPECT_TRUE(r.error().path.empty());
    // An empty document is valid and reads as the default record.
    EXPECT_EQ(config_from_toml_value(Document().root()).value(), config_default());
    // Surplus positional elements are an error in the tree only.
    Document surplus;
    surplus.set(surplus.root(), "logging", surplus.array({surplus.string("debug"), surplus.string("/e"), surplus.string("x")}));
    EXPECT_EQ(config_from_toml_value(surplus.root()).error().message, "invalid length 3, expected 2 elements in sequence");
    // Faults in engine and updates: engine first.
    Document faults = config_to_toml_value(config_default());
    // The updates fault is put in first on purpose: the one reported must not depend on the order
    // in which the values were set.
    faults.set(*faults.root().get("updates"), "enabled", faults.integer(1));
    faults.set(*faults.root().get("engine"), "heuristics", faults.integer(1));
    EXPECT_EQ(read_error_path(config_from_toml_value(faults.root()).error()), "engine.heuristics");
}
