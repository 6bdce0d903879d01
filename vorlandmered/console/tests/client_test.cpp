/*
 * Runs console enrolment against a local fake HTTPS server and checks the returned session, the
 * files on disk, the configuration text, the requests sent and the log. The Client fixture
 * replaces the waiter's clock and sleep, so a minute's wait passes at once and is recorded slice
 * by slice. A failed attempt is repeated after that minute, so tests that expect failure use
 * on_minute to raise the stop flag or to change the server's answer. One test runs the loop in a
 * thread on real time, and the last one drives wait_or_stop by itself.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "console_test_util.hpp"
#include "vorlandmere/base/secrets.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/console/client.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/red/testing/fake_https.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::console;
using namespace std::chrono_literals;
using vorlandmere::console::testing::console_records;
using vorlandmere::console::testing::Logged;
using vorlandmere::console::testing::oracle;
using vorlandmere::red::testing::FakeHttps;
using vorlandmere::red::testing::Route;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

namespace {

// The service's own language when nothing names another: the failures below
// are checked in its words.
const bool kSpanish = [] { return setenv("VORLANDMERE_ANV_LANG", "es", 1) == 0; }();

std::string slurp(const std::string& p) { return vorlandmere::testing::read_file(p); }

constexpr const char* kOs = "Debian GNU/Linux 12 (bookworm)";

// A console folder, a configuration file, a described host and a clock
// that the client's sleeps move on.
struct Client {
    // The default tail puts two slashes after the base URL; the enrolment test expects them to be
    // gone from session->base and the request path. The folder in settings.dir is not created
    // here, so enrolment has to make it.
    explicit Client(const FakeHttps& fake, std::string token = "tok-secreto-1", std::string url_tail = "//") {
        std::filesystem::create_directories(tmp / "host/etc");
        std::filesystem::create_directories(tmp / "etc");
        write_file(tmp / "host/etc/os-release", std::string("NAME=x\nPRETTY_NAME=\"") + kOs + "\"\n");
        config_path = service::testing::write_test_config(
            tmp / "etc", {{"console", {"enabled = true", "url = \"" + fake.url("") + url_tail + "\"",
                                       "enroll_token = \"" + token + "\""}}});
        // Kept so that tests can tell whether enrolment rewrote the file, and which lines changed.
        config_before = slurp(config_path);
        auto loaded = config::config_from_toml_text_svc(config_before);
        settings = settings_from(loaded.value(), config_path);
        settings.dir = tmp / "state/console";
        settings.host_root = tmp / "host";
        settings.waiter.clock = clock.clock();
        // The lambda holds this, so a Client must stay where it was built. Moving the manual clock
        // by the same amount lets the waiter see its deadline arrive. waited is never reset, so a
        // hook left in place is called again on each slice after the first minute.
        settings.waiter.sleep = [this](std::chrono::milliseconds d) {
            slices.push_back(d);
            waited += d;
            clock.advance(d);
            if (waited >= 60s && on_minute) on_minute();
        };
    }

    std::optional<ConsoleSession> enrol() { return console_enrol(settings, stop); }

    TempDir tmp;
    std::string config_path, config_before;
    ConsoleSettings settings;
    ManualClock clock;
    std::vector<std::chrono::milliseconds> slices;
    std::chrono::milliseconds waited{0};
    std::function<void()> on_minute;  // once a minute has been waited
    red::StopFlag stop = red::new_stop_flag();
};

// A final newline adds no empty line, so "a\n" and "a" both give one line, while "a\n\nb" gives
// three, the middle one empty.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

}  // namespace

// Covers a configured token and an empty one. With an empty token the request is still sent, but
// no token_removed record is expected.
TEST(ConsoleEnrolment, EnrolsAndKeepsTheAgentId) {
    for (const std::string token : {"tok-secreto-1", ""}) {
        SCOPED_TRACE("token " + token);
        FakeHttps fake;
        // The extra member x must be ignored by the reply reader.
        fake.set_route("/api/v1/enroll", Route{200, R"({"agent_id":"A1","x":1})"});
        Client c(fake, token, token.empty() ? "" : "//");
        log::Capture cap;
        auto session = c.enrol();
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->agent_id, "A1");
        EXPECT_EQ(session->base, fake.url(""));

        const std::string agent_path = c.settings.dir + "/agent.id";
        EXPECT_EQ(slurp(agent_path), "A1");
        struct stat st{};
        ASSERT_EQ(::stat(agent_path.c_str(), &st), 0);
        // The mask keeps the set-id and sticky bits as well, so the mode has to be 0600 and
        // nothing more.
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // The one request: the body as a console checks it.
        auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/api/v1/enroll");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        EXPECT_EQ(oracle({"enroll", c.settings.dir + "/identity.key", token, kOs}, requests[0].body), "ok");

        // Only the token line changed.
        const auto before = lines_of(c.config_before), after = lines_of(slurp(c.config_path));
        // The loop indexes both lists by the same i, so a difference in length must end the test
        // here.
        ASSERT_EQ(before.size(), after.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (before[i] != after[i]) {
                EXPECT_EQ(after[i], "enroll_token = \"\"") << before[i];
            }
        }

        // The comparison is ordered: the token's removal has to be logged before the enrolment.
        std::vector<Logged> want;
        if (!token.empty()) want.push_back({log::Level::Info, i18n::t("svc.console.token_removed"), {{"archivo", c.config_path}}});
        want.push_back({log::Level::Info, i18n::t("svc.console.enrolled"), {{"consola", fake.url("")}}});
        EXPECT_EQ(console_records(cap), want);
        // An empty token is left out because find("") matches at position 0 in any text.
        EXPECT_TRUE(token.empty() || cap.text().find(token) == std::string::npos);
    }
}

// Each bad answer must give one request, one warning and one full minute's wait, and leave neither
// an agent.id nor a changed configuration behind.
TEST(ConsoleEnrolment, FailedAttemptsWaitAMinute) {
    FakeHttps fake;
    const std::string enroll = fake.url("/api/v1/enroll");
    // Same port and path as the fake server, with localhost as the host, so the refusal has to
    // come from the host name.
    const std::string other_host = "https://localhost:" + std::to_string(fake.port()) + "/api/v1/enroll";
    // The exact texts pin details. In the trailing text case the object fills bytes 1 to 17 and a
    // space is byte 18, so the stray x is byte 19, counted from one. The too long body is 4194305
    // bytes, one over the limit that its message quotes.
    struct Case {
        const char* name;
        Route route;
        std::string error;  // the whole error, or its start when `prefix`
        bool prefix = false;
    } cases[] = {
        {"empty object", Route{200, "{}"}, "`EnrollResponse`: falta la clave `agent_id`"},
        {"number", Route{200, R"({"agent_id":7})"}, "`EnrollResponse`: `agent_id`: se esperaba una cadena y se encontró un entero"},
        {"twice", Route{200, R"({"agent_id":"A1","agent_id":"A2"})"}, "`EnrollResponse`: clave repetida `agent_id`"},
        {"trailing text", Route{200, R"({"agent_id":"A1"} x)"}, "`EnrollResponse`: JSON mal formado en el byte 19"},
        {"blank id", Route{200, R"({"agent_id":" "})"}, "la consola respondió con un identificador de agente (`agent_id`) vacío"},
        {"refused", Route{403, "denied"}, i18n::t("svc.console.http_status", {{"code", "403"}, {"text", "denied"}})},
        {"server error", Route{500, ""}, i18n::t("svc.console.http_status", {{"code", "500"}, {"text", ""}})},
        {"other host", Route{302, "", {}, 0, {}, other_host},
         "POST " + enroll + ": redirección a otro servidor (" + other_host + ") rechazada"},
        {"not UTF-8", Route{200, "{\"agent_id\":\"\xff\"}"}, "la respuesta de la consola no es UTF-8 válido"},
        {"too long", Route{200, std::string(4'194'305, ' ')}, "el cuerpo de la respuesta pasa de 4194304 bytes"},
    };
    ASSERT_TRUE(kSpanish);
    ASSERT_EQ(i18n::current_lang(), i18n::Lang::Es);
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        fake.set_route("/api/v1/enroll", cs.route);
        // The fake server lives through all the cases and its request list keeps growing, so the
        // count is taken relative to this point.
        const std::size_t seen = fake.requests().size();
        Client c(fake);
        // Without this the client would go on to a second attempt after the minute.
        c.on_minute = [&] { c.stop->store(true); };
        log::Capture cap;
        EXPECT_FALSE(c.enrol().has_value());
        // A followed redirect would show up here too, since localhost on that port leads back to
        // the same fake server.
        EXPECT_EQ(fake.requests().size(), seen + 1);
        auto records = console_records(cap);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Warn);
        EXPECT_EQ(records[0].message, i18n::t("svc.console.enroll_failed"));
        ASSERT_EQ(records[0].fields.size(), 1u);
        EXPECT_EQ(records[0].fields[0].first, "error");
        if (cs.prefix) {
            EXPECT_TRUE(records[0].fields[0].second.starts_with(cs.error)) << records[0].fields[0].second;
        } else {
            EXPECT_EQ(records[0].fields[0].second, cs.error);
        }
        // The reader's refusals are worded in the service's language.
        if (cs.error.starts_with("`EnrollResponse`")) {
            EXPECT_EQ(vorlandmere::testing::reader_english_words(records[0].fields[0].second), std::vector<std::string>{})
                << records[0].fields[0].second;
        }
        EXPECT_EQ(c.waited, 60s);
        // A slice is the longest time a stop can go unnoticed, so the minute must be made up of at
        // least 600 of them.
        for (auto s : c.slices) EXPECT_LE(s, 100ms);
        EXPECT_FALSE(std::filesystem::exists(c.settings.dir + "/agent.id"));
        EXPECT_EQ(cap.text().find("tok-secreto-1"), std::string::npos);
        // The token stays for the next attempt.
        EXPECT_EQ(slurp(c.config_path), c.config_before);
    }
}

// A console that quotes the token or a key back, in whatever form its JSON
// writer chose, never gets it into the log in the clear.
TEST(ConsoleEnrolment, SecretsQuotedBackAreMaskedInEveryForm) {
    FakeHttps fake;
    // The slashes, plus and equals sign are characters that JSON writers may escape or leave
    // alone, which gives one token several spellings.
    const std::string token = "Zq9/Kp+Lm2/Wx7=";
    const std::string key = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ";
    struct Case {
        const char* name;
        std::string body;
        std::string clear;  // what must not show
    } cases[] = {
        {"slashes escaped", R"({"detail":"token Zq9\/Kp+Lm2\/Wx7= refused"})", "Zq9"},
        {"\\u-escaped", R"({"detail":"\u005aq9\u002fKp+Lm2\u002FWx7\u003d"})", "Kp+Lm2"},
        {"key with four dashes", "{\"k\":\"----BEGIN PRIVATE KEY----\\n" + key + "\\n----END PRIVATE KEY----\"}", key},
        {"tail of a key", "{\"k\":\"" + key + "\\n-----END RSA PRIVATE KEY-----\"}", key},
    };
    // Each case looks for a fragment that the escaping leaves whole, because a search for the full
    // token would miss an escaped copy of it.
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        fake.set_route("/api/v1/enroll", Route{403, cs.body});
        Client c(fake, token);
        c.on_minute = [&] { c.stop->store(true); };
        log::Capture cap;
        EXPECT_FALSE(c.enrol().has_value());
        const std::string logged = cap.text();
        // Shows that the failure was logged at all; otherwise the missing secret below would prove
        // nothing.
        EXPECT_NE(logged.find(i18n::t("svc.console.enroll_failed")), std::string::npos) << logged;
        EXPECT_EQ(logged.find(cs.clear), std::string::npos) << logged;
        // The mask must be present, so dropping the console's answer from the log altogether would
        // not pass.
        EXPECT_NE(logged.find(kSecretMask), std::string::npos) << logged;
    }
}

TEST(ConsoleEnrolment, UnreachableConsoleNamesTheRequest) {
    // A port that was just free: nothing listens there.
    int port = 0;
    {
        // The server is destroyed at the end of this block, which frees its port while the number
        // is kept.
        FakeHttps gone;
        port = gone.port();
    }
    FakeHttps fake;
    Client c(fake);
    // Replaces the address from the configuration, so the second fake server only serves to build
    // the Client.
    c.settings.url = "https://user:pw@127.0.0.1:" + std::to_string(port);
    c.on_minute = [&] { c.stop->store(true); };
    log::Capture cap;
    EXPECT_FALSE(c.enrol().has_value());
    auto records = console_records(cap);
    ASSERT_EQ(records.size(), 1u);
    const std::string error = records[0].fields.at(0).second;
    // Shown without the user information.
    EXPECT_TRUE(error.starts_with("POST https://127.0.0.1:" + std::to_string(port) + "/api/v1/enroll: ")) << error;
    EXPECT_EQ(error.find("pw"), std::string::npos) << error;
}

TEST(ConsoleEnrolment, NextAttemptAfterTheWait) {
    FakeHttps fake;
    fake.set_route("/api/v1/enroll", Route{403, "denied"});
    Client c(fake);
    // Runs when the first wait reaches 60s, so the first attempt gets the 403 and the second the
    // good answer. That answer uses the array form, `["A1"]`.
    c.on_minute = [&] {
        fake.set_route("/api/v1/enroll", Route{200, R"(["A1"])"});
        c.on_minute = nullptr;
    };
    auto session = c.enrol();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->agent_id, "A1");
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(c.waited, 60s);
    // The same identity both times.
    auto requests = fake.requests();
    // The key pair has to survive a failed attempt, or the console would see a different agent on
    // each try.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["pubkey_hex"], nlohmann::json::parse(requests[1].body)["pubkey_hex"]);
}

// With both files in place no request may be sent, yet a token still in the configuration has to
// be removed.
TEST(ConsoleEnrolment, AlreadyEnrolled) {
    for (const std::string token : {"tok-secreto-1", ""}) {
        SCOPED_TRACE("token " + token);
        FakeHttps fake;
        Client c(fake, token);
        std::filesystem::create_directories(c.settings.dir);
        write_file(c.settings.dir + "/identity.key", std::string(32, 's'));
        // The surrounding space and newline must be trimmed, as the session is expected to hold
        // plain A7.
        write_file(c.settings.dir + "/agent.id", " A7\n");
        log::Capture cap;
        auto session = c.enrol();
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->agent_id, "A7");
        EXPECT_TRUE(fake.requests().empty());
        std::vector<Logged> want;
        if (!token.empty()) want.push_back({log::Level::Info, i18n::t("svc.console.token_removed"), {{"archivo", c.config_path}}});
        EXPECT_EQ(console_records(cap), want);
        EXPECT_EQ(config::config_from_toml_text_svc(slurp(c.config_path))->console.enroll_token, "");
    }
}

// A regular file stands where the parent folder should be. No on_minute hook is set, so enrol has
// to give up by itself: a retry loop would never end.
TEST(ConsoleEnrolment, FolderThatCannotBeMade) {
    FakeHttps fake;
    Client c(fake);
    write_file(c.tmp / "plain", "x");
    c.settings.dir = c.tmp / "plain/console";
    log::Capture cap;
    EXPECT_FALSE(c.enrol().has_value());
    auto records = console_records(cap);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].message, i18n::t("svc.console.dir_failed"));
    EXPECT_TRUE(fake.requests().empty());
}

TEST(ConsoleEnrolment, StopDuringTheWaitEndsTheThreadQuickly) {
    FakeHttps fake;
    fake.set_route("/api/v1/enroll", Route{403, "denied"});
    Client c(fake);
    // Replacing the whole waiter also disconnects the fixture's slices, waited and on_minute.
    c.settings.waiter = Waiter{};  // the real clock and sleep
    log::Capture cap;
    std::thread t([&] { console_loop(nullptr, c.settings, c.stop); });
    ASSERT_TRUE(service::testing::wait_until([&] { return !console_records(cap).empty(); }, 20s));
    // Gives the thread time to get from the logged failure into the wait, so the stop arrives in
    // the middle of it.
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    c.stop->store(true);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);  // not the minute's wait
    EXPECT_EQ(fake.requests().size(), 1u);
}

// The first wait of 250ms takes three slices and returns false, as nothing stopped it. The second
// takes two more; the fifth slice in all sets stop, so it returns true long before its 60s are
// over.
TEST(ConsoleWait, SlicesAndStop) {
    ManualClock clock;
    std::vector<std::chrono::milliseconds> slices;
    std::atomic<bool> stop{false};
    Waiter w{clock.clock(), [&](std::chrono::milliseconds d) {
                 slices.push_back(d);
                 clock.advance(d);
                 if (slices.size() == 5) stop = true;
             }};
    EXPECT_FALSE(wait_or_stop(stop, 250ms, w));
    EXPECT_EQ(slices, (std::vector<std::chrono::milliseconds>{100ms, 100ms, 50ms}));
    EXPECT_TRUE(wait_or_stop(stop, 60s, w));
    EXPECT_EQ(slices.size(), 5u);
    // Already stopped: no sleep at all.
    EXPECT_TRUE(wait_or_stop(stop, 60s, w));
    EXPECT_EQ(slices.size(), 5u);
    // A stop already set wins over a wait of zero length, which would otherwise count as finished.
    EXPECT_TRUE(wait_or_stop(stop, 0ms, w));
}
