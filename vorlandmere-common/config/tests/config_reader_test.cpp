/*
 * Fixes what the TOML reader accepts and how it words a refusal. Text goes through
 * config_from_toml_text_svc, or firewall_from_toml_text_svc for the firewall section on its own,
 * and the result is compared with records built from the default functions or with an expected
 * ReadError. Such an error carries two wordings: an English message that stays the same whatever
 * the language, and a localized one that read_error_text prints with line, column and a quoted
 * line. The reader checks types and integer widths, not whether a value makes sense, so several
 * texts read well here although validation would refuse them. The last tests tie the parser's
 * messages to the catalog in every language.
 */
#include <gtest/gtest.h>

#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::config;

namespace {

// Reads text that is expected to be good. On failure it records the reader's explanation and hands
// back an empty record, so the caller's comparisons still run and fail visibly instead of touching
// a missing value.
Config read_ok(const std::string& text) {
    auto r = config_from_toml_text_svc(text);
    EXPECT_TRUE(r.is_ok()) << text << "\n" << (r.is_err() ? read_error_text(r.error()) : "");
    return r.is_ok() ? std::move(r).value() : Config{};
}

std::string span_text(const std::string& text, const ReadError& e) {
    if (!e.has_span) return "<none>";
    return text.substr(e.span.start, e.span.end - e.span.start);
}

// The pointers are borrowed. Rows whose message is put together at run time point into strings of
// the calling test, which must outlive the table.
struct Bad {
    const char* text;
    ReadErrorKind kind;
    const char* message;
    const char* path;  // dotted
    const char* at;    // text of the error's range
};

// Checks one refusal in full: kind, English message, key path and the exact characters blamed.
// Being a void function it may use ASSERT, but that leaves just this helper, and the caller's loop
// goes on with the next row.
void expect_bad(const Bad& c) {
    std::string text = c.text;
    auto r = config_from_toml_text_svc(text);
    ASSERT_TRUE(r.is_err()) << text;
    const ReadError& e = r.error();
    EXPECT_EQ(e.kind, c.kind) << text;
    EXPECT_EQ(e.message, c.message) << text;
    EXPECT_EQ(read_error_path(e), c.path) << text;
    EXPECT_EQ(span_text(text, e), c.at) << text;
    // The printed form words it in the process language (Spanish here).
    EXPECT_FALSE(e.localized.empty()) << text;
    // The two wordings must differ: a localized text equal to the English message would mean that
    // the translation was not applied.
    EXPECT_NE(e.localized, e.message) << text;
}

}  // namespace

TEST(ConfigRecord, Defaults) {
    Config c = config_default();
    // The whole record must be put together from the same per-section functions that other tests
    // use as their reference, otherwise comparing one section with its default would prove nothing
    // about the full record.
    EXPECT_EQ(c.general, general_default());
    EXPECT_EQ(c.realtime, realtime_default());
    EXPECT_EQ(c.response, response_default());
    EXPECT_EQ(c.sensors, sensors_default());
    EXPECT_EQ(c.firewall, firewall_default());
    EXPECT_EQ(c.updates, updates_default());
    EXPECT_EQ(c.general.grupos_administradores, (std::vector<std::string>{"vorlandmere-anv", "wheel", "sudo", "admin"}));
    EXPECT_EQ(c.mail.listen, "unix:/run/vorlandmere-anv/milter.sock");
    // The count is asserted before the loop, and the loop dereferences the category, so a factory
    // rule without one would break this test.
    ASSERT_EQ(c.response.rules.size(), 4u);
    std::vector<std::string> cats;
    for (auto& r : c.response.rules) {
        EXPECT_FALSE(r.path_prefix);
        EXPECT_EQ(r.mode, ResponseMode::Alert);
        cats.push_back(*r.category);
    }
    EXPECT_EQ(cats, (std::vector<std::string>{"packed", "suspicious", "hacktool", "pua"}));
    EXPECT_EQ(c.response.default_mode, ResponseMode::BlockAndQuarantine);
    EXPECT_EQ(c.realtime.timeout_action, LimitAction::Deny);
    EXPECT_EQ(c.realtime.oversize_action, LimitAction::Allow);
    // Joined with "or", so a single one of these switches being on is enough to fail: the console,
    // telemetry, sample sending, mail and the firewall have to be turned on by the user.
    EXPECT_FALSE(c.console.enabled || c.telemetria.enabled || c.telemetria.enviar_muestras || c.mail.enabled || c.firewall.enabled);
    // The firewall's inner switches are on although the firewall itself is off, so turning on the
    // one main switch brings these protections with it.
    EXPECT_TRUE(c.updates.enabled && c.firewall.fuerza_bruta && c.firewall.bloquear_c2 && c.firewall.antibloqueo && c.firewall.ping);
    Sensors s = c.sensors;
    EXPECT_FALSE(s.flag_temp_exec);
    EXPECT_TRUE(s.enabled && s.monitor_exec && s.monitor_modules && s.monitor_ptrace && s.enforce && s.monitor_inline &&
                s.monitor_pipes && s.agentes_estrictos);
    EXPECT_TRUE(c.updates.url.starts_with("https://") && c.updates.url.ends_with("/firmas/stable/"));
}

