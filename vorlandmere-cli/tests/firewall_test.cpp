/*
 * Tests the firewall commands at two levels. In the Firewall fixture a command is called directly
 * with a config file in a temporary folder, a fake service with scripted replies, and captured
 * output; the tests then compare the printed text, the settings read back from the file, and the
 * list of requests the service received. In FirewallProgram the built program runs inside a
 * sandbox, partly on a tmux terminal, so that the confirmation question, exit status and session
 * language are seen as a user meets them. Replies are built from one JSON text that tests adjust
 * by exact search and replace.
 */
#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "program_in_sandbox.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/zivize/entry.hpp"
#include "vorlandmere/zivize/firewall.hpp"

namespace vorlandmere::zivize {
namespace {

using client::testing::error_reply;
using client::testing::FakeService;
using client::testing::ok_reply;
using client::testing::ScriptedReply;

// A firewall status reply with two rules, one exception, one throttled and
// one C2 address.
std::string estado_json(bool activo, const std::string& pendiente = "null", const std::string& modo = "principal",
                        const std::string& otros = "[]", const std::string& ssh = "[]", const std::string& error = "null") {
    // Apart from modo, which is quoted here, the string arguments are pasted in as raw JSON:
    // pendiente is null or a number such as 42, otros and ssh are arrays, and error is null or a
    // text with its own quotes. Tests look up pieces such as "sin_confirmar":false in the result,
    // so their spelling and neighbours must stay as they are.
    return std::string(R"({"habilitado":true,"activo":)") + (activo ? "true" : "false") + R"(,"modo":")" + modo +
           R"(","otros":)" + otros + R"(,"pendiente_segundos":)" + pendiente +
           R"(,"sin_confirmar":false,"revertido":false,"error":)" + error +
           R"(,"reglas":2,"excepciones":1,"castigados":["198.51.100.4"],"c2":1,"c2_lista":["203.0.113.9"],"sesiones_ssh":)" +
           ssh + R"(,"nft_disponible":true})";
}

// Reads the Spanish catalog directly, whatever language the session has, so an expected line
// follows the catalog when its wording is edited.
std::string t(const char* key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang::Es, key, args); }

struct Captured {
    std::string out;
    Result<uint8_t, client::ClientError> result = uint8_t{255};
    // Empty on success, so comparing it with "" also checks that the command did not fail.
    std::string error() const { return result.is_err() ? client::to_string(result.error()) : ""; }
};

class Firewall : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected lines are the Spanish catalog's.
        setenv("VORLANDMERE_ANV_LANG", "es_ES.UTF-8", 1);
        // This skip comes before null_in_ is opened. TearDown still runs after a skip, which is
        // why it checks the pointer before closing it.
        if (i18n::current_lang() != i18n::Lang::Es) GTEST_SKIP() << "language already fixed";
        // /dev/null is no terminal and is at its end from the start, so a command that uses it as
        // input cannot ask a question or wait for an answer.
        null_in_ = std::fopen("/dev/null", "r");
        write_config([](config::Firewall&) {});
    }
    void TearDown() override {
        if (null_in_) std::fclose(null_in_);
    }

    template <class F>
    void write_config(F edit) {
        // Starts from the defaults and not from the stored file, so each call throws away what
        // earlier commands saved. Loops rely on this to begin every round from the same settings.
        config::Config c = config::config_default();
        edit(c.firewall);
        ASSERT_TRUE(config::escribir_configuracion(config_path_, c).is_ok());
    }
    // Reads the file back from disk, so tests see what was really saved. If it does not load, the
    // failure is recorded and default settings are returned, which lets the test go on to its
    // other checks.
    config::Firewall stored() const {
        auto c = config::load_config(config_path_);
        EXPECT_TRUE(c.is_ok());
        return c.is_ok() ? c->firewall : config::Firewall{};
    }
    // Equal digests before and after a command show that the content did not change. A rewrite
    // with the same bytes would go unnoticed.
    std::string file_digest() const {
        auto text = read_file(config_path_);
        return text.is_ok() ? sha256_hex(*text) : "";
    }

    FakeService& fake(std::vector<ScriptedReply> script) {
        // The old service has to go before the new one is built, because both listen on the same
        // socket path. The requests it recorded go with it, so a test that calls this again counts
        // from zero.
        fake_.reset();
        fake_.emplace(client::testing::FakeServiceOptions{dir_ / "s.sock", std::move(script)});
        auto fd = client::conectar_servicio(fake_->path());
        if (!fd) ADD_FAILURE() << client::to_string(fd.error());
        // Replaces the connection too: the former backend was tied to the service just removed.
        backend_ = client::Daemon{std::move(*fd)};
        return *fake_;
    }
    // The service with an apply that waits for nothing.
    FakeService& applying() {
        // The reply is active with no countdown, so the command prints the applied line and asks
        // nothing. Being repeated, it serves tests that apply several times.
        return fake({ScriptedReply::reply(ok_reply(estado_json(true))).for_cmd("firewall_apply").repeated()});
    }

    // Without an `in` the command reads from /dev/null, the case of a script. Tests that need an
    // answer pass the terminal side of a pty instead.
    Captured run(ComandoFirewall sub, std::FILE* in = nullptr) {
        char* buf = nullptr;
        std::size_t len = 0;
        std::FILE* f = open_memstream(&buf, &len);
        Captured r;
        // The last member is the file that takes the user's on or off choice; it is kept in the
        // temporary folder, where a test can read it.
        r.result = cmd_firewall(backend_, config_path_, sub, FirewallIo{f, in ? in : null_in_, dir_ / "eleccion"});
        std::fclose(f);
        r.out.assign(buf, len);
        std::free(buf);
        return r;
    }

    // The `cmd` of each request the fake received, in order.
    static std::vector<std::string> cmds(const FakeService& f) { return testing::request_cmds(f); }

    // Must stay the first member: config_path_ is built from it, and members are initialised in
    // order of declaration. It is also destroyed last, after the fake service whose socket lies in
    // it.
    vorlandmere::testing::TempDir dir_;
    std::string config_path_ = dir_ / "c.toml";
    std::optional<FakeService> fake_;
    client::Backend backend_ = client::Daemon{};
    std::FILE* null_in_ = nullptr;
};

using Apply = std::vector<std::string>;

