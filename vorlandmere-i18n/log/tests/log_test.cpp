// Logging: filter directives and their sources, line layout, the bounded
// channel with its drop notices, flush, the panic hook and the emergency exit.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/base/secrets.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "full_pipe.hpp"

namespace vorlandmere::log {
namespace {

using vorlandmere::testing::RunResult;

TEST(LogFilter, SourcesAndDirectives) {
    struct Probe {
        Level level;
        const char* target;
        bool written;
    };
    struct Case {
        const char* env;         // VORLANDMERE_ANV_LOG, or null when unset
        const char* configured;  // logging.level
        std::vector<std::string> notices;
        std::vector<Probe> probes;
    };
    const char* kIgnLoud = "ignoring `foo=loud`: invalid level, expected one of error, warn, info, debug, trace, off";
    const Case cases[] = {
        // The variable wins when it is valid as a whole.
        {"debug", "warn", {}, {{Level::Debug, "x", true}, {Level::Info, "x", true}, {Level::Trace, "x", false}}},
        // One bad directive in the variable: all of it ignored, silently.
        {"info,foo=loud", "warn", {}, {{Level::Info, "x", false}, {Level::Warn, "x", true}}},
        {"debug,=info", "warn", {}, {{Level::Debug, "x", false}, {Level::Warn, "x", true}}},
        // The same text as the configured level: one notice, the rest applies.
        {nullptr, "info,foo=loud", {kIgnLoud}, {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
        {"", "info,foo=loud", {kIgnLoud}, {{Level::Info, "x", true}}},
        {"\xff", "warn", {}, {{Level::Info, "x", false}, {Level::Warn, "x", true}}},
        {nullptr, "info, ,bad level,=warn",
         {"ignoring `bad level`: invalid filter directive", "ignoring `=warn`: invalid target, expected a module path"},
         {{Level::Info, "x", true}}},
        // Target prefixes: the longest match decides, others take the bare level.
        {nullptr, "vorlandmere_core=debug,warn", {},
         {{Level::Debug, "vorlandmere_core::engine", true},
          {Level::Trace, "vorlandmere_core::engine", false},
          {Level::Info, "vorlandmere_quarantine", false},
          {Level::Warn, "vorlandmere_quarantine", true}}},
        {"vorlandmere_core=debug,vorlandmere_core::engine=error,info", "warn", {},
         {{Level::Warn, "vorlandmere_core::engine", false},
          {Level::Error, "vorlandmere_core::engine", true},
          {Level::Debug, "vorlandmere_core::rules", true},
          {Level::Info, "vorlandmere_dova", true}}},
        {nullptr, "vorlandmere_dova=off,trace", {},
         {{Level::Error, "vorlandmere_dova", false}, {Level::Trace, "other", true}}},
        // A target alone means every level; no bare level: errors elsewhere.
        {nullptr, "vorlandmere_dova", {}, {{Level::Trace, "vorlandmere_dova", true}, {Level::Warn, "x", false},
                                           {Level::Error, "x", true}}},
        {nullptr, "", {}, {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
        {nullptr, "INFO,Off", {}, {{Level::Error, "x", false}}},
        {"Debug", "", {}, {{Level::Debug, "x", true}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> notices;
        Filter f = choose_filter(c.env, c.configured, notices);
        const std::string src = std::string(c.env ? "env=" + std::string(c.env) : "env unset") + " level=" + c.configured;
        EXPECT_EQ(notices, c.notices) << src;
        for (const auto& p : c.probes)
            EXPECT_EQ(f.enabled(p.level, p.target), p.written)
                << src << ": " << level_text(p.level) << " " << p.target;
    }
}

TEST(LogLayout, Lines) {
    // 2025-06-01T08:30:05.123456789Z
    const int64_t t = 1748766605;
    EXPECT_EQ(format_line(false, t, 123456789, Level::Info, "hola", {}), "2025-06-01T08:30:05.123456Z  INFO hola\n");
    EXPECT_EQ(format_line(true, t, 0, Level::Info, "hola", {}), " INFO hola\n");
    EXPECT_EQ(format_line(true, t, 0, Level::Warn, "m", {{"ruta", "/a b"}, {"eliminados", "3"}}),
              " WARN m ruta=/a b eliminados=3\n");
    // Control characters in the message, names and values never break the line.
    EXPECT_EQ(format_line(true, t, 0, Level::Error, "a\nb", {}), "ERROR a\\nb\n");
    EXPECT_EQ(format_line(true, t, 0, Level::Warn, "m\r", {{"ruta", "/a\tb\x1b[31m\x7f\x01"}}),
              " WARN m\\r ruta=/a\\tb\\x1B[31m\\x7F\\x01\n");
    EXPECT_EQ(format_line(false, 0, 999999999, Level::Debug, "x", {}), "1970-01-01T00:00:00.999999Z DEBUG x\n");
    EXPECT_EQ(format_line(false, -1, 0, Level::Trace, "x", {}), "1969-12-31T23:59:59.000000Z TRACE x\n");
}

TEST(LogLayout, MilterLines) {
    const Fields f{{"socket", "/run/x.sock"}, {"n", "2"}};
    EXPECT_EQ(format_milter_line(false, Level::Info, "vorlandmere_anv_milter", "escuchando", f),
              " INFO vorlandmere_anv_milter: escuchando socket=/run/x.sock n=2\n");
    EXPECT_EQ(format_milter_line(false, Level::Error, "t", "m", {}), "ERROR t: m\n");
    // Colour: the level in its colour, target, separator and field names dimmed.
    EXPECT_EQ(format_milter_line(true, Level::Warn, "t", "m", {{"a", "1"}}),
              "\x1b[33m WARN\x1b[0m \x1b[2mt: \x1b[0mm\x1b[2m a=\x1b[0m1\n");
    // A value cannot forge a line or its own colour.
    EXPECT_EQ(format_milter_line(false, Level::Debug, "t", "m\n", {{"a", "x\x1b[31m\ny"}}),
              "DEBUG t: m\\n a=x\\x1B[31m\\ny\n");
    // Colour on a terminal unless NO_COLOR is set; never into a journal or file.
    const struct {
        const char* no_color;
        bool terminal;
        bool colour;
    } cases[] = {{nullptr, true, true}, {"", true, true}, {"1", true, false},
                 {nullptr, false, false}, {"", false, false}, {"1", false, false}};
    for (const auto& c : cases)
        EXPECT_EQ(milter_colour_from_env(c.no_color, c.terminal), c.colour)
            << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal;
}

TEST(LogLayout, EscapeControlKeepsOtherBytesAndIsIdempotent) {
    const std::string raw = std::string("evil\ninject \\n \xC3\xA9\x80 ") + '\0' + "\x1f";
    const std::string once = escape_control(raw);
    EXPECT_EQ(once, "evil\\ninject \\n \xC3\xA9\x80 \\x00\\x1F");
    EXPECT_EQ(escape_control(once), once);
}

TEST(LogLayout, EscapeTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\nb", "a\\nb"},           // LF
        {"a\rb", "a\\rb"},           // CR
        {"a\tb", "a\\tb"},           // TAB
        {"a\x1b[31mb", "a\\x1B[31mb"},  // ESC
        {"a\x7f" "b", "a\\x7Fb"},     // DEL
        {"a\x01\x1f", "a\\x01\\x1F"},
        {"a\xc3\xb1o", "a\xc3\xb1o"},  // ñ kept
        {"\xe2\x80\xa8", "\xe2\x80\xa8"},  // other UTF-8 kept, line separator included
        {"a\xc2\x85" "b", "a\\xC2\\x85b"},      // NEL, a C1 control
        {"a\xc2\x9b" "31mb", "a\\xC2\\x9B31mb"},  // CSI, a C1 control
        {"\xc2\xa0\xc2", "\xc2\xa0\xc2"},      // no-break space kept; a lone lead byte too
    };
    for (const auto& [raw, want] : cases) {
        EXPECT_EQ(escape_control(raw), want) << raw;
        EXPECT_EQ(format_line(true, 0, 0, Level::Warn, raw, {{"ruta", raw}}), " WARN " + want + " ruta=" + want + "\n");
    }
}

// Text from outside as a terminal shows it: format characters (bidi
// controls among them) are escaped byte by byte as C1 controls are; the
// directional marks only when paths are shown.
TEST(LogLayout, EscapeTerminalTable) {
    struct Case {
        std::string raw;
        std::string paths;     // keep_marks false
        std::string messages;  // keep_marks true
    };
    const std::vector<Case> cases = {
        {"bidi-\u202Emoc.exe", "bidi-\\xE2\\x80\\xAEmoc.exe", "bidi-\\xE2\\x80\\xAEmoc.exe"},  // RLO
        {"\u202A\u202B\u202C\u202D", "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD",
         "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD"},  // embeddings, PDF, LRO
        {"\u2066\u2067\u2068\u2069", "\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9",
         "\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9"},  // isolates
        {"a\u200Eb\u200Fc\u061Cd", "a\\xE2\\x80\\x8Eb\\xE2\\x80\\x8Fc\\xD8\\x9Cd",
         "a\u200Eb\u200Fc\u061Cd"},  // the marks
        {"z\u200Bw\uFEFF\u00AD\u2060\U000E0041", "z\\xE2\\x80\\x8Bw\\xEF\\xBB\\xBF\\xC2\\xAD\\xE2\\x81\\xA0\\xF3\\xA0\\x81\\x81",
         "z\\xE2\\x80\\x8Bw\\xEF\\xBB\\xBF\\xC2\\xAD\\xE2\\x81\\xA0\\xF3\\xA0\\x81\\x81"},  // zero width, BOM, soft hyphen, tag
        {"a\nb\x1b[1m\xc2\x85", "a\\nb\\x1B[1m\\xC2\\x85", "a\\nb\\x1B[1m\\xC2\\x85"},  // controls as before
        {"ñ \u0645\u05D0 \u2028 \u00A0", "ñ \u0645\u05D0 \u2028 \u00A0", "ñ \u0645\u05D0 \u2028 \u00A0"},  // letters, separators
        {"\xe2\x80", "\xe2\x80", "\xe2\x80"},  // a cut character stays as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_terminal(c.raw), c.paths) << c.raw;
        EXPECT_EQ(escape_terminal(c.raw, true), c.messages) << c.raw;
        EXPECT_EQ(escape_terminal(escape_terminal(c.raw)), c.paths) << c.raw;
    }
}

TEST(LogCapture, RecordsEveryEvent) {
    Capture outer;
    {
        Capture c;
        EXPECT_TRUE(enabled(Level::Trace, "anything"));
        warn("vorlandmere_quarantine", "movido", {{"ruta", "/x"}});
        debug("vorlandmere_core::engine", "detalle");
        auto r = c.records();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].target, "vorlandmere_quarantine");
        EXPECT_EQ(r[0].fields, (Fields{{"ruta", "/x"}}));
        EXPECT_EQ(c.text(Level::Warn), " WARN movido ruta=/x\n");
    }
    info("t", "after");
    ASSERT_EQ(outer.records().size(), 1u);
    EXPECT_EQ(outer.records()[0].message, "after");
}

// A secret the process knows never reaches a log line, whoever quoted it:
// the console's refusal, a proxy's error, a raw line, a private key block.
TEST(LogSecrets, AreMaskedInMessagesFieldsAndRawLines) {
    const std::string token = "NETCHK-5be1c0de77";
    register_secret(token);
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIGq\n-----END PRIVATE KEY-----";
    struct Case {
        const char* what;
        std::string message;
        Fields fields;
    } cases[] = {
        {"console reply", "could not enrol", {{"error", "the console answered 403: enrolment token " + token + " is not valid"}}},
        {"proxy error", "POST https://c/api/v1/enroll: proxy answered 407 for " + token, {}},
        {"key material", "identity", {{"clave", pem}}},
    };
    for (const Case& c : cases) {
        Capture cap;
        warn("vorlandmere_dova::console", c.message, c.fields);
        const std::string text = cap.text(Level::Warn);
        EXPECT_EQ(text.find(token), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(text.find("MC4CAQ"), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(kSecretMask), std::string::npos) << c.what << ": " << text;
    }
    // Short texts are no secrets: nothing else is touched.
    register_secret("ab");
    Capture cap;
    info("t", "ab cd");
    EXPECT_EQ(cap.records().at(0).message, "ab cd");
}

// A secret comes back from a peer in whatever form its writer chose: JSON
// escapes, split over two replies, a key block with odd dashes. None of
// those forms reaches a log line in the clear, and the rest of the line is
// kept.
TEST(LogSecrets, EveryWrittenFormIsMasked) {
    const std::string token = "Zq9/Kp+Lm2/Wx7=";
    register_secret(token);
    const std::string body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";
    const std::string tail = "kY7pQ2sL9mN4vR8tW1xZ3bC6dF0gH5jK";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> hidden;  // none of these may remain
        std::string kept;                 // what must stay
    } cases[] = {
        {"slashes escaped", R"({"detail":"token Zq9\/Kp+Lm2\/Wx7= refused"})", {"Zq9", "Wx7"}, "refused"},
        {"every byte \\u-escaped", R"({"t":"\u005a\u0071\u0039\u002f\u004b\u0070\u002b\u004c\u006d\u0032\u002f\u0057\u0078\u0037\u003d"})",
         {"\\u005a\\u0071"}, R"({"t":")"},
        {"mixed case \\u", R"(x Zq9\u002FKp+Lm2\u002fWx7= y)", {"Zq9", "Kp+"}, "x "},
        {"first half of a split reply", "the console said: token Zq9/Kp+Lm", {"Zq9/Kp+"}, "the console said"},
        {"second half of a split reply", "2/Wx7= is not enrolled", {"2/Wx7="}, "is not enrolled"},
        {"key head only", "-----BEGIN PRIVATE KEY-----\n" + body, {body}, ""},
        {"key tail only", "{\"k\":\"" + tail + "\\n-----END PRIVATE KEY-----\\n\"}", {tail, "END"}, "{\"k\":\""},
        {"four dashes", "----BEGIN RSA PRIVATE KEY----\n" + body + "\n----END RSA PRIVATE KEY----\nok", {body, "BEGIN"}, "ok"},
        {"six dashes", "a ------BEGIN EC PRIVATE KEY------" + body + "------END EC PRIVATE KEY------ b", {body}, "a "},
    };
    for (const Case& c : cases) {
        Capture cap;
        warn("vorlandmere_dova::console", "reply", {{"error", c.text}});
        const std::string text = cap.text(Level::Warn);
        for (const auto& h : c.hidden) EXPECT_EQ(text.find(h), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(kSecretMask), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(c.kept), std::string::npos) << c.what << ": " << text;
    }
    // A public key, a certificate and ordinary words stay as they are.
    for (const std::string& plain : {std::string("-----BEGIN PUBLIC KEY-----\nMCow\n-----END PUBLIC KEY-----"),
                                    std::string("Zq9 and Wx7= alone"), std::string("END of the PRIVATE KEY list")}) {
        EXPECT_EQ(mask_secrets(plain), plain);
    }
}

// A pipe whose buffer is full, so a writer on it blocks until it is read.
struct FullPipe {
    int rd = -1, wr = -1;
    FullPipe() {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        rd = p[0];
        wr = p[1];
        testing::fill_pipe(wr);
    }
    ~FullPipe() {
        close(rd);
        close(wr);
    }
    // Everything readable until the pipe stays quiet, filler removed.
    std::string drain() { return testing::without_filler(testing::read_until_quiet(rd, std::chrono::milliseconds(200))); }
};

// The writer's notice in `lang` (this process's language by default).
std::string notice(int64_t n, std::optional<i18n::Lang> lang = std::nullopt) {
    return " WARN registro: " + i18n::tr_plural(lang.value_or(i18n::current_lang()), "svc.reg.dropped", n) + "\n";
}

TEST(LogChannel, DropsAreCountedAndReportedOnce) {
    FullPipe pipe;
    LineChannel ch(pipe.wr, 4, "registro-prueba");
    ch.emit("held\n");
    ASSERT_TRUE(ch.taken(std::chrono::seconds(5)));  // the writer took it and is blocked
    EXPECT_FALSE(ch.flush(std::chrono::milliseconds(50)));  // but has not written it
    for (int i = 0; i < 5; ++i) ch.emit("a" + std::to_string(i) + "\n");  // 4 kept, 1 dropped
    EXPECT_EQ(ch.unreported_drops(), 1u);
    EXPECT_EQ(pipe.drain(), "held\n" + notice(1) + "a0\na1\na2\na3\n");
    EXPECT_EQ(ch.unreported_drops(), 0u);

    // Several drops: one plural notice with the total.
    ch.emit(std::string(1 << 20, 'x'));  // blocks the writer again
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 7; ++i) ch.emit("b" + std::to_string(i) + "\n");
    EXPECT_EQ(ch.unreported_drops(), 3u);
    std::string out = pipe.drain();
    EXPECT_EQ(out, notice(3) + "b0\nb1\nb2\nb3\n");

    // Drops stay unreported until the writer takes its next line.
    ch.emit(std::string(1 << 20, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 6; ++i) ch.emit("c" + std::to_string(i) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ch.unreported_drops(), 2u);
    EXPECT_EQ(pipe.drain(), notice(2) + "c0\nc1\nc2\nc3\n");
}

TEST(LogChannel, FlushWaitsAtMostItsLimit) {
    FullPipe pipe;
    LineChannel ch(pipe.wr, 16, "registro-prueba");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ch.flush(std::chrono::seconds(2)));  // empty: at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));  // not the limit
    ch.emit("held\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ch.emit("waiting\n");
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ch.flush(std::chrono::seconds(2)));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(1950));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_EQ(pipe.drain(), "held\nwaiting\n");
}

TEST(LogChannel, ClosedDescriptorCountsAsWritten) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    close(p[1]);
    LineChannel ch(p[1], 4, "registro-prueba");
    ch.emit("lost\n");
    ch.emit("also lost\n");
    EXPECT_TRUE(ch.flush(std::chrono::seconds(5)));
    EXPECT_EQ(ch.unreported_drops(), 0u);
}

// --------------------------------------------------------------- processes

RunResult demo(const std::vector<std::string>& env, const std::vector<std::string>& args, int timeout = 20) {
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(VORLANDMERE_LOG_DEMO);
    argv.insert(argv.end(), args.begin(), args.end());
    return vorlandmere::testing::run_program(argv, {}, timeout);
}

TEST(LogProcess, FilterSourceAndLayout) {
    // The variable's debug beats the configured warn; journal layout.
    RunResult r = demo({"VORLANDMERE_ANV_LOG=debug", "JOURNAL_STREAM="}, {"lines", "warn"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "ERROR e-msg error=boom\n"
              " WARN w-msg\n"
              " INFO i-msg ruta=/a b eliminados=3\n"
              "DEBUG d-msg\n");
    // A configured level with a bad part: one notice, then the rest applies.
    r = demo({"JOURNAL_STREAM=8:1"}, {"lines", "info,foo=loud"});
    EXPECT_EQ(r.err,
              "ignoring `foo=loud`: invalid level, expected one of error, warn, info, debug, trace, off\n"
              "ERROR e-msg error=boom\n"
              " WARN w-msg\n"
              " INFO i-msg ruta=/a b eliminados=3\n");
    // The same text in the variable: ignored silently, the configured level holds.
    r = demo({"VORLANDMERE_ANV_LOG=info,foo=loud", "JOURNAL_STREAM=1"}, {"lines", "warn"});
    EXPECT_EQ(r.err, "ERROR e-msg error=boom\n WARN w-msg\n");
    // Plain layout: UTC time with microseconds; no colours even when asked.
    r = demo({"NO_COLOR=", "TERM=xterm-256color"}, {"lines", "vorlandmere_quarantine=off,error"});
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR e-msg error=boom\n)")))
        << r.err;
}

// Under the service manager standard error is the journal's stream, named
// by JOURNAL_STREAM: each line then starts with its level's priority, so
// that `journalctl -p err` finds the errors. A variable naming some other
// file changes only the layout.
TEST(LogProcess, JournalPrioritiesFollowTheLevel) {
    const auto run = [](const std::string& layout, bool named) {
        const std::string stream = named ? "$(stat -L -c %d:%i /proc/self/fd/2)" : "1:1";
        return vorlandmere::testing::run_program(
            {"/bin/sh", "-c",
             "JOURNAL_STREAM=" + stream + " exec /usr/bin/env VORLANDMERE_ANV_LOG=debug \"$0\" \"$@\"",
             VORLANDMERE_LOG_DEMO, layout, "warn"},
            {}, 20);
    };
    RunResult r = run("lines", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "<3>ERROR e-msg error=boom\n"
              "<4> WARN w-msg\n"
              "<6> INFO i-msg ruta=/a b eliminados=3\n"
              "<7>DEBUG d-msg\n");
    r = run("milter", true);
    EXPECT_NE(r.err.find("<3>ERROR vorlandmere_dova: e-msg error=boom\n"), std::string::npos) << r.err;
    r = run("lines", false);
    EXPECT_EQ(r.err.find('<'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR e-msg error=boom\n"), std::string::npos) << r.err;
}

// The C library's English wording of a system error never reaches a line
// in another language: it is worded as the catalog words it.
TEST(LogProcess, SystemErrorsInTheProcessLanguage) {
    RunResult r = demo({"JOURNAL_STREAM=", "VORLANDMERE_ANV_LANG=es"}, {"os-error", "info"});
    EXPECT_EQ(r.status, 0);
    const std::string es = i18n::os_error_text(i18n::Lang::Es, EPERM);
    EXPECT_EQ(r.err, " WARN no se pudo: " + es + " error=" + es + "\n");
    EXPECT_EQ(r.err.find("Operation not permitted"), std::string::npos) << r.err;
}

TEST(LogProcess, MilterLayout) {
    RunResult r = demo({"NO_COLOR=1", "JOURNAL_STREAM=1"}, {"milter", "info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "ERROR vorlandmere_dova: e-msg error=boom\n"
              " WARN vorlandmere_quarantine::respond: w-msg\n"
              " INFO vorlandmere_dova: i-msg ruta=/a b eliminados=3\n");
    // No colour into a pipe, NO_COLOR empty or not: only a terminal gets it.
    r = demo({"NO_COLOR="}, {"milter", "error"});
    EXPECT_EQ(r.err, "ERROR vorlandmere_dova: e-msg error=boom\n");
}

TEST(LogProcess, FloodOnUnreadStderr) {
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = demo({}, {"flood"}, 30);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(flush_ms=(\d+)\n)")));
    const long ms = std::stol(m[1]);
    EXPECT_GE(ms, 1950);
    EXPECT_LT(ms, 3000);
    std::string expect = " INFO first\n" + notice(5, i18n::Lang::Es);
    for (int i = 0; i < 4096; ++i) expect += " INFO line " + std::to_string(i) + "\n";
    expect += " INFO after\n";
    EXPECT_EQ(r.out.substr(m.length(0)), expect);
}

TEST(LogProcess, FlushBeforeInitAndSecondInit) {
    RunResult r = demo({}, {"flush-before-init"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(flush_ms=(\d+))")));
    EXPECT_LT(std::stol(m[1]), 50);
    // A second set-up changes nothing: the first filter stays.
    r = demo({"JOURNAL_STREAM="}, {"second-init"});
    EXPECT_EQ(r.out, "1 0\n");
    EXPECT_EQ(r.err, " INFO shown\n");
}

TEST(LogProcess, PanicInANamedThread) {
    RunResult r = demo({"JOURNAL_STREAM="}, {"panic"});
    EXPECT_EQ(r.status, 0);
    const auto es = i18n::Lang::Es;
    EXPECT_EQ(r.err, "ERROR " + i18n::tr_args(es, "svc.reg.panic", {{"thread", "sensores-politica"}, {"info", "boom"}}) +
                         "\nERROR " + i18n::tr_args(es, "svc.reg.panic", {{"thread", "?"}, {"info", "lost"}}) +
                         "\n INFO still running\n");
}

TEST(LogProcess, EmergencyExit) {
    const auto es = i18n::Lang::Es;
    const std::string reason = i18n::tr_args(es, "svc.rt.thread_stalled", {{"thread", "rt-plazos"}, {"secs", "30"}});
    RunResult r = demo({}, {"emergency"});
    EXPECT_EQ(r.status, 70);
    EXPECT_EQ(r.err, "ERROR " + i18n::tr_args(es, "svc.reg.emergency_exit", {{"reason", reason}}) + "\n");
    EXPECT_EQ(r.out, "");
    for (const char* mode : {"emergency-full", "emergency-closed"}) {
        auto t0 = std::chrono::steady_clock::now();
        r = demo({}, {mode}, 10);
        EXPECT_EQ(r.status, 70) << mode;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << mode;
    }
}

}  // namespace
}  // namespace vorlandmere::log