// The text forms are matched exactly, without case folding or trimming, so "Deny" and " deny" are
// both unknown. The list of choices is worded by its length: two are joined with "or", three
// follow "one of".
TEST(ConfigRecord, EnumTextForms) {
    EXPECT_EQ(limit_action_from_str("deny").value(), LimitAction::Deny);
    for (const char* bad : {"Deny", "DENY", " deny"})
        EXPECT_EQ(limit_action_from_str(bad).error(), "unknown variant `" + std::string(bad) + "`, expected `allow` or `deny`");
    EXPECT_EQ(mail_action_from_str("Tag").error(), "unknown variant `Tag`, expected one of `reject`, `tag`, `quarantine`");
    EXPECT_EQ(response_mode_from_str("alert").value(), ResponseMode::Alert);
    EXPECT_EQ(to_string(ResponseMode::BlockAndQuarantine), "block_and_quarantine");
}

// A megabyte is 2^20 bytes, so 2^44 of them come to 2^64, one more than 64 bits can hold. One
// megabyte less still fits and is exact. From there on the result sticks at the maximum; wrapping
// would turn 2^44 into 0 and a huge limit into none at all.
TEST(ConfigRecord, MegabytesSaturate) {
    EXPECT_EQ(mb_to_bytes(64), 64ull << 20);
    EXPECT_EQ(mb_to_bytes((1ull << 44) - 1), ((1ull << 44) - 1) << 20);
    EXPECT_EQ(mb_to_bytes(1ull << 44), UINT64_MAX);
    EXPECT_EQ(mb_to_bytes(UINT64_MAX), UINT64_MAX);
}

TEST(ConfigReader, AbsentEmptyAndHandWrittenFactoryFileGiveTheDefaults) {
    // Nothing given, empty sections and empty positional arrays must come to the same record,
    // since each missing value is filled in by itself. An empty array therefore means "no values
    // given" for a section, whereas for a list field it means an empty list.
    for (const char* text : {"", "# only a comment\n\n", "[rootkit]\n", "[general]\n[realtime]\n[engine]\n[rootkit]\n[mail]\n"
                             "[response]\n[quarantine]\n[logging]\n[updates]\n[sensors]\n[console]\n[telemetria]\n[firewall]\n",
                             "rootkit = []\nresponse = []\n"})
        EXPECT_EQ(read_ok(text), config_default()) << text;
    std::string factory = vorlandmere::testing::read_file(std::string(VORLANDMERE_TEST_DATA_DIR) + "/factory.toml");
    EXPECT_EQ(read_ok(factory), config_default());
}

TEST(ConfigReader, ReadsValuesAndKeepsGivenListsWhole) {
    // The values sit at the edges of their types: 4294967295 is the largest for 32 bits, and
    // 18446744073709551615, also written in hexadecimal with underscores, the largest for 64. The
    // actions use the table form of a choice, where the single key names the variant and its value
    // must be an empty table or array.
    Config c = read_ok(
        "[realtime]\nskip_fs_types = []\nworkers = 4\ntimeout_action = { allow = {} }\noversize_action = { deny = [] }\n"
        "[quarantine]\nretention_days = 4294967295\n[rootkit]\ninterval_minutes = 18446744073709551615\n"
        "[engine]\nmax_scan_size_mb = 0xFFFF_FFFF_FFFF_FFFF\nheuristics = false\n"
        "[firewall]\nfuerza_bruta_puertos = [22, 22, 65535, 0]\nconfirmar_segundos = 4294967295\nenabled = true\n"
        "[general]\nprofile = \"servidor\"\n[updates]\nchannel = \"beta\"\nurl = \"\"\n"
        "[mail]\naction = { tag = {} }\nlisten = \"anything\"\n");
    // A given list replaces the default one instead of adding to it, so an empty list really
    // clears it, while watched_paths, which the text does not mention, keeps its defaults.
    EXPECT_TRUE(c.realtime.skip_fs_types.empty());
    EXPECT_EQ(c.realtime.workers, 4u);
    EXPECT_EQ(c.realtime.timeout_action, LimitAction::Allow);
    EXPECT_EQ(c.realtime.oversize_action, LimitAction::Deny);
    EXPECT_EQ(c.realtime.watched_paths, realtime_default().watched_paths);
    EXPECT_EQ(c.quarantine.retention_days, 4294967295u);
    EXPECT_EQ(c.quarantine.dir, "/var/lib/vorlandmere/vorlandmere-anv/quarantine");
    EXPECT_EQ(c.rootkit.interval_minutes, UINT64_MAX);
    EXPECT_EQ(c.engine.max_scan_size_mb, UINT64_MAX);
    EXPECT_FALSE(c.engine.heuristics);
    EXPECT_TRUE(c.engine.detect_pua);
    // Order and duplicates survive, and port 0 gets through: the reader asks whether a number fits
    // 16 bits, and turning down port 0 is left to validate_config.
    EXPECT_EQ(c.firewall.fuerza_bruta_puertos, (std::vector<uint16_t>{22, 22, 65535, 0}));
    EXPECT_EQ(c.firewall.confirmar_segundos, 4294967295u);
    // Comparing the full section, and not just the three keys given, would also reveal a value
    // stored in a wrong field.
    Firewall fw = firewall_default();
    fw.enabled = true;
    fw.fuerza_bruta_puertos = {22, 22, 65535, 0};
    fw.confirmar_segundos = 4294967295u;
    EXPECT_EQ(c.firewall, fw);
    EXPECT_EQ(c.general.grupos_administradores, general_default().grupos_administradores);
    EXPECT_EQ(c.updates.channel, "beta");
    // An empty string counts as given, so it does not fall back to the default address.
    EXPECT_EQ(c.updates.url, "");
    EXPECT_EQ(c.mail.action, MailAction::Tag);
    EXPECT_EQ(c.mail.listen, "anything");
}