TEST_F(Firewall, RulePositions) {
    struct Case {
        std::optional<uint64_t> pos;
        std::vector<std::string> expected;
    };
    const std::string a = "permitir entrada tcp puerto 22", b = "permitir entrada udp puerto 53",
                      n = "descartar entrada tcp puerto 23";
    // Positions count from 1 and name the place the new rule will have. With a and b stored, 2
    // puts n between them and 3 puts it after both. 0 is taken as 1, and 99 or no position at all
    // appends.
    for (const Case& c : {Case{1, {n, a, b}}, Case{0, {n, a, b}}, Case{2, {a, n, b}}, Case{3, {a, b, n}},
                          Case{99, {a, b, n}}, Case{std::nullopt, {a, b, n}}}) {
        write_config([&](config::Firewall& fw) { fw.reglas = {a, b}; });
        FakeService& f = applying();
        // The rule arrives as separate words, as a shell passes them, and is stored as one text
        // joined by spaces.
        auto r = run(firewall_cmd::Reglas{reglas_cmd::Agregar{c.pos, {"descartar", "entrada", "tcp", "puerto", "23"}}});
        ASSERT_TRUE(r.result.is_ok()) << r.error();
        // 1000 in the failure text marks the case with no position.
        EXPECT_EQ(stored().reglas, c.expected) << (c.pos ? *c.pos : 1000);
        EXPECT_EQ(cmds(f), Apply{"firewall_apply"});
        EXPECT_EQ(r.out, t("fw.applied") + "\n");
    }
}

