/*
 * Pins down how a settings file becomes a usable Config, and what the user is told when it does
 * not. The validation tests go through check(), which edits a factory record and returns the first
 * complaint of validate_config, so both the rules and their order are fixed. The loading tests
 * write real files into a temporary folder and run load_config over them, telling apart a file
 * that cannot be read, one that does not parse and one that parses but breaks a rule. Expected
 * texts are mostly built with the same catalog calls the code uses; the few literal Spanish
 * strings rely on the process language being Spanish.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::config;
using i18n::t;

namespace {

// The message of the first failed check, or "" when the record passes.
std::string check(const std::function<void(Config&)>& edit) {
    // A fresh factory record for each call keeps an edit from leaking into the next case, and lets
    // a case name just the fields that differ from the defaults.
    Config c = config_default();
    edit(c);
    auto r = validate_config(c);
    // The empty string stands for acceptance, so a table row needs one expected value for both
    // outcomes.
    if (r.is_ok()) return "";
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns a string.
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Invalid);
    return r.error().message;
}

// Four runs of 16 digits, alternating lower and upper case, make the 64 digits of a SHA-256. The
// mix matters: turning it to either case changes it, so comparisons between the two forms really
// exercise the case folding.
const std::string kHex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

}  // namespace

// The baseline for the tables below: they edit this same record, so a default that broke a rule
// would make its message appear in rows that have nothing to do with it.
TEST(ConfigValidation, FactoryRecordPasses) { EXPECT_EQ(check([](Config&) {}), ""); }

// validate_config reports one fault, so the order of its checks is visible to the user. Rows with
// two faults fix that order: a bad digest is named before a bad scan time-out, the time-out before
// a relative watched path, and the firewall's confirmation time before the address that sending
// samples requires. Moving a check in the validator can therefore fail a row even though each rule
// is still enforced.
TEST(ConfigValidation, ChecksAndTheirOrder) {
    // Limits are probed at their edges: a scan time-out of 120 passes and 121 fails, an archive
    // depth of 32 passes and 33 fails, and a sample size is refused at both 0 and 257. An edit
    // sets a switch itself when the rule depends on that switch and the default does not suit the
    // case.
    struct Case {
        const char* what;
        std::function<void(Config&)> edit;
        std::string message;  // "" = accepted
    };
    // The expected text comes from the catalog, not from a literal, so rewording a message does
    // not break the row while a wrong key or argument does.
    std::string fw_iface_space = t("cfgcheck.fw_trusted_iface", {{"iface", "eth 0"}});
    const Case cases[] = {
        {"two faults: time-out first", [](Config& c) { c.realtime.scan_timeout_secs = 0; c.realtime.watched_paths = {"rel"}; },
         t("cfgcheck.rt_timeout")},
        {"sha256 before time-out", [](Config& c) { c.realtime.scan_timeout_secs = 0; c.response.excepciones_sha256 = {"x"}; },
         t("cfgcheck.sha256_exception", {{"hash", "x"}})},
        {"spaced upper-case digest", [](Config& c) { c.response.excepciones_sha256 = {"  " + kHex64 + " "}; }, ""},
        {"63 digits shown as written", [](Config& c) { c.response.excepciones_sha256 = {" " + kHex64.substr(1) + " "}; },
         t("cfgcheck.sha256_exception", {{"hash", " " + kHex64.substr(1) + " "}})},
        {"time-out 120", [](Config& c) { c.realtime.scan_timeout_secs = 120; }, ""},
        {"time-out 121", [](Config& c) { c.realtime.scan_timeout_secs = 121; }, t("cfgcheck.rt_timeout")},
        {"empty excluded path", [](Config& c) { c.realtime.excluded_paths = {"/", ""}; }, t("cfgcheck.path_absolute", {{"path", ""}})},
        {"root alone", [](Config& c) { c.realtime.excluded_paths = {"/"}; }, ""},
        {"relative protected path", [](Config& c) { c.response.extra_protected_paths = {"srv"}; },
         t("cfgcheck.path_absolute", {{"path", "srv"}})},
        {"rootkit interval 0 while off", [](Config& c) { c.rootkit.enabled = false; c.rootkit.interval_minutes = 0; }, ""},
        {"rootkit interval 0", [](Config& c) { c.rootkit.interval_minutes = 0; }, t("cfgcheck.rootkit_interval")},
        {"mail off: anything", [](Config& c) { c.mail.listen = ""; c.mail.scan_timeout_secs = 0; }, ""},
        {"mail on: time-out 0", [](Config& c) { c.mail.enabled = true; c.mail.scan_timeout_secs = 0; }, t("cfgcheck.mail_timeout")},
        {"mail on: unix:", [](Config& c) { c.mail.enabled = true; c.mail.listen = "unix:"; }, ""},
        {"mail on: UNIX:", [](Config& c) { c.mail.enabled = true; c.mail.listen = "UNIX:/x"; }, t("cfgcheck.mail_listen")},
        {"updates interval 14", [](Config& c) { c.updates.interval_minutes = 14; }, t("cfgcheck.updates_interval")},
        {"updates off interval 0", [](Config& c) { c.updates.enabled = false; c.updates.interval_minutes = 0; c.updates.url = ""; }, ""},
        {"updates http", [](Config& c) { c.updates.url = "http://x/"; }, ""},
        {"updates HTTPS", [](Config& c) { c.updates.url = "HTTPS://x/"; }, t("cfgcheck.updates_url")},
        {"updates ftp", [](Config& c) { c.updates.url = "ftp://x/"; }, t("cfgcheck.updates_url")},
        {"console on interval", [](Config& c) { c.console.enabled = true; c.console.url = "https://c"; c.console.interval_secs = 3601; },
         t("cfgcheck.console_interval")},
        {"console on url", [](Config& c) { c.console.enabled = true; }, t("cfgcheck.console_url")},
        {"console on http", [](Config& c) { c.console.enabled = true; c.console.url = "http://c"; }, t("cfgcheck.console_url")},
        {"console off http", [](Config& c) { c.console.url = "http://c"; }, ""},
        {"depth 32", [](Config& c) { c.engine.max_archive_depth = 32; }, ""},
        {"depth 33", [](Config& c) { c.engine.max_archive_depth = 33; }, t("cfgcheck.archive_depth")},
        {"telemetry off http", [](Config& c) { c.telemetria.url = "http://t"; }, t("cfgcheck.telemetry_https")},
        {"telemetry off interval 10", [](Config& c) { c.telemetria.interval_minutes = 10; }, t("cfgcheck.telemetry_interval")},
        {"sample 0", [](Config& c) { c.telemetria.max_muestra_mb = 0; }, t("cfgcheck.telemetry_sample_size")},
        {"sample 257", [](Config& c) { c.telemetria.max_muestra_mb = 257; }, t("cfgcheck.telemetry_sample_size")},
        {"url needed for samples", [](Config& c) { c.telemetria.enviar_muestras = true; }, t("cfgcheck.telemetry_url_needed")},
        {"url needed only after the firewall",
         [](Config& c) { c.telemetria.enviar_muestras = true; c.firewall.confirmar_segundos = 5; }, t("cfgcheck.fw_confirm_secs")},
        {"firewall modo case", [](Config& c) { c.firewall.modo = "Automatico"; }, t("cfgcheck.fw_mode", {{"value", "Automatico"}})},
        {"firewall salida", [](Config& c) { c.firewall.salida = "aceptar"; },
         t("cfgcheck.fw_policy", {{"field", "salida"}, {"value", "aceptar"}})},
        {"third rule", [](Config& c) { c.firewall.reglas = {"permitir entrada", "descartar salida", "permitir"}; },
         t("cfgcheck.fw_rule", {{"index", "3"},
                                {"error", t("fwrule.missing", {{"what", t("fwrule.what.direction")}, {"text", "permitir"}})}})},
        {"blocked address", [](Config& c) { c.firewall.excepciones = {"10.0.0.0/8"}; c.firewall.bloqueadas = {"10.0.0.1/8"}; },
         t("cfgcheck.fw_address", {{"error", t("fwrule.host_bits", {{"s", "10.0.0.1/8"}, {"base", "10.0.0.0/8"}})}})},
        {"temporary exception date", [](Config& c) { c.firewall.excepciones_temporales = {"10.0.0.1 hasta 2030-02-30T10:00"}; },
         t("cfgcheck.fw_temp", {{"error", t("fwrule.temp_bad_date", {{"date", "2030-02-30T10:00"}})}})},
        {"temporary exception form", [](Config& c) { c.firewall.excepciones_temporales = {"10.0.0.1"}; },
         t("cfgcheck.fw_temp", {{"error", t("fwrule.temp_format", {{"s", "10.0.0.1"}})}})},
        {"c2 days 0 while off", [](Config& c) { c.firewall.bloquear_c2 = false; c.firewall.bloquear_c2_dias = 0; },
         t("cfgcheck.fw_c2_days")},
        {"brute force off", [](Config& c) { c.firewall.fuerza_bruta = false; c.firewall.fuerza_bruta_puertos = {}; c.firewall.fuerza_bruta_intentos = 0; }, ""},
        {"brute force port 0", [](Config& c) { c.firewall.fuerza_bruta_puertos = {22, 0}; }, t("cfgcheck.fw_bf_ports")},
        {"brute force no ports", [](Config& c) { c.firewall.fuerza_bruta_puertos = {}; }, t("cfgcheck.fw_bf_ports")},
        {"brute force attempts", [](Config& c) { c.firewall.fuerza_bruta_intentos = 1; }, t("cfgcheck.fw_bf_attempts")},
        {"brute force window", [](Config& c) { c.firewall.fuerza_bruta_ventana_segundos = 3601; }, t("cfgcheck.fw_bf_window")},
        {"brute force block", [](Config& c) { c.firewall.fuerza_bruta_bloqueo_minutos = 10081; }, t("cfgcheck.fw_bf_block")},
        {"interface space", [](Config& c) { c.firewall.interfaces_confianza = {"eth 0"}; }, fw_iface_space},
    };
    // A failed EXPECT does not stop the loop, so the label is what tells which row went wrong.
    for (const Case& c : cases) EXPECT_EQ(check(c.edit), c.message) << c.what;
}

// The longest accepted name has 15 characters, the room Linux leaves beside the terminating zero:
// the one ending in "o" passes and the one ending in "p" is too long. The 15-character name ending
// in "*" is short enough, so its refusal comes from the star alone. A leading digit is fine when
// no dot or colon follows, as in "0eth", and a dot is fine after a leading letter, as in
// "br-lan.10".
TEST(ConfigValidation, TrustedInterfaceNames) {
    struct Case {
        const char* name;
        bool ok;
    };
    // No wildcard: a trusted interface is one exact name.
    for (const Case& c : {Case{"eth0", true}, Case{"br-lan.10", true}, Case{"wg_0*", false}, Case{"abcdefghijklmno", true},
                          Case{"abcdefghijklmn*", false}, Case{"abcdefghijklmnop", false}, Case{"abcdefghijklmno*", false},
                          Case{"*", false}, Case{"", false}, Case{"eth 0", false}, Case{"et*h", false}, Case{"eth**", false},
                          Case{"ñu0", false}, Case{"eth\"0", false}, Case{"eth'0", false}, Case{"eth\t0", false},
                          Case{"0eth", true}}) {
        // Capturing the loop variable by reference is sound because check() runs the edit before
        // it returns and keeps nothing of it.
        std::string msg = check([&](Config& cfg) { cfg.firewall.interfaces_confianza = {c.name}; });
        EXPECT_EQ(msg.empty(), c.ok) << c.name;
        if (!c.ok) {
            // Being refused is not enough: the name must come back unchanged in the interface
            // message, which shows that the word was judged as a name and not as an address.
            EXPECT_EQ(msg, t("cfgcheck.fw_trusted_iface", {{"iface", c.name}}));
        }
    }
}

TEST(ConfigValidation, AddressLikeTrustedInterfacesAreRefusedAsAddresses) {
    // Looks like an address (a digit first and a ".", or any ":") but does
    // not parse: the address message, not the interface one.
    for (const char* word : {"10.0.0.256", "192.0.2", "2001:db8::g", "fe80::1%eth0", "eth:0", "1.x"}) {
        // The expected reason is taken from the address parser itself, so validation has to pass
        // that reason on unchanged. The assertion comes first because error() is read from the
        // same result just below.
        auto parsed = parse_fw_address(word);
        ASSERT_TRUE(parsed.is_err()) << word;
        EXPECT_EQ(check([&](Config& cfg) { cfg.firewall.interfaces_confianza = {word}; }),
                  t("cfgcheck.fw_address", {{"error", parsed.error()}}))
            << word;
    }
}

// Stored entries are treated leniently and the digest asked about is not: an entry may carry outer
// spaces and either case, while the query must be the bare 64 digits. The records here do not go
// through validate_config, so the lookup itself has to cope with entries that are no digests.
TEST(ConfigValidation, ExceptedDigests) {
    Config c = config_default();
    EXPECT_FALSE(is_excepted_sha256(c, kHex64));
    // An empty entry must not match an empty digest, or a caller without a digest would find its
    // file excepted.
    c.response.excepciones_sha256 = {""};
    EXPECT_FALSE(is_excepted_sha256(c, ""));
    std::string upper = kHex64;
    // The cast to unsigned char is needed because toupper and tolower are undefined for negative
    // values, which a plain char can hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string lower = kHex64;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The useless first entry shows that the search goes on past it, and the trailing space that
    // entries are trimmed before they are compared.
    c.response.excepciones_sha256 = {"other", upper + " "};
    EXPECT_TRUE(is_excepted_sha256(c, lower));
    // 63 of the 64 digits are no match, so a common tail does not count as equality.
    EXPECT_FALSE(is_excepted_sha256(c, lower.substr(1)));
    EXPECT_FALSE(is_excepted_sha256(c, " " + lower));
}

TEST(ConfigLoad, MissingUnreadableAndBadFiles) {
    vorlandmere::testing::TempDir dir;
    // Missing, also inside a missing folder: the defaults, unvalidated.
    EXPECT_EQ(load_config(dir / "none.toml").value(), config_default());
    EXPECT_EQ(load_config(dir / "no/such/dir/x.toml").value(), config_default());

    // A path through a file is no missing file: it cannot be read.
    vorlandmere::testing::write_file(dir / "plain", "x");
    // Absence alone leads to the defaults. Here the path runs through a regular file, which the
    // system reports as ENOTDIR; taking that for a missing file would silently replace the user's
    // settings with factory ones.
    auto through = load_config(dir / "plain/x.toml");
    ASSERT_TRUE(through.is_err());
    EXPECT_EQ(through.error().cause, os_error_text(ENOTDIR));

    // On Linux a folder can be opened for reading and fails with EISDIR when it is read, so a
    // loader that looked at the opening alone would miss this.
    auto folder = load_config(dir.path());
    ASSERT_TRUE(folder.is_err());
    EXPECT_EQ(folder.error().kind, ConfigError::Kind::Read);
    EXPECT_EQ(folder.error().path, dir.path());
    EXPECT_EQ(config_error_fmt(folder.error()), t("cfgcheck.read_failed", {{"path", dir.path()}, {"error", os_error_text(EISDIR)}}));

    // A FIFO is refused at once instead of blocking the reader.
    std::string fifo = dir / "fifo.toml";
    // Nobody opens the other end, so an ordinary blocking open would hang the test instead of
    // failing it. The assertion matters too: without the FIFO the path would be missing,
    // load_config would return the defaults, and there would be no error to look at.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(load_config(fifo).error().kind, ConfigError::Kind::Read);

    // Byte 0xE1 is "á" in Latin-1, but in UTF-8 it opens a three-byte sequence and the "x" after
    // it cannot continue one. This counts as a reading failure, unlike other malformed TOML, which
    // is reported as a parse failure.
    vorlandmere::testing::write_file(dir / "latin1.toml", "[general]\nprofile = \"m\xe1xima\"\n");
    auto latin = load_config(dir / "latin1.toml");
    ASSERT_TRUE(latin.is_err());
    EXPECT_EQ(latin.error().kind, ConfigError::Kind::Read);
    // Said in the catalog's words, not the English of a stream reader.
    EXPECT_EQ(latin.error().cause, t("toml.bad_utf8"));

    // A file without keys is valid TOML and gives the same record as a missing file.
    vorlandmere::testing::write_file(dir / "empty.toml", "");
    EXPECT_EQ(load_config(dir / "empty.toml").value(), config_default());

    std::string bad_text = "[realtime]\nworkers = -1\n";
    vorlandmere::testing::write_file(dir / "bad.toml", bad_text);
    auto bad = load_config(dir / "bad.toml");
    ASSERT_TRUE(bad.is_err());
    EXPECT_EQ(bad.error().kind, ConfigError::Kind::Parse);
    // The parse error carries the file's text because the printed form quotes the faulty line from
    // it. The assertion guards the dereference that follows.
    ASSERT_TRUE(bad.error().parse.text);
    EXPECT_EQ(*bad.error().parse.text, bad_text);
    std::string shown = config_error_fmt(bad.error());
    EXPECT_EQ(shown, t("cfgcheck.invalid_in", {{"path", dir / "bad.toml"}, {"error", read_error_text(bad.error().parse)}}));
    EXPECT_NE(shown.find("Error de sintaxis TOML en la línea 2, columna 11"), std::string::npos);

    // Both values parse, so the fault is found in the later validation step, and the time-out is
    // reported ahead of the relative path, as in the validation table.
    vorlandmere::testing::write_file(dir / "invalid.toml", "[realtime]\nscan_timeout_secs = 0\nwatched_paths = [\"rel\"]\n");
    auto inv = load_config(dir / "invalid.toml");
    ASSERT_TRUE(inv.is_err());
    EXPECT_EQ(inv.error().kind, ConfigError::Kind::Invalid);
    EXPECT_EQ(config_error_fmt(inv.error()), t("cfgcheck.invalid", {{"error", t("cfgcheck.rt_timeout")}}));

    // A file that an editor started with a byte-order mark loads; a fault
    // in it is still shown at the line and column the editor shows.
    vorlandmere::testing::write_file(dir / "bom.toml", "\xef\xbb\xbf[rootkit]\nenabled = false\n");
    auto bom = load_config(dir / "bom.toml");
    // The streamed text is evaluated just when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(bom.is_ok()) << config_error_fmt(bom.error());
    // The factory record has this switch on, so reading false proves that the header right after
    // the mark was recognised.
    EXPECT_FALSE(bom->rootkit.enabled);
    vorlandmere::testing::write_file(dir / "bom_bad.toml", "\xef\xbb\xbf[realtime]\nworkers = -1\n");
    auto bom_bad = load_config(dir / "bom_bad.toml");
    ASSERT_TRUE(bom_bad.is_err());
    EXPECT_NE(config_error_fmt(bom_bad.error()).find("Error de sintaxis TOML en la línea 2, columna 11"), std::string::npos);

    // The hand-written factory file and the defaults in code must describe the same record;
    // changing a default in one place without the other fails here.
    std::string factory = vorlandmere::testing::read_file(std::string(VORLANDMERE_TEST_DATA_DIR) + "/factory.toml");
    vorlandmere::testing::write_file(dir / "factory.toml", factory);
    EXPECT_EQ(load_config(dir / "factory.toml").value(), config_default());
}

// The enrolment token never shows in a reading error: neither the value in
// the message nor in the quoted line, whatever form the faulty line takes.
TEST(ConfigLoad, EnrollTokenIsMaskedInReadingErrors) {
    struct Case {
        const char* name;
        std::string text;
        std::string secret;
    };
    // The forms differ in how the token can be recognised. The dotted key has no [console] header
    // above it, the positional form has no key name and puts the token third in the array, and the
    // unterminated string fails in the parser before there is a value to speak of. Masking that
    // looked just for a quoted value after the key would miss several of them.
    const std::vector<Case> cases = {
        {"integer", "[console]\nenroll_token = 123456\n", "123456"},
        {"float", "[console]\nenroll_token = 31.4159\n", "31.4159"},
        {"dotted from the root", "console.enroll_token = 424242\n", "424242"},
        {"positional form", "console = [false, \"https://c.example\", 987654]\n", "987654"},
        {"unterminated string", "[console]\nenroll_token = \"abc123\n", "abc123"},
    };
    vorlandmere::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorlandmere::testing::write_file(dir / "c.toml", c.text);
        auto r = load_config(dir / "c.toml");
        ASSERT_TRUE(r.is_err());
        const std::string shown = config_error_fmt(r.error());
        // Absence alone would also hold if the whole line were dropped, so the next two checks
        // demand the mask and the place of the fault as well.
        EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
        EXPECT_NE(shown.find(kMaskedSecret), std::string::npos) << shown;
        EXPECT_NE(shown.find("Error de sintaxis TOML en la línea"), std::string::npos) << shown;
    }
    // The position named is the one in the file: the same fault under a key
    // of the same length that is no secret is reported at the same line and
    // column.
    const auto position = [&](const std::string& text) {
        // Keeps the first printed line, the one with line and column, since the quoted lines below
        // it are expected to differ between the two keys.
        vorlandmere::testing::write_file(dir / "c.toml", text);
        const std::string shown = config_error_fmt(load_config(dir / "c.toml").error());
        return shown.substr(0, shown.find('\n'));
    };
    // Masking must not move the reported place. In the last tail the stray x stands in column 22:
    // 12 letters of key, " = ", five characters of quoted value and a space come before it. Were
    // the column counted after the value had been swapped for the mask, it would shift by the
    // difference in length. The middle tail adds non-ASCII text and a further line with quotes
    // after the unterminated string.
    for (const char* tail : {" = \"abc123\n", " = \"abc123 y más texto tras el valor\nurl = \"x\"\n", " = \"abc\" x\n"}) {
        SCOPED_TRACE(tail);
        EXPECT_EQ(position(std::string("[console]\nenroll_token") + tail),
                  position(std::string("[console]\nenroll_tokez") + tail));
    }
    // Other keys still show what was wrong.
    vorlandmere::testing::write_file(dir / "c.toml", "[console]\ninterval_secs = \"sesenta\"\n");
    // interval_secs sits in the same [console] table as the token, so masking goes by the key and
    // does not blank the whole section.
    const std::string shown = config_error_fmt(load_config(dir / "c.toml").error());
    EXPECT_NE(shown.find("sesenta"), std::string::npos) << shown;
}