TEST(ConfigReader, PositionalForm) {
    // A section may be written as an array whose elements fill the fields in their order. Fields
    // past the end keep their defaults, so here the interval stays at 60.
    Config c = read_ok("rootkit = [false]\n");
    EXPECT_FALSE(c.rootkit.enabled);
    EXPECT_EQ(c.rootkit.interval_minutes, 60u);
    // Four elements match the four fields of Rootkit; the fifth is ignored, whatever its type, and
    // does not cause an error.
    c = read_ok("rootkit = [false, 5, [\"a\"], 7, \"surplus\"]\n");
    EXPECT_EQ(c.rootkit, (Rootkit{false, 5, {"a"}, 7}));
    c = read_ok("general = [\"equilibrado\", [\"wheel\"], 7]\n");
    EXPECT_EQ(c.general, (General{"equilibrado", {"wheel"}}));
    c = read_ok("general = [\"equilibrado\"]\n");
    EXPECT_EQ(c.general.grupos_administradores, general_default().grupos_administradores);
    // The array form of response starts with the default mode, so one element changes that mode
    // and leaves the factory rules in place.
    c = read_ok("response = [\"alert\"]\n");
    EXPECT_EQ(c.response.default_mode, ResponseMode::Alert);
    EXPECT_EQ(c.response.rules, response_default().rules);
    c = read_ok("quarantine = [\"/srv/q\", 30]\ntelemetria = [true]\n");
    EXPECT_EQ(c.quarantine.dir, "/srv/q");
    EXPECT_EQ(c.quarantine.retention_days, 30u);
    EXPECT_EQ(c.quarantine.max_size_mb, 4096u);
    EXPECT_TRUE(c.telemetria.enabled);
    // There are 22 fields and a 23rd, surplus element. Different letters and numbers in
    // neighbouring places make a swapped pair visible, as with 5, 6 and 7 for the attempts, the
    // window and the block time.
    c = read_ok(
        "firewall = [true, \"x\", \"p\", \"e\", \"s\", \"r\", [], [], [], [], [], false, 30, false, [], 5, 6, 7, false, 9, "
        "false, true, \"surplus\"]\n");
    // The braces follow the member order of Firewall, which must agree with the order the array
    // form uses; moving a member changes what a positional file means.
    Firewall fw{true, "x", "p", "e", "s", "r", {}, {}, {}, {}, {}, false, 30, false, {}, 5, 6, 7, false, 9, false, true};
    EXPECT_EQ(c.firewall, fw);
}

TEST(ConfigReader, ResponseRules) {
    // An explicit empty list removes the factory rules, whereas leaving the key out, as in the
    // next case, keeps them.
    Config c = read_ok("[response]\nrules = []\n");
    EXPECT_TRUE(c.response.rules.empty());
    c = read_ok("[response]\ndefault = \"block\"\n");
    EXPECT_EQ(c.response.rules, response_default().rules);
    // A single given rule replaces the four factory ones. The parts it leaves out stay unset,
    // which is not the same as being empty.
    c = read_ok("[[response.rules]]\nmode = \"block\"\n");
    ASSERT_EQ(c.response.rules.size(), 1u);
    EXPECT_EQ(c.response.rules[0], (ResponseRule{std::nullopt, std::nullopt, ResponseMode::Block}));
    // Rules may be mixed within one list: two arrays and one inline table. An empty category is
    // kept as an empty string, apart from an absent one, and the fourth element of the second rule
    // is ignored just like a surplus one in a section.
    c = read_ok("[response]\nrules = [[\"/srv\", \"pua\", \"alert\"], [\"/a\", \"\", \"block\", 4], {category = \"\", mode = {alert = []}}]\n");
    ASSERT_EQ(c.response.rules.size(), 3u);
    EXPECT_EQ(c.response.rules[0], (ResponseRule{"/srv", "pua", ResponseMode::Alert}));
    EXPECT_EQ(c.response.rules[1], (ResponseRule{"/a", "", ResponseMode::Block}));
    EXPECT_EQ(c.response.rules[2], (ResponseRule{std::nullopt, "", ResponseMode::Alert}));
    c = read_ok("[response]\ndefault = { alert = {} }\n");
    EXPECT_EQ(c.response.default_mode, ResponseMode::Alert);
}