TEST_F(Firewall, RemovalByNumber) {
    // Two rules and three exceptions of different kinds, so valid numbers run from 1 to 2 for
    // rules and from 1 to 3 for exceptions. The refused numbers below sit just outside: 0 and 3, 0
    // and 4.
    auto four = [](config::Firewall& fw) {
        fw.reglas = {"permitir entrada tcp puerto 22", "permitir entrada udp puerto 53"};
        fw.excepciones = {"192.0.2.7"};
        fw.excepciones_temporales = {"198.51.100.0/24 hasta 2030-01-01T00:00"};
        fw.interfaces_confianza = {"eth1"};
    };
    write_config(four);
    const std::string before = file_digest();
    FakeService& f = applying();
    struct Bad {
        bool rules;
        uint64_t n;
    };
    // Numbers the listing does not show.
    for (const Bad& b : {Bad{true, 0}, Bad{true, 3}, Bad{false, 0}, Bad{false, 4}}) {
        ComandoReglas q = reglas_cmd::Quitar{b.n};
        auto r = b.rules ? run(firewall_cmd::Reglas{q}) : run(firewall_cmd::Excepciones{q});
        EXPECT_EQ(r.error(), t("fw.no_such_item", {{"n", std::to_string(b.n)}}));
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(file_digest(), before);
    // A refused number must be caught before saving and applying: the file is unchanged and the
    // service has heard nothing.
    EXPECT_TRUE(cmds(f).empty());

    auto r = run(firewall_cmd::Reglas{reglas_cmd::Quitar{1}});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(r.out, t("fw.removed", {{"item", "permitir entrada tcp puerto 22"}}) + "\n" + t("fw.applied") + "\n");
    EXPECT_EQ(stored().reglas, std::vector<std::string>{"permitir entrada udp puerto 53"});

    // Every line of the exception listing goes by its own number, whatever
    // its kind: permanent, temporary, interface.
    struct Kind {
        uint64_t n;
        std::string shown;
        // One of the three counts is 0 in each case and the others stay 1, which shows that the
        // number reached the right list and took nothing else.
        std::size_t permanent, temporary, interfaces;  // what is left
    };
    // One numbering runs through the three lists in listing order. Number 2 passes the single
    // permanent address and lands on the temporary one; number 3 passes both and lands on the
    // interface.
    for (const Kind& k : {Kind{1, "192.0.2.7", 0, 1, 1},
                          Kind{2, t("fw.exception.temporary", {{"address", "198.51.100.0/24"}, {"end", "2030-01-01T00:00"}}), 1, 0, 1},
                          Kind{3, t("fw.exception.iface", {{"name", "eth1"}}), 1, 1, 0}}) {
        // Puts all the entries back, since the round before removed one and the numbers would have
        // moved.
        write_config(four);
        r = run(firewall_cmd::Excepciones{reglas_cmd::Quitar{k.n}});
        ASSERT_TRUE(r.result.is_ok()) << r.error();
        EXPECT_EQ(r.out, t("fw.removed", {{"item", k.shown}}) + "\n" + t("fw.applied") + "\n") << k.n;
        const config::Firewall fw = stored();
        EXPECT_EQ(fw.excepciones.size(), k.permanent) << k.n;
        EXPECT_EQ(fw.excepciones_temporales.size(), k.temporary) << k.n;
        EXPECT_EQ(fw.interfaces_confianza.size(), k.interfaces) << k.n;
    }
    // One apply for the rule and one for each of the three exceptions. The four refused removals
    // add none.
    EXPECT_EQ(cmds(f), (Apply{"firewall_apply", "firewall_apply", "firewall_apply", "firewall_apply"}));
}

TEST_F(Firewall, ListingsAreNumbered) {
    write_config([](config::Firewall& fw) {
        fw.reglas = {"allow in tcp port 22"};
        fw.excepciones = {"192.0.2.7", "10.0.0.0/8"};
        // The second has ended: gone from the kernel, not listed.
        fw.excepciones_temporales = {"198.51.100.0/24 hasta 2030-01-01T00:00", "198.51.100.9 hasta 2020-01-01T00:00"};
        fw.interfaces_confianza = {"eth1"};
    });
    FakeService& f = applying();
    auto r = run(firewall_cmd::Excepciones{reglas_cmd::Listar{}});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // The ended entry takes no number, so the interface is 4 and not 5. Numbers run on from the
    // two permanent addresses through the temporary one.
    EXPECT_EQ(r.out, "  1. 192.0.2.7\n  2. 10.0.0.0/8\n  3. 198.51.100.0/24 hasta 2030-01-01T00:00\n  4. " +
                         t("fw.exception.iface", {{"name", "eth1"}}) + "\n");
    r = run(firewall_cmd::Reglas{reglas_cmd::Listar{}});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // Spanish display words in a Spanish session, whatever the stored words.
    EXPECT_EQ(r.out, "  1. permitir entrada tcp puerto 22\n");

    write_config([](config::Firewall& fw) { fw.reglas.clear(); });
    // An empty list is named in words that agree with it.
    r = run(firewall_cmd::Reglas{reglas_cmd::Listar{}});
    EXPECT_EQ(r.out, "(ninguna regla)\n");
    r = run(firewall_cmd::Excepciones{reglas_cmd::Listar{}});
    EXPECT_EQ(r.out, "(ninguna excepción)\n");
    // A listing only asks the service whether what it shows is in force.
    EXPECT_EQ(cmds(f), (Apply{"firewall_status", "firewall_status"}));
}

// After a revert, or a start that put the confirmed settings back, the
// saved entries are not the ones in force, and the listings say so; during
// probation they are in force.
TEST_F(Firewall, ListingsMarkSavedEntriesNotInForce) {
    write_config([](config::Firewall& fw) {
        fw.reglas = {"permitir entrada tcp puerto 443"};
        fw.excepciones = {"192.0.2.7"};
    });
    // Takes the usual reply and turns sin_confirmar on when asked. The countdown is passed
    // separately, because the two together decide whether the saved entries are in force.
    auto estado = [](bool sin_confirmar, const std::string& pendiente) {
        std::string e = estado_json(true, pendiente);
        const std::string flag = R"("sin_confirmar":false)";
        if (sin_confirmar) e.replace(e.find(flag), flag.size(), R"("sin_confirmar":true)");
        return e;
    };
    struct Case {
        std::string reply;
        bool marked;
    };
    // Unconfirmed with no countdown left means the saved entries were put aside, so they are
    // marked. Unconfirmed with 30 seconds to go is probation, and confirmed settings are in force;
    // neither gets the mark.
    for (const Case& c : {Case{estado(true, "null"), true}, Case{estado(true, "30"), false},
                          Case{estado(false, "null"), false}}) {
        // Repeated, because the rule listing and the exception listing each ask for the status.
        fake({ScriptedReply::reply(ok_reply(c.reply)).for_cmd("firewall_status").repeated()});
        const std::string mark = c.marked ? t("fw.saved_not_in_force") + "\n" : "";
        EXPECT_EQ(run(firewall_cmd::Reglas{reglas_cmd::Listar{}}).out, mark + "  1. permitir entrada tcp puerto 443\n")
            << c.reply;
        EXPECT_EQ(run(firewall_cmd::Excepciones{reglas_cmd::Listar{}}).out, mark + "  1. 192.0.2.7\n") << c.reply;
    }
}

TEST_F(Firewall, ProfilesAddTheirRulesOnce) {
    FakeService& f = applying();
    write_config([](config::Firewall& fw) { fw.reglas = {"descartar entrada tcp puerto 23"}; });
    // The second round must find the profile's rules already there. If it added them again, the
    // list below would have five entries instead of three.
    for (int i = 0; i < 2; ++i) {
        auto r = run(firewall_cmd::Perfil{"estricto"});
        ASSERT_TRUE(r.result.is_ok()) << r.error();
    }
    config::Firewall fw = stored();
    // The user's own rule stays in front and the profile's two rules follow it.
    EXPECT_EQ(fw.reglas, (std::vector<std::string>{"descartar entrada tcp puerto 23", "permitir entrada tcp puerto 22",
                                                   "permitir salida tcp puerto 80,443"}));
    EXPECT_EQ(fw.perfil, "estricto");
    EXPECT_EQ(fw.entrada, "descartar");
    EXPECT_EQ(fw.salida, "descartar");
    // servidor after estricto: its one rule is already there; output opens.
    ASSERT_TRUE(run(firewall_cmd::Perfil{"servidor"}).result.is_ok());
    EXPECT_EQ(stored().reglas.size(), 3u);
    EXPECT_EQ(stored().salida, "permitir");
    // Two applies for estricto and one for servidor: choosing a profile applies it even when it
    // adds no rule.
    EXPECT_EQ(cmds(f).size(), 3u);

    const std::string before = file_digest();
    // Profile names match exactly: a capital letter, the English word and the empty name are all
    // refused, and nothing is saved or sent.
    for (const char* name : {"Estricto", "strict", ""}) {
        auto r = run(firewall_cmd::Perfil{name});
        EXPECT_EQ(r.error(), t("fw.profile.unknown", {{"name", name}}));
    }
    EXPECT_EQ(file_digest(), before);
    EXPECT_EQ(cmds(f).size(), 3u);
}

TEST_F(Firewall, AddressEntriesAndInterfaces) {
    struct Case {
        const char* text;
        bool address;
    };
    for (const Case& c : {Case{"192.0.2.7", true}, Case{"10.0.0.0/8", true}, Case{"2001:db8::1", true},
                          Case{"192.0.2.7 hasta", true}, Case{"eth1", false}, Case{"10.0.0.256", false},
                          Case{"eth*", false}, Case{"::ffff:192.0.2.1", true}, Case{"", false}})
        EXPECT_EQ(is_address_entry(c.text), c.address) << c.text;

    FakeService& f = applying();
    // An interface name goes to the trusted interfaces, not to the address list, so the position 1
    // given here does not shift the addresses added next.
    auto r = run(firewall_cmd::Excepciones{reglas_cmd::Agregar{1, {"eth1"}}});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    r = run(firewall_cmd::Excepciones{reglas_cmd::Agregar{std::nullopt, {"10.0.0.0/8"}}});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    r = run(firewall_cmd::Excepciones{reglas_cmd::Agregar{1, {"192.0.2.7"}}});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    r = run(firewall_cmd::Excepciones{reglas_cmd::Agregar{99, {"2001:db8::1"}}});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    config::Firewall fw = stored();
    EXPECT_EQ(fw.interfaces_confianza, std::vector<std::string>{"eth1"});
    EXPECT_EQ(fw.excepciones, (std::vector<std::string>{"192.0.2.7", "10.0.0.0/8", "2001:db8::1"}));
    EXPECT_EQ(cmds(f).size(), 4u);

    // Refused by the check: the file stays as it was and nothing is sent.
    const std::string before = file_digest();
    struct Bad {
        std::vector<std::string> words;
        std::string cause;
    };
    for (const Bad& b : {Bad{{"10.0.0.256"}, t("cfgcheck.fw_address", {{"error", config::parse_fw_address("10.0.0.256").error()}})},
                         Bad{{"eth*"}, t("cfgcheck.fw_trusted_iface", {{"iface", "eth*"}})},
                         Bad{{"192.0.2.7", "x"}, t("cfgcheck.fw_address", {{"error", config::parse_fw_address("192.0.2.7 x").error()}})}}) {
        r = run(firewall_cmd::Excepciones{reglas_cmd::Agregar{1, b.words}});
        EXPECT_EQ(r.error(), t("cli.config.invalid") + ": " + b.cause) << b.words[0];
    }
    EXPECT_EQ(file_digest(), before);
    EXPECT_EQ(cmds(f).size(), 4u);
}

TEST_F(Firewall, TemporaryAllowance) {
    FakeService& f = applying();
    // The clock is read on both sides of the command, because the minute may change while it runs.
    // The stored end has to match the one computed from either reading.
    const int64_t start = utc_now().unix_seconds;
    auto r = run(firewall_cmd::PermitirTemporal{"192.0.2.7", 1});
    const int64_t end = utc_now().unix_seconds;
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    const auto& temp = stored().excepciones_temporales;
    ASSERT_EQ(temp.size(), 1u);
    EXPECT_TRUE(temp[0] == "192.0.2.7 hasta " + temporary_end_time(start, 1).value() ||
                temp[0] == "192.0.2.7 hasta " + temporary_end_time(end, 1).value())
        << temp[0];

    // 0 hours would end within the minute it is made: refused, and so is
    // an end past the year 9999, both before anything is written.
    const std::string before = file_digest();
    r = run(firewall_cmd::PermitirTemporal{"192.0.2.7", 0});
    EXPECT_EQ(r.error(), t("fw.temporary_zero"));
    // 4294967295 is the largest 32-bit unsigned number; that many hours is about 490,000 years.
    r = run(firewall_cmd::PermitirTemporal{"192.0.2.7", 4294967295u});
    EXPECT_EQ(r.error(), t("fw.temporary_too_far", {{"hours", "4294967295"}}));
    EXPECT_EQ(file_digest(), before);
    EXPECT_EQ(cmds(f), Apply{"firewall_apply"});
}

// "<address> hasta <end>" typed as an exception is a temporary one; one
// that would outlast the kernel's cap on an element's time is refused with
// the cap named, typed or asked for in hours, before anything is written.
TEST_F(Firewall, TemporaryExceptionTypedAndTheKernelsCap) {
    FakeService& f = applying();
    const int64_t now = utc_now().unix_seconds;
    // Computed from the present time, so the entry lies in the future and well within the cap
    // whenever the test runs.
    const std::string end = temporary_end_time(now, 24).value();
    auto r = run(firewall_cmd::Excepciones{reglas_cmd::Agregar{std::nullopt, {"192.0.2.67", "hasta", end}}});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // The typed word "hasta" makes the entry temporary. It is stored in that list alone, as the
    // next check on the permanent list shows.
    EXPECT_EQ(stored().excepciones_temporales, std::vector<std::string>{"192.0.2.67 hasta " + end});
    EXPECT_TRUE(stored().excepciones.empty());

    const std::string before = file_digest();
    const std::string far = temporary_end_time(now, 2000).value();
    // 2000 hours is a little over 83 days, past the cap of 49. "until" is accepted as well, and
    // the message shows the entry with "hasta", the word used for storing.
    r = run(firewall_cmd::Excepciones{reglas_cmd::Agregar{std::nullopt, {"192.0.2.68", "until", far}}});
    EXPECT_EQ(r.error(), t("fwrule.temp_too_long", {{"text", "192.0.2.68 hasta " + far}, {"days", "49"}}));
    r = run(firewall_cmd::PermitirTemporal{"192.0.2.69", 2000});
    // The command works out the end time itself and the minute may differ from the test's, so only
    // the first 20 characters are compared; the cap is then looked for separately.
    EXPECT_TRUE(r.error().starts_with(t("fwrule.temp_too_long", {{"text", "192.0.2.69 hasta "}, {"days", "49"}})
                                          .substr(0, 20)))
        << r.error();
    EXPECT_NE(r.error().find("49"), std::string::npos) << r.error();
    EXPECT_EQ(file_digest(), before);
    EXPECT_EQ(cmds(f), Apply{"firewall_apply"});
}

TEST_F(Firewall, EndTimes) {
    // The first second of the year 10000 in UTC, the earliest end that no longer fits a four-digit
    // year.
    const int64_t year10000 = days_from_civil(10000, 1, 1) * 86400;
    struct Case {
        int64_t now;
        uint64_t hours;
        const char* expected;  // nullptr: refused
    };
    // Seconds are dropped, not rounded: 1772906759 is 18:05:59 and gives 18:05 a day later. At the
    // upper limit, 3601 seconds before the year 10000 plus one hour is 9999-12-31T23:59:59 and
    // passes; one second later the end is the new year itself and is refused.
    for (const Case& c : {Case{0, 0, "1970-01-01T00:00"}, Case{59, 0, "1970-01-01T00:00"},
                          Case{1772906759, 24, "2026-03-08T18:05"}, Case{1772906700, 1, "2026-03-07T19:05"},
                          Case{year10000 - 3600 - 1, 1, "9999-12-31T23:59"}, Case{year10000 - 3600, 1, nullptr},
                          Case{0, 4294967295u, nullptr}, Case{year10000, 0, nullptr}}) {
        auto r = temporary_end_time(c.now, c.hours);
        if (c.expected) {
            ASSERT_TRUE(r.is_ok()) << c.now;
            EXPECT_EQ(*r, c.expected);
        } else {
            EXPECT_TRUE(r.is_err()) << c.now;
        }
    }
}

TEST_F(Firewall, BlockAndUnblock) {
    const std::string ip = "203.0.113.9";
    // The address stands twice with another between, so a removal that stopped at the first match
    // would leave one behind.
    write_config([&](config::Firewall& fw) { fw.bloqueadas = {ip, "198.51.100.1", ip}; });
    // In the C2 list and twice in the blocked list: one apply removes both.
    FakeService* f = &fake({ScriptedReply::reply(ok_reply("true")).for_cmd("firewall_c2_remove"),
                            ScriptedReply::reply(ok_reply(estado_json(true))).for_cmd("firewall_apply").repeated()});
    auto r = run(firewall_cmd::Desbloquear{ip});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // The C2 removal is reported before the apply, in the order in which the two requests were
    // sent.
    EXPECT_EQ(r.out, t("fw.c2.removed", {{"ip", ip}}) + "\n" + t("fw.applied") + "\n");
    EXPECT_EQ(stored().bloqueadas, std::vector<std::string>{"198.51.100.1"});
    EXPECT_EQ(cmds(*f), (Apply{"firewall_c2_remove", "firewall_apply"}));

    // Only a C2 block: nothing to save or apply.
    f = &fake({ScriptedReply::reply(ok_reply("true")).for_cmd("firewall_c2_remove")});
    r = run(firewall_cmd::Desbloquear{ip});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // The step above already took the address out of the file, so the C2 request is all that
    // remains to be done. The script has no reply for an apply.
    EXPECT_EQ(cmds(*f), Apply{"firewall_c2_remove"});

    // In neither list.
    const std::string before = file_digest();
    // "false" is the service's answer that the address was not among the C2 blocks. Since the file
    // does not list it either, the command fails.
    f = &fake({ScriptedReply::reply(ok_reply("false")).for_cmd("firewall_c2_remove")});
    r = run(firewall_cmd::Desbloquear{"192.0.2.1"});
    EXPECT_EQ(r.error(), t("fw.not_blocked", {{"ip", "192.0.2.1"}}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cmds(*f), Apply{"firewall_c2_remove"});

    // No address at all: it says so, not that it is not blocked, and asks
    // nothing of the service.
    f = &fake({});
    r = run(firewall_cmd::Desbloquear{"10.0.0.256"});
    EXPECT_EQ(r.error(), config::parse_fw_address("10.0.0.256").error());
    EXPECT_TRUE(cmds(*f).empty());

    // A refused C2 removal ends the command before the file is read.
    f = &fake({ScriptedReply::reply(error_reply("denegado")).for_cmd("firewall_c2_remove")});
    // This address is in the file's blocked list, so the unchanged digest shows that the refusal
    // came before the entry was removed.
    r = run(firewall_cmd::Desbloquear{"198.51.100.1"});
    EXPECT_EQ(r.error(), "denegado");
    EXPECT_EQ(file_digest(), before);

    // Networks of both families, and an entry written another way: no C2
    // question (C2 blocks are single hosts), the entry goes.
    struct Net {
        std::string stored, typed;
    };
    for (const Net& n : {Net{"203.0.113.0/24", "203.0.113.0/24"}, Net{"2001:db8::/32", "2001:db8::/32"},
                         Net{"2001:db8::/32", "2001:DB8:0::/32"}, Net{"198.51.100.1/32", "198.51.100.1"}}) {
        write_config([&](config::Firewall& fw) { fw.bloqueadas = {n.stored, "192.0.2.1"}; });
        f = &fake({ScriptedReply::reply(ok_reply("false")).for_cmd("firewall_c2_remove"),
                   ScriptedReply::reply(ok_reply(estado_json(true))).for_cmd("firewall_apply")});
        r = run(firewall_cmd::Desbloquear{n.typed});
        ASSERT_TRUE(r.result.is_ok()) << n.typed << ": " << r.error();
        EXPECT_EQ(stored().bloqueadas, std::vector<std::string>{"192.0.2.1"}) << n.typed;
        const bool host = n.typed.find('/') == std::string::npos;
        EXPECT_EQ(cmds(*f), host ? (Apply{"firewall_c2_remove", "firewall_apply"}) : Apply{"firewall_apply"}) << n.typed;
    }

    // Blocking appends as typed, duplicates included.
    write_config([](config::Firewall& fw) { fw.bloqueadas = {"198.51.100.1"}; });
    f = &applying();
    ASSERT_TRUE(run(firewall_cmd::Bloquear{"198.51.100.1"}).result.is_ok());
    EXPECT_EQ(stored().bloqueadas, (std::vector<std::string>{"198.51.100.1", "198.51.100.1"}));
}

TEST_F(Firewall, ApplyWithoutConfirmation) {
    struct Case {
        std::string reply;
        std::string out;
        std::string error;
    };
    // An error in the reply outranks the state. The third reply is inactive like the second, but
    // it gives the command's error and prints nothing instead of the "off" line.
    for (const Case& c : {Case{estado_json(true), t("fw.applied") + "\n", ""},
                          Case{estado_json(false), t("fw.off") + "\n", ""},
                          Case{estado_json(false, "null", "principal", "[]", "[]", R"("nft falló")"), "",
                               t("fw.apply_failed", {{"error", "nft falló"}})}}) {
        FakeService& f = fake({ScriptedReply::reply(ok_reply(c.reply)).for_cmd("firewall_apply")});
        auto r = run(firewall_cmd::Aplicar{});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(cmds(f), Apply{"firewall_apply"});
    }
}

// The fullest reply to an apply: 42 seconds to confirm, another firewall present and an open SSH
// session. The command has a warning, a note and a question to print.
const std::string kPending = estado_json(true, "42", "complementario", R"(["otro-cortafuegos"])", R"(["192.0.2.50:22"])");
// After the countdown reverted the change.
const std::string kReverted = [] {
    // Both flags are replaced in one go, which works because estado_json writes them next to each
    // other in this order.
    std::string e = estado_json(true);
    const std::string was = R"("sin_confirmar":false,"revertido":false)";
    e.replace(e.find(was), was.size(), R"("sin_confirmar":true,"revertido":true)");
    return e;
}();

TEST_F(Firewall, PendingWithoutTerminalIsLeftPending) {
    FakeService& f = fake({ScriptedReply::reply(ok_reply(kPending)).for_cmd("firewall_apply")});
    auto r = run(firewall_cmd::Aplicar{});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // The countdown keeps running: the user is told of it, but neither a confirm nor a revert is
    // sent, and the command still succeeds.
    EXPECT_EQ(r.out, t("fw.warn.complementary", {{"others", "otro-cortafuegos"}}) + "\n" +
                         t("fw.antilockout", {{"sessions", "192.0.2.50:22"}}) + "\n" +
                         t("fw.pending_noninteractive", {{"secs", "42"}}) + "\n");
    EXPECT_EQ(cmds(f), Apply{"firewall_apply"});
}

TEST_F(Firewall, PendingOnTerminalAsks) {
    struct Case {
        std::string typed;   // what the user types on the terminal
        std::string sent;    // the request that follows the apply
        std::string line;    // the last line printed
        bool confirm_fails = false;
    };
    // The question ends in a space with no newline. The output is captured apart from the
    // terminal, so the typed answer is not in it and the closing line follows directly.
    const std::string ask = t("fw.pending_ask", {{"secs", "42"}}) + " ";
    // Only a whole yes word confirms, in either letter case and with blanks around it. "yes
    // please", an empty line and end of input all revert, so silence never keeps a change that
    // might lock the user out.
    for (const Case& c : {Case{" YES \n", "firewall_confirm", t("fw.confirmed")},
                          Case{"S\xc3\x8d\n", "firewall_confirm", t("fw.confirmed")},
                          Case{"Y\n", "firewall_confirm", t("fw.confirmed")},
                          Case{"si\n", "firewall_confirm", t("fw.confirmed")},
                          Case{"n\n", "firewall_revert", t("fw.reverted")},
                          Case{"no\n", "firewall_revert", t("fw.reverted")},
                          Case{"yes please\n", "firewall_revert", t("fw.reverted")},
                          Case{"\n", "firewall_revert", t("fw.reverted")},
                          Case{"\x04", "firewall_revert", t("fw.reverted")},  // end of input
                          // Refused after the countdown reverted it: the service says so.
                          Case{"yes\n", "firewall_confirm", t("fw.expired"), true}}) {
        // A pseudo-terminal pair: the command reads from the slave side, which is a real terminal
        // to it, while the test types on the master side.
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        std::FILE* in = fdopen(slave, "r");
        ASSERT_NE(in, nullptr);
        // Typed before the command starts; the terminal holds the text until it is read. That is
        // also how the byte \x04 becomes end of input, as Ctrl-D does on a keyboard.
        ASSERT_EQ(write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
        // Confirm and revert are both scripted in every case, so the recorded request shows the
        // command's own decision. The status reply is there for the case where the confirm is
        // refused.
        FakeService& f = fake({ScriptedReply::reply(ok_reply(kPending)).for_cmd("firewall_apply"),
                               ScriptedReply::reply(c.confirm_fails ? error_reply("vencido") : ok_reply(estado_json(true)))
                                   .for_cmd("firewall_confirm"),
                               ScriptedReply::reply(ok_reply(estado_json(true))).for_cmd("firewall_revert"),
                               ScriptedReply::reply(ok_reply(kReverted)).for_cmd("firewall_status")});
        auto r = run(firewall_cmd::Aplicar{}, in);
        // Closes the slave descriptor too, as fdopen took it over. The master was never wrapped
        // and is closed by itself.
        std::fclose(in);
        close(master);
        ASSERT_TRUE(r.result.is_ok()) << r.error();
        EXPECT_TRUE(r.out.ends_with(ask + c.line + "\n")) << r.out;
        Apply sent{"firewall_apply", c.sent};
        // A refused confirm makes the command ask for the status. There it reads that the change
        // was reverted, and it reports the expiry as an outcome, not as an error.
        if (c.confirm_fails) sent.push_back("firewall_status");
        EXPECT_EQ(cmds(f), sent) << c.typed;
    }
}

// A yes that does not get its confirmation: the command says what the
// service says, and never that the change went away when nobody answered.
TEST_F(Firewall, YesWithoutAConfirmation) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> after;  // the replies after the apply
        // Empty when the text depends on how the connection failed; the message key is then
        // checked instead of the wording.
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"service gone", {}, ""});
    cases.back().after.push_back(ScriptedReply::hang_up().for_cmd("firewall_confirm"));
    cases.push_back({"refused, still pending", {}, "otro motivo"});
    cases.back().after.push_back(ScriptedReply::reply(error_reply("otro motivo")).for_cmd("firewall_confirm"));
    // The status says that the change is still waiting, so the refusal cannot be the countdown's
    // doing and the service's own words must come through.
    cases.back().after.push_back(ScriptedReply::reply(ok_reply(kPending)).for_cmd("firewall_status"));
    for (Case& c : cases) {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        std::FILE* in = fdopen(slave, "r");
        ASSERT_EQ(write(master, "y\n", 2), 2);
        std::vector<ScriptedReply> script;
        script.push_back(ScriptedReply::reply(ok_reply(kPending)).for_cmd("firewall_apply"));
        for (ScriptedReply& a : c.after) script.push_back(std::move(a));
        fake(std::move(script));
        auto r = run(firewall_cmd::Aplicar{}, in);
        std::fclose(in);
        close(master);
        ASSERT_TRUE(r.result.is_err()) << c.name;
        EXPECT_EQ(r.out.find(t("fw.expired")), std::string::npos) << c.name;
        EXPECT_EQ(r.out.find(t("fw.confirmed")), std::string::npos) << c.name;
        if (c.error.empty()) {
            // The key identifies the message without fixing the cause that is filled into it.
            EXPECT_EQ(r.result.error().head().key, "fw.confirm_unreachable") << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST_F(Firewall, FailedRevertIsTheError) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::FILE* in = fdopen(slave, "r");
    // The answer is no, so the refused request is the revert. Its message must become the
    // command's error, and no line may claim that the change was undone.
    ASSERT_EQ(write(master, "n\n", 2), 2);
    fake({ScriptedReply::reply(ok_reply(kPending)).for_cmd("firewall_apply"),
          ScriptedReply::reply(error_reply("sin cambio pendiente")).for_cmd("firewall_revert")});
    auto r = run(firewall_cmd::Aplicar{}, in);
    std::fclose(in);
    close(master);
    EXPECT_EQ(r.error(), "sin cambio pendiente");
}

TEST_F(Firewall, ConfirmAndRevertCommands) {
    // Two replies for the same command are used up in order: the first confirm succeeds and the
    // second is refused.
    FakeService& f = fake({ScriptedReply::reply(ok_reply(estado_json(true))).for_cmd("firewall_confirm"),
                           ScriptedReply::reply(error_reply("vencido")).for_cmd("firewall_confirm"),
                           ScriptedReply::reply(ok_reply(estado_json(true))).for_cmd("firewall_revert")});
    EXPECT_EQ(run(firewall_cmd::Confirmar{}).out, t("fw.confirmed") + "\n");
    EXPECT_EQ(run(firewall_cmd::Confirmar{}).error(), "vencido");
    EXPECT_EQ(run(firewall_cmd::Revertir{}).out, t("fw.reverted") + "\n");
    EXPECT_EQ(cmds(f), (Apply{"firewall_confirm", "firewall_confirm", "firewall_revert"}));
}

// A revert that also put the file's firewall section back says so.
TEST_F(Firewall, RevertThatRestoredTheFileSaysSo) {
    std::string e = estado_json(true);
    const std::string was = R"("revertido":false)";
    e.replace(e.find(was), was.size(), R"("revertido":true)");
    fake({ScriptedReply::reply(ok_reply(e)).for_cmd("firewall_revert")});
    // The extra line depends on the revertido flag in the reply; the plain revert above, with the
    // flag off, prints the first line alone.
    EXPECT_EQ(run(firewall_cmd::Revertir{}).out, t("fw.reverted") + "\n" + t("svc.fw.file_restored") + "\n");
}

TEST_F(Firewall, StatusLines) {
    // Three replies for one command, used in order by the three runs below: a full one, a reverted
    // one with an error, and an inactive one for the JSON form.
    fake({ScriptedReply::reply(ok_reply(estado_json(true, "42", "complementario", R"(["a","b"])"))).for_cmd("firewall_status"),
          ScriptedReply::reply(ok_reply(R"({"habilitado":true,"activo":false,"modo":"principal","otros":[],)"
                                        R"("pendiente_segundos":null,"sin_confirmar":true,"revertido":true,"error":"x",)"
                                        R"("reglas":0,"excepciones":0,"castigados":[],"c2":0,"c2_lista":[],)"
                                        R"("sesiones_ssh":[],"nft_disponible":false})"))
              .for_cmd("firewall_status"),
          ScriptedReply::reply(ok_reply(estado_json(false))).for_cmd("firewall_status")});
    const i18n::Lang es = i18n::Lang::Es;
    auto r = run(firewall_cmd::Estado{false});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // Throttled and C2 addresses are listed under their counts, four spaces deeper. The countdown
    // comes last.
    EXPECT_EQ(r.out, t("fw.title") + ": " + t("fw.state.on") + "\n  " + t("fw.mode") + ": " + t("fw.mode.complementary") +
                         "\n  " + t("fw.others") + ": a, b\n  " + i18n::tr_plural(es, "fw.count.rules", 2) + "\n  " +
                         i18n::tr_plural(es, "fw.count.exceptions", 1) + "\n  " +
                         i18n::tr_plural(es, "fw.count.bruteforce", 1) + "\n      198.51.100.4\n  " +
                         i18n::tr_plural(es, "fw.count.c2", 1) + "\n      203.0.113.9\n  " +
                         t("fw.pending", {{"secs", "42"}}) + "\n");
    // Reverted for want of confirmation: off, with the note, the error and
    // the missing nft.
    r = run(firewall_cmd::Estado{false});
    // All counts are 0 in this reply, and no count lines appear.
    EXPECT_EQ(r.out, t("fw.title") + ": " + t("fw.state.off") + "\n  " + t("fw.unconfirmed") + "\n  " + t("fw.error") +
                         ": x\n  " + t("fw.no_nft") + "\n");
    r = run(firewall_cmd::Estado{true});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // The JSON form keeps the service's key names and order, and a missing countdown stays visible
    // as null.
    EXPECT_TRUE(r.out.starts_with("{\n  \"habilitado\": true,\n  \"activo\": false,\n")) << r.out;
    EXPECT_NE(r.out.find("\n  \"pendiente_segundos\": null,\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n  \"nft_disponible\": true\n}\n")) << r.out;

    // After a start that applied the confirmed settings over saved ones: it
    // says what happened, and the counts of the saved settings are marked.
    std::string restarted = estado_json(true);
    // 21 is the length of "sin_confirmar":false: 15 for the quoted key, 1 for the colon and 5 for
    // the value.
    restarted.replace(restarted.find(R"("sin_confirmar":false)"), 21, R"("sin_confirmar":true)");
    fake({ScriptedReply::reply(ok_reply(restarted)).for_cmd("firewall_status")});
    r = run(firewall_cmd::Estado{false});
    const std::string mark = " " + t("fw.not_in_force");
    // The mark goes on the rule and exception counts, which come from the saved settings.
    EXPECT_NE(r.out.find("\n  " + i18n::tr_plural(es, "fw.count.rules", 2) + mark + "\n  " +
                         i18n::tr_plural(es, "fw.count.exceptions", 1) + mark + "\n"),
              std::string::npos)
        << r.out;
    // sin_confirmar without revertido means the confirmed settings were put back at a start, and
    // it has a text of its own. The second reply above had both flags and got the other note.
    EXPECT_TRUE(r.out.ends_with("\n  " + t("fw.unconfirmed_at_start") + "\n")) << r.out;
}

TEST_F(Firewall, SwitchingWritesTheAnswerFirst) {
    FakeService& f = applying();
    auto r = run(firewall_cmd::Activar{});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // The choice is kept in two places, this small file and the enabled setting, and both must
    // change with each switch.
    EXPECT_EQ(read_file(dir_ / "eleccion").value_or(""), "activo\n");
    EXPECT_TRUE(stored().enabled);
    r = run(firewall_cmd::Desactivar{});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(read_file(dir_ / "eleccion").value_or(""), "inactivo\n");
    EXPECT_FALSE(stored().enabled);
    EXPECT_EQ(cmds(f).size(), 2u);
}

TEST(FirewallAnswers, YesWords) {
    // The Spanish and English words and their first letters count, with or without the accent. Í
    // is two bytes in UTF-8, so lowering plain ASCII letters would not be enough for it.
    for (const char* yes : {"s", "y", "si", "s\xc3\xad", "yes", " YES ", "S\xc3\x8d", "Si\n", "\tY\r\n"})
        EXPECT_TRUE(is_yes_answer(yes)) << yes;
    // The whole answer has to be a yes word: extra characters, a blank inside or a lone Í make it
    // a no.
    for (const char* no : {"", "n", "no", "yes!", "ye s", "oui", "s\xc3\xad\xc3\xad", "\xc3\x8d"})
        EXPECT_FALSE(is_yes_answer(no)) << no;
}

// The program itself, in a sandbox of its own.
class FirewallProgram : public testing::ProgramInSandbox {
protected:
    // `firewall aplicar` of the program on a tmux terminal of its own; its
    // exit status goes to a file.
    vorlandmere::testing::RunResult tmux(std::vector<std::string> words) const {
        // The -S socket lies in the sandbox, which gives the test a tmux server of its own;
        // kill-server then leaves a developer's sessions alone.
        words.insert(words.begin(), {"/usr/bin/tmux", "-S", *sandbox_ / "tmux.sock"});
        return vorlandmere::testing::run_program(words, {}, 20);
    }
    void apply_on_terminal() {
        // Without this, exit_status would find the file of the round before and return at once
        // with its value.
        std::filesystem::remove(status_file());
        // The shell saves the exit status as soon as the program ends. The sleep keeps the pane
        // open afterwards, so the last lines can still be read from the screen.
        const std::string shell = std::string("'") + VORLANDMERE_ZIVIZE + "' --config '" + config_ +
                                  "' firewall aplicar; echo $? > '" + status_file() + "'; sleep 60";
        ASSERT_EQ(tmux({"new-session", "-d", "-x", "200", "-y", "40", shell}).status, 0);
    }
    // The screen once it shows `text`, or as it is after ten seconds.
    std::string screen_until(const std::string& text) const {
        std::string screen;
        for (int i = 0; i < 200; ++i) {
            // -J joins wrapped lines, so a message longer than the 200 columns can still be found
            // as one piece.
            screen = tmux({"capture-pane", "-p", "-J"}).out;
            if (screen.find(text) != std::string::npos) break;
            usleep(50'000);
        }
        return screen;
    }
    std::string exit_status() const {
        for (int i = 0; i < 200 && !std::filesystem::exists(status_file()); ++i) usleep(50'000);
        // An empty text means that the program did not finish in time; it equals none of the
        // expected values.
        return read_file(status_file()).value_or("");
    }
    std::string status_file() const { return *sandbox_ / "status"; }
};

TEST_F(FirewallProgram, WithoutTheServiceTheFileIsWrittenThenRefused) {
    const std::string state = "/var/lib/vorlandmere/vorlandmere-anv/firewall";
    std::filesystem::create_directories(state);
    auto r = zivize({"--sin-daemon", "firewall", "activar"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlandmere: " + t("client.no_daemon") + "\n");
    // Status 2 does not mean that nothing happened: the choice and the config were both written
    // before the command found no service to apply them.
    EXPECT_EQ(read_file(state + "/eleccion").value_or(""), "activo\n");
    auto c = config::load_config(config_);
    ASSERT_TRUE(c.is_ok());
    EXPECT_TRUE(c->firewall.enabled);

    // An answer file that cannot be written changes nothing else.
    // A plain file where the folder should be.
    std::filesystem::remove_all(state);
    ASSERT_TRUE(write_file_atomic(state, "").is_ok());
    r = zivize({"--sin-daemon", "firewall", "desactivar"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vorlandmere: " + t("client.no_daemon") + "\n");
    c = config::load_config(config_);
    ASSERT_TRUE(c.is_ok());
    // The choice could not be saved this time, yet the config was still switched off, and the
    // error shown is the missing service.
    EXPECT_FALSE(c->firewall.enabled);
}

TEST_F(FirewallProgram, PendingApplyThroughTheSocketWithoutTerminal) {
    // The program takes no socket path from the test, so the fake has to listen where the program
    // looks, and that folder must exist first.
    std::filesystem::create_directories("/run/vorlandmere-anv");
    FakeService f({client::kSocketPath, {ScriptedReply::reply(ok_reply(kPending)).for_cmd("firewall_apply")}});
    auto r = zivize({"firewall", "aplicar"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(t("fw.pending_noninteractive", {{"secs", "42"}}) + "\n")) << r.out;
    ASSERT_EQ(f.requests().size(), 1u);
}

TEST_F(FirewallProgram, RulesInTheSessionsLanguage) {
    auto c = config::load_config(config_);
    ASSERT_TRUE(c.is_ok());
    // One rule is stored in English and one in Spanish, so each session has to translate at least
    // one of them. A French session gets the English words.
    c->firewall.reglas = {"allow in tcp port 22", "descartar entrada desde 203.0.113.0/24"};
    ASSERT_TRUE(config::escribir_configuracion(config_, *c).is_ok());
    struct Case {
        const char* lang;
        std::string out;
    };
    for (const Case& l : {Case{"es_ES.UTF-8", "  1. permitir entrada tcp puerto 22\n  2. descartar entrada desde 203.0.113.0/24\n"},
                          Case{"en_US.UTF-8", "  1. allow in tcp port 22\n  2. drop in from 203.0.113.0/24\n"},
                          Case{"fr_FR.UTF-8", "  1. allow in tcp port 22\n  2. drop in from 203.0.113.0/24\n"}}) {
        setenv("VORLANDMERE_ANV_LANG", l.lang, 1);
        auto r = zivize({"--sin-daemon", "firewall", "reglas", "listar"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, l.out) << l.lang;
    }
}

// The question as a user meets it: the program on a tmux terminal, the
// answer typed into it.
TEST_F(FirewallProgram, QuestionOnATerminal) {
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux";
    // tmux refuses to work without a usable TERM, which a test run may lack.
    setenv("TERM", "xterm", 1);
    std::filesystem::create_directories("/run/vorlandmere-anv");
    struct Case {
        std::string typed;
        std::string sent;
        std::string line;
    };
    // The second case types nothing, so the Enter sent below is the whole answer and must revert.
    for (const Case& c : {Case{" YES ", "firewall_confirm", t("fw.confirmed")},
                          Case{"", "firewall_revert", t("fw.reverted")}}) {
        FakeService f({client::kSocketPath,
                       {ScriptedReply::reply(ok_reply(kPending)).for_cmd("firewall_apply"),
                        ScriptedReply::reply(ok_reply(estado_json(true))).for_cmd("firewall_confirm"),
                        ScriptedReply::reply(ok_reply(estado_json(true))).for_cmd("firewall_revert")}});
        apply_on_terminal();
        const std::string ask = t("fw.pending_ask", {{"secs", "42"}});
        // Waits for the question before typing, so the answer is given to the program while it is
        // asking.
        EXPECT_NE(screen_until(ask).find(ask), std::string::npos);
        // -l sends the text literally; tmux would otherwise look for key names in it.
        if (!c.typed.empty()) tmux({"send-keys", "-l", c.typed});
        tmux({"send-keys", "Enter"});
        const std::string screen = screen_until(c.line);
        EXPECT_NE(screen.find(c.line), std::string::npos) << screen;
        EXPECT_EQ(exit_status(), "0\n");
        // Ends the sleeping shell and frees the tmux socket for the next round.
        tmux({"kill-server"});
        std::vector<std::string> sent;
        for (const auto& r : f.requests()) sent.push_back(r.bytes);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_NE(sent[1].find("\"" + c.sent + "\""), std::string::npos) << sent[1];
    }
}

// The service dies while the question waits: the yes gets the text that it
// could not be reached, and the status of an error.
TEST_F(FirewallProgram, YesAfterTheServiceDied) {
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux";
    setenv("TERM", "xterm", 1);
    std::filesystem::create_directories("/run/vorlandmere-anv");
    // A reply to the confirm is scripted, but the process is killed before the answer is typed, so
    // it is never sent.
    FakeService f({client::kSocketPath,
                   {ScriptedReply::reply(ok_reply(kPending)).for_cmd("firewall_apply"),
                    ScriptedReply::reply(ok_reply(estado_json(true))).for_cmd("firewall_confirm")}});
    apply_on_terminal();
    const std::string ask = t("fw.pending_ask", {{"secs", "42"}});
    // The question on the screen proves that the apply was answered. A kill before that point
    // would test a failed apply instead.
    EXPECT_NE(screen_until(ask).find(ask), std::string::npos);
    ::kill(f.pid(), SIGKILL);
    tmux({"send-keys", "-l", "y"});
    tmux({"send-keys", "Enter"});
    // The byte \x01 marks where the cause is filled in. Cutting before "(\x01" leaves the fixed
    // part of the message, so the test does not depend on the wording of the connection error.
    const std::string unreachable = t("fw.confirm_unreachable", {{"error", "\x01"}});
    const std::string head = unreachable.substr(0, unreachable.find("(\x01"));
    const std::string screen = screen_until(head);
    EXPECT_NE(screen.find("vorlandmere: " + head), std::string::npos) << screen;
    EXPECT_EQ(screen.find(t("fw.expired")), std::string::npos) << screen;
    EXPECT_EQ(exit_status(), "2\n");
    tmux({"kill-server"});
}

// The exception listing in the session's language.
TEST_F(FirewallProgram, ExceptionsInTheSessionsLanguage) {
    auto c = config::load_config(config_);
    ASSERT_TRUE(c.is_ok());
    c->firewall.excepciones_temporales = {"198.51.100.0/24 hasta 2030-01-01T00:00"};
    c->firewall.interfaces_confianza = {"eth1"};
    ASSERT_TRUE(config::escribir_configuracion(config_, *c).is_ok());
    struct Case {
        const char* lang;
        std::string out;
    };
    // The linking word and the interface label change with the language; the address, the end time
    // and the interface name stay as stored.
    for (const Case& l : {Case{"es_ES.UTF-8", "  1. 198.51.100.0/24 hasta 2030-01-01T00:00\n  2. interfaz de confianza eth1\n"},
                          Case{"en_US.UTF-8", "  1. 198.51.100.0/24 until 2030-01-01T00:00\n  2. trusted interface eth1\n"}}) {
        setenv("VORLANDMERE_ANV_LANG", l.lang, 1);
        auto r = zivize({"--sin-daemon", "firewall", "excepciones", "listar"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, l.out) << l.lang;
    }
}

}  // namespace
}  // namespace vorlandmere::zivize