// Each row fixes which part of the text gets the blame. For a fault inside a list the path stops
// at the list and carries no index, but the range marks the element itself: in [22, 65536] it
// covers 65536 alone. Where a rule lacks its mode there is no value to mark, so the range falls on
// the [[response.rules]] header.
TEST(ConfigReader, FaultsWithKindMessagePathAndRange) {
    using K = ReadErrorKind;
    // The message lists the accepted names in a fixed order, so adding or moving a section means
    // changing this text too.
    const char* sections =
        "one of `general`, `realtime`, `engine`, `rootkit`, `mail`, `response`, `quarantine`, `logging`, `updates`, "
        "`sensors`, `console`, `telemetria`, `firewall`";
    const char* fw_keys =
        "one of `enabled`, `modo`, `perfil`, `entrada`, `salida`, `reenvio`, `reglas`, `excepciones`, "
        "`excepciones_temporales`, `interfaces_confianza`, `bloqueadas`, `antibloqueo`, `confirmar_segundos`, "
        "`fuerza_bruta`, `fuerza_bruta_puertos`, `fuerza_bruta_intentos`, `fuerza_bruta_ventana_segundos`, "
        "`fuerza_bruta_bloqueo_minutos`, `bloquear_c2`, `bloquear_c2_dias`, `ping`, `registrar_descartes`";
    std::string rk_keys = "one of `enabled`, `interval_minutes`, `checks`, `startup_delay_secs`";
    // Names are case-sensitive, so "Rootkit" is an unknown section. The path names the table that
    // holds the unknown key and not the key itself, which is why it is empty here and "rootkit"
    // for the key "Enabled" below.
    std::string unknown_rootkit = "unknown field `Rootkit`, expected " + std::string(sections);
    std::string unknown_extra = "unknown field `extra`, expected " + std::string(sections);
    // With two faults, the one reported follows the sorted order of the keys and not their order
    // in the text. An unknown [alpha] wins over a bad general.profile, while an unknown [zeta]
    // written first loses to it. In the same way "ping" is judged before "puerto", which stands
    // above it.
    std::string unknown_alpha = "unknown field `alpha`, expected " + std::string(sections);
    std::string enabled_rk = "unknown field `Enabled`, expected " + rk_keys;
    // A date is handed to the reader as a table with one private key. Where a section is expected,
    // that key is therefore reported as an unknown field; where a string is expected, the
    // complaint is that a map was found.
    std::string dt_rk = "unknown field `$__toml_private_datetime`, expected " + rk_keys;
    std::string puerto = "unknown field `puerto`, expected " + std::string(fw_keys);
    std::string fw_section = "unknown field `firewall`, expected " + std::string(fw_keys);
    // Integers fail differently by size. -1 and 4294967296 are read as ordinary integers and then
    // do not fit the field, which is an invalid value. 18446744073709551616 is 2^64 and needs a
    // 128-bit type, so it is reported as an invalid type, "as i128"; 2 followed by 38 zeros
    // exceeds even the signed 128-bit range and becomes "as u128". At 2^128 the number itself
    // overflows, whatever field it was meant for.
    const Bad cases[] = {
        {"[Rootkit]\n", K::UnknownField, unknown_rootkit.c_str(), "", "Rootkit"},
        {"[extra]\n", K::UnknownField, unknown_extra.c_str(), "", "extra"},
        {"[rootkit]\nEnabled = true\n", K::UnknownField, enabled_rk.c_str(), "rootkit", "Enabled"},
        {"[realtime]\nworkers = -1\n", K::InvalidValue, "invalid value: integer `-1`, expected usize", "realtime.workers", "-1"},
        {"[realtime]\nworkers = 4.0\n", K::InvalidType, "invalid type: floating point `4.0`, expected usize", "realtime.workers", "4.0"},
        {"[realtime]\nworkers = \"4\"\n", K::InvalidType, "invalid type: string \"4\", expected usize", "realtime.workers", "\"4\""},
        {"[quarantine]\nretention_days = 4294967296\n", K::InvalidValue, "invalid value: integer `4294967296`, expected u32",
         "quarantine.retention_days", "4294967296"},
        {"[quarantine]\nmax_size_mb = -1\n", K::InvalidValue, "invalid value: integer `-1`, expected u64", "quarantine.max_size_mb", "-1"},
        {"[rootkit]\ninterval_minutes = 18446744073709551616\n", K::InvalidType,
         "invalid type: integer `18446744073709551616` as i128, expected u64", "rootkit.interval_minutes", "18446744073709551616"},
        {"[rootkit]\ninterval_minutes = 200000000000000000000000000000000000000\n", K::InvalidType,
         "invalid type: integer `200000000000000000000000000000000000000` as u128, expected u64", "rootkit.interval_minutes",
         "200000000000000000000000000000000000000"},
        {"[rootkit]\ninterval_minutes = 340282366920938463463374607431768211456\n", K::NumberOverflow, "integer number overflowed",
         "rootkit.interval_minutes", "340282366920938463463374607431768211456"},
        {"[logging]\nlevel = 1e400\n", K::NumberOverflow, "floating-point number overflowed", "logging.level", "1e400"},
        {"[rootkit]\nenabled = \"true\"\n", K::InvalidType, "invalid type: string \"true\", expected a boolean", "rootkit.enabled", "\"true\""},
        {"[rootkit]\nenabled = 1\n", K::InvalidType, "invalid type: integer `1`, expected a boolean", "rootkit.enabled", "1"},
        {"[logging]\nlevel = 1979-05-27\n", K::InvalidType, "invalid type: map, expected a string", "logging.level", "1979-05-27"},
        {"rootkit = 1979-05-27T00:00:00Z\n", K::UnknownField, dt_rk.c_str(), "rootkit", "1979-05-27T00:00:00Z"},
        {"[[rootkit]]\nenabled = false\n", K::InvalidType, "invalid type: map, expected a boolean", "rootkit", "[[rootkit]]"},
        {"general = 5\n", K::InvalidType, "invalid type: integer `5`, expected struct General", "general", "5"},
        {"[general]\nprofile = 5\n", K::InvalidType, "invalid type: integer `5`, expected a string", "general.profile", "5"},
        {"[general]\ngrupos_administradores = \"wheel\"\n", K::InvalidType, "invalid type: string \"wheel\", expected a sequence",
         "general.grupos_administradores", "\"wheel\""},
        {"[general]\ngrupos_administradores = [\"a\", 1]\n", K::InvalidType, "invalid type: integer `1`, expected a string",
         "general.grupos_administradores", "1"},
        {"[logging]\nnivel = 1\n", K::UnknownField, "unknown field `nivel`, expected `level` or `events_file`", "logging", "nivel"},
        {"[realtime]\nskip_fs_types = \"fuse\"\n", K::InvalidType, "invalid type: string \"fuse\", expected a sequence",
         "realtime.skip_fs_types", "\"fuse\""},
        {"[realtime]\ntimeout_action = {}\n", K::EnumShape, "wanted exactly 1 element, found 0 elements", "realtime.timeout_action", "{}"},
        {"[realtime]\ntimeout_action = {allow = {}, deny = {}}\n", K::EnumShape, "wanted exactly 1 element, more than 1 element",
         "realtime.timeout_action", "{allow = {}, deny = {}}"},
        {"[realtime]\ntimeout_action = {allow = 1}\n", K::EnumShape, "expected table, found integer", "realtime.timeout_action", "{allow = 1}"},
        {"[realtime]\ntimeout_action = {allow = {x = 1}}\n", K::EnumShape, "expected empty table", "realtime.timeout_action", "{allow = {x = 1}}"},
        {"[realtime]\ntimeout_action = {allow = [1]}\n", K::EnumShape, "expected empty array", "realtime.timeout_action", "{allow = [1]}"},
        {"[realtime]\ntimeout_action = \"Allow\"\n", K::UnknownVariant, "unknown variant `Allow`, expected `allow` or `deny`",
         "realtime.timeout_action", "\"Allow\""},
        {"[realtime]\ntimeout_action = {ignore = {}}\n", K::UnknownVariant, "unknown variant `ignore`, expected `allow` or `deny`",
         "realtime.timeout_action", "{ignore = {}}"},
        {"[realtime]\ntimeout_action = 1\n", K::EnumShape, "wanted string or table", "realtime.timeout_action", "1"},
        {"[realtime]\ntimeout_action = 1979-05-27\n", K::EnumShape, "wanted string or table", "realtime.timeout_action", "1979-05-27"},
        {"[realtime]\ntimeout_action = [\"allow\"]\n", K::EnumShape, "wanted string or table", "realtime.timeout_action", "[\"allow\"]"},
        {"[mail]\naction = \"Tag\"\n", K::UnknownVariant, "unknown variant `Tag`, expected one of `reject`, `tag`, `quarantine`",
         "mail.action", "\"Tag\""},
        {"[mail]\naction = {tag = 1}\n", K::EnumShape, "expected table, found integer", "mail.action", "{tag = 1}"},
        {"[firewall]\nfuerza_bruta_puertos = [22, 65536]\n", K::InvalidValue, "invalid value: integer `65536`, expected u16",
         "firewall.fuerza_bruta_puertos", "65536"},
        {"[firewall]\nfuerza_bruta_puertos = [-1]\n", K::InvalidValue, "invalid value: integer `-1`, expected u16",
         "firewall.fuerza_bruta_puertos", "-1"},
        {"[firewall]\nfuerza_bruta_puertos = [22.0]\n", K::InvalidType, "invalid type: floating point `22.0`, expected u16",
         "firewall.fuerza_bruta_puertos", "22.0"},
        {"[firewall]\nfuerza_bruta_puertos = [\"22\"]\n", K::InvalidType, "invalid type: string \"22\", expected u16",
         "firewall.fuerza_bruta_puertos", "\"22\""},
        {"[firewall]\nfuerza_bruta_puertos = 22\n", K::InvalidType, "invalid type: integer `22`, expected a sequence",
         "firewall.fuerza_bruta_puertos", "22"},
        {"[firewall]\nfuerza_bruta_puertos = [18446744073709551616]\n", K::InvalidType,
         "invalid type: integer `18446744073709551616` as i128, expected u16", "firewall.fuerza_bruta_puertos", "18446744073709551616"},
        {"[firewall]\npuerto = 1\n", K::UnknownField, puerto.c_str(), "firewall", "puerto"},
        {"[firewall]\npuerto = 1\nping = \"x\"\n", K::InvalidType, "invalid type: string \"x\", expected a boolean", "firewall.ping", "\"x\""},
        {"[firewall]\nconfirmar_segundos = -1\n", K::InvalidValue, "invalid value: integer `-1`, expected u32", "firewall.confirmar_segundos", "-1"},
        {"[firewall]\nmodo = 1\n", K::InvalidType, "invalid type: integer `1`, expected a string", "firewall.modo", "1"},
        {"firewall = \"x\"\n", K::InvalidType, "invalid type: string \"x\", expected struct Firewall", "firewall", "\"x\""},
        {"firewall = true\n", K::InvalidType, "invalid type: boolean `true`, expected struct Firewall", "firewall", "true"},
        {"[zzz]\n[engine]\nmax_archive_depth = -1\n", K::InvalidValue, "invalid value: integer `-1`, expected u32",
         "engine.max_archive_depth", "-1"},
        {"[zzz]\n[engine]\nmax_scan_size_mb = 1e400\n", K::NumberOverflow, "floating-point number overflowed",
         "engine.max_scan_size_mb", "1e400"},
        {"[zeta]\n[general]\nprofile = 5\n", K::InvalidType, "invalid type: integer `5`, expected a string", "general.profile", "5"},
        {"[alpha]\n[general]\nprofile = 5\n", K::UnknownField, unknown_alpha.c_str(), "", "alpha"},
        {"[response]\nrules = []\n[[response.rules]]\n", K::Syntax, "", "", ""},
        {"[[response.rules]]\npath_prefix = \"/srv\"\ncategory = \"pua\"\n", K::MissingField, "missing field `mode`", "response.rules",
         "[[response.rules]]"},
        {"[[response.rules]]\nmodo = \"alert\"\n", K::UnknownField,
         "unknown field `modo`, expected one of `path_prefix`, `category`, `mode`", "response.rules", "modo"},
        {"[response]\nrules = [[\"/srv\", \"pua\"]]\n", K::InvalidLength, "invalid length 2, expected struct ResponseRule with 3 elements",
         "response.rules", "[\"/srv\", \"pua\"]"},
        {"[response]\nrules = [[]]\n", K::InvalidLength, "invalid length 0, expected struct ResponseRule with 3 elements",
         "response.rules", "[]"},
        {"[response]\nrules = {mode = \"alert\"}\n", K::InvalidType, "invalid type: map, expected a sequence", "response.rules",
         "{mode = \"alert\"}"},
        {"[response]\nrules = [\"block\"]\n", K::InvalidType, "invalid type: string \"block\", expected struct ResponseRule",
         "response.rules", "\"block\""},
        {"[response]\nrules = [{mode = \"quarantine\"}]\n", K::UnknownVariant,
         "unknown variant `quarantine`, expected one of `block_and_quarantine`, `block`, `alert`", "response.rules.mode",
         "\"quarantine\""},
        {"[response]\ndefault = \"Alert\"\n", K::UnknownVariant,
         "unknown variant `Alert`, expected one of `block_and_quarantine`, `block`, `alert`", "response.default", "\"Alert\""},
        {"[response]\ndefault = {alert = 1}\n", K::EnumShape, "expected table, found integer", "response.default", "{alert = 1}"},
        {"[telemetria]\nexcluir_rutas = \"/home\"\n", K::InvalidType, "invalid type: string \"/home\", expected a sequence",
         "telemetria.excluir_rutas", "\"/home\""},
        {"[quarantine]\nusers_can_restore = \"yes\"\n", K::InvalidType, "invalid type: string \"yes\", expected a boolean",
         "quarantine.users_can_restore", "\"yes\""},
    };
    for (const Bad& c : cases) {
        // The syntax row, where a list closed by "rules = []" is extended by a header, compares
        // the kind alone. Its empty texts are placeholders, and expect_bad would take them as
        // expected values.
        if (c.kind == K::Syntax) {
            auto r = config_from_toml_text_svc(c.text);
            ASSERT_TRUE(r.is_err());
            EXPECT_EQ(r.error().kind, K::Syntax);
            continue;
        }
        // Among these rows, a rule written as an array is held to a stricter count than a section:
        // two elements are refused with "invalid length 2", because the mode comes last and has no
        // default to fall back on.
        expect_bad(c);
    }
}

// Here the text is the inside of the firewall section, with its keys at the top level and no
// header. The same rules hold as for the full file, including defaults for what is left out.
TEST(ConfigReader, FirewallStandaloneText) {
    EXPECT_EQ(firewall_from_toml_text_svc("").value(), firewall_default());
    Firewall on = firewall_default();
    on.enabled = true;
    EXPECT_EQ(firewall_from_toml_text_svc("enabled = true\n").value(), on);
    // With the header, "firewall" becomes a key inside the section and is refused as unknown, so a
    // piece cut from the full file has to lose its header first.
    auto e = firewall_from_toml_text_svc("[firewall]\nenabled = true\n");
    ASSERT_TRUE(e.is_err());
    EXPECT_TRUE(e.error().message.starts_with("unknown field `firewall`, expected one of `enabled`, `modo`"));
    e = firewall_from_toml_text_svc("ping = \"si\"\n");
    ASSERT_TRUE(e.is_err());
    EXPECT_EQ(e.error().message, "invalid type: string \"si\", expected a boolean");
    // The path starts at the section's own keys, without the "firewall." prefix that the full
    // reader would give.
    EXPECT_EQ(read_error_path(e.error()), "ping");
    e = firewall_from_toml_text_svc("fuerza_bruta_puertos = [70000]\n");
    EXPECT_EQ(e.error().message, "invalid value: integer `70000`, expected u16");
}

TEST(ConfigReader, PrintedErrorShowsTheLine) {
    auto r = config_from_toml_text_svc("[general]\n\n[realtime]\nworkers = -1\n");
    ASSERT_TRUE(r.is_err());
    // In the process language (Spanish here); the message itself stays English.
    EXPECT_EQ(read_error_text(r.error()),
              "Error de sintaxis TOML en la línea 4, columna 11\n"
              "4 | workers = -1\n"
              "  |           ^^\n"
              "valor no válido: el entero `-1`; se esperaba un entero sin signo (usize)");
    EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected usize");
    // Without a place (a value tree), the key path follows the message.
    ReadError e;
    // Built by hand, this error has neither a range nor a localized text, so the English message
    // is printed as it stands and the path, joined with dots, takes the place of the quoted line.
    e.message = "invalid value: integer `-1`, expected u64";
    e.path = {"rootkit", "interval_minutes"};
    EXPECT_EQ(read_error_text(e), "invalid value: integer `-1`, expected u64\nen `rootkit.interval_minutes`");
    // A duplicate key is a syntax error at the second definition.
    std::string dup = "[mail]\nenabled = true\nenabled = false\n";
    r = config_from_toml_text_svc(dup);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ReadErrorKind::Syntax);
    EXPECT_EQ(read_error_text(r.error()),
              "Error de sintaxis TOML en la línea 3, columna 1\n3 | enabled = false\n  | ^^^^^^^\n"
              "la clave `enabled` está definida dos veces");
    EXPECT_EQ(r.error().message, "key `enabled` defined twice");
}

// A record's type name is code, not a word of the text: outside English
// it is named between backticks, as a key is.
TEST(ConfigReader, RecordTypeNamesAreCodeOutsideEnglish) {
    // These three faults reach the two catalog wordings that name a record: a value of the wrong
    // type, and a rule array of the wrong length, which also states how many elements are needed.
    const std::pair<std::string, std::string> cases[] = {
        {"realtime = 5\n", "tipo no válido: el entero `5`; se esperaba una tabla `Realtime`"},
        {"[response]\nrules = [\"block\"]\n", "tipo no válido: la cadena \"block\"; se esperaba una tabla `ResponseRule`"},
        {"[response]\nrules = [[\"/srv\", \"pua\"]]\n",
         "longitud no válida (2); se esperaba una tabla `ResponseRule` de 3 elementos"},
    };
    for (const auto& [text, spanish] : cases) {
        auto r = config_from_toml_text_svc(text);
        ASSERT_TRUE(r.is_err()) << text;
        const std::string printed = read_error_text(r.error());
        // The newline in front makes sure that the sentence is the whole last line, and not the
        // tail of a longer one.
        EXPECT_TRUE(printed.ends_with("\n" + spanish)) << printed;
    }
    // Goes through the catalog directly, since the printed errors above cover Spanish alone. A
    // translation that dropped the backticks, or translated the name, would fail for its own
    // language.
    for (i18n::Lang lang : i18n::all_langs()) {
        if (lang == i18n::Lang::En) continue;
        for (const char* id : {"cfg.read.want.struct", "cfg.read.want.struct_fields"})
            EXPECT_NE(i18n::tr_args(lang, id, {{"name", "Realtime"}, {"count", "3"}}).find("`Realtime`"), std::string::npos)
                << i18n::lang_code(lang) << " " << id;
    }
}

// Every parser message is a catalog key whose English text is the message
// logs keep, and which every language words on its own: a Spanish run
// shows none of the English.
TEST(ConfigReader, ParserMessagesAreCatalogTexts) {
    // One row joins a faulty text to the catalog key it must produce and to the English wording,
    // which is written out here so that a change to what the logs contain is noticed.
    struct Case {
        std::string text;
        std::string id;
        std::string message;
    };
    const Case cases[] = {
        {"a = \"\xff\"\n", "toml.bad_utf8", "invalid UTF-8 in the document"},
        {"[a.b]\nc = 1\n[a]\nb.d = 1\n", "toml.table_defined", "table `b` is already defined"},
        {"[a]\n[a]\n", "toml.table_twice", "table `a` defined twice"},
        {"a = [1]\n[[a]]\n", "toml.array_closed", "array `a` cannot be extended"},
        {"a = {b = 1}\na.c = 2\n", "toml.table_closed", "table `a` is closed to new keys"},
        {"a = 1\na.b = 2\n", "toml.key_not_table", "key `a` does not hold a table"},
        {"[a]\n[[a]]\n", "toml.key_not_array", "key `a` already holds a value that is no array of tables"},
        {"a = 1\na = 2\n", "toml.key_twice", "key `a` defined twice"},
        {"# \x01\n", "toml.control_in_comment", "control character in a comment"},
        {"=\n", "toml.expected_statement", "expected a key, a table header or a comment"},
        {"a = 1 b\n", "toml.expected_line_break", "expected a line break after the statement"},
        {"a. = 1\n", "toml.expected_key", "expected a key"},
        {"a 1\n", "toml.expected_equals", "expected `=` after the key"},
        {"[a\n", "toml.expected_header_end", "expected `]` at the end of the table header"},
        {"[[a]\n", "toml.expected_array_header_end", "expected `]]` at the end of the array-of-tables header"},
        {"a =\n", "toml.expected_value", "expected a value"},
        {"a = " + std::string(toml::kMaxDepth + 1, '['), "toml.too_deep", "arrays and inline tables nested too deeply"},
        {"a = [1 2]\n", "toml.expected_array_separator", "expected `,` or `]` in the array"},
        {"a = {b = 1 c = 2}\n", "toml.expected_table_separator", "expected `,` or `}` in the inline table"},
        {"a = \"\"\"\\ x\"\"\"\n", "toml.lone_backslash", "a backslash in a multi-line string must end its line or start an escape"},
        {"a = \"\\u12\"\n", "toml.bad_unicode_escape", "invalid unicode escape"},
        {"a = \"\\uD800\"\n", "toml.escape_not_scalar", "escape is not a Unicode scalar value"},
        {"a = \"\\q\"\n", "toml.bad_escape", "invalid escape sequence"},
        {"a = \"x\n", "toml.unterminated_string", "unterminated string"},
        {"a = \"\x01\"\n", "toml.control_in_string", "control character in a string"},
        {"a = \"\"\"x\n", "toml.unterminated_multiline", "unterminated multi-line string"},
        {"a = 2023-02-30\n", "toml.bad_date", "invalid date"},
        {"a = tru\n", "toml.bad_value", "invalid value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The parser is called directly first, because the key and its arguments belong to its
        // error; the reader's printed form is compared with them further down.
        auto doc = toml::parse(c.text);
        ASSERT_TRUE(doc.is_err());
        const toml::ParseError& e = doc.error();
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.message, c.message);
        // The English catalog text, filled in with the error's arguments, must equal the message
        // the parser built. This keeps the two from drifting apart, and shows that the arguments
        // are complete.
        EXPECT_EQ(i18n::tr_args(i18n::Lang::En, e.id, e.args), c.message);
        for (i18n::Lang lang : i18n::all_langs()) {
            if (lang == i18n::Lang::En) continue;
            const std::string shown = i18n::tr_args(lang, e.id, e.args);
            // A text equal to the English one would be an entry left untranslated, and one equal
            // to the key would be no wording at all.
            EXPECT_NE(shown, c.message) << i18n::lang_code(lang);
            EXPECT_NE(shown, e.id) << i18n::lang_code(lang);
        }
        // The reader's printed form is the Spanish one, with its place.
        auto r = config_from_toml_text_svc(c.text);
        // The same text goes through the reader, which must report the parser's fault with a place
        // in front, the Spanish sentence at the end and no trace of the English one. This holds
        // for the invalid UTF-8 row too, although load_config reports such a file as a reading
        // failure.
        ASSERT_TRUE(r.is_err());
        const std::string printed = read_error_text(r.error());
        EXPECT_TRUE(printed.starts_with("Error de sintaxis TOML en la línea ")) << printed;
        EXPECT_TRUE(printed.ends_with(i18n::tr_args(i18n::Lang::Es, e.id, e.args))) << printed;
        EXPECT_EQ(printed.find(c.message), std::string::npos) << printed;
    }
}
