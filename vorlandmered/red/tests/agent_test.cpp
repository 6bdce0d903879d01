// The agent against a fake HTTPS server: what goes on the wire, body
// limits, statuses, time limits, the stop flag, trust and redirects.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <cstdlib>
#include <string>
#include <thread>

#include "red_test_util.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/red/agent.hpp"
#include "vorlandmere/red/testing/fake_https.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::red {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttps;
using testing::FakeOptions;
using testing::Route;

// Drives the agent built by crear_agente against fake servers on loopback and checks both ends:
// the result or error the caller gets, and the requests or connections the server recorded. A
// typical test registers routes, builds an agent from time limits, an optional trust setting and a
// stop flag, sends requests, then reads the record. The three limits are, in order, opening,
// inactivity and total time; the time-limit tests pick values so that the expected one ends the
// request. The last tests check what an error shows: a URL without user, query or fragment, and
// text in Spanish.
PlazosAgente short_plazos() { return PlazosAgente{3000ms, 2000ms, 20000ms}; }

// The service's own language when nothing names another.
const bool kSpanish = [] { return setenv("VORLANDMERE_ANV_LANG", "es", 1) == 0; }();

// Works on the request as the server recorded it, so it sees what libcurl put on the wire by
// itself. Left alone, libcurl sends an Accept header with HTTP requests, so its absence here has
// to be brought about by the agent.
void expect_our_headers(const testing::RecordedRequest& r) {
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.header("User-Agent"), std::optional<std::string>("VorlandMere/3.8.5"));
    // The streamed value is evaluated only when the check fails, that is when the header is there,
    // so the dereference is not made on an empty optional.
    EXPECT_FALSE(r.header("Accept")) << *r.header("Accept");
    EXPECT_FALSE(r.header("Expect"));
}

TEST(RedAgent, GetAndPostSendOnlyOurHeadersOverHttp11) {
    FakeHttps fake;
    fake.set_route("/text", Route{.body = "hola, señor"});
    // The length is needed because the first byte is zero: built from the literal alone, the
    // string would be empty. The byte 0xFF never occurs in UTF-8, so this body has to be read with
    // get_bytes.
    fake.set_route("/bytes", Route{.body = std::string("\x00\xff\x01", 3)});
    fake.set_route("/post", Route{.echo = true});
    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());

    auto text = agent.get_text(fake.url("/text"), 1024);
    ASSERT_TRUE(text.is_ok()) << text.error().text;
    EXPECT_EQ(text->status, 200);
    EXPECT_EQ(text->body, "hola, señor");

    auto bytes = agent.get_bytes(fake.url("/bytes"), 1024);
    ASSERT_TRUE(bytes.is_ok()) << bytes.error().text;
    EXPECT_EQ(bytes->body, std::string("\x00\xff\x01", 3));

    std::string json = R"({"a":1})";
    auto small = agent.post(fake.url("/post"), "application/json", json);
    ASSERT_TRUE(small.is_ok()) << small.error().text;
    EXPECT_EQ(small->body, json);

    // Above 1 MiB libcurl would add "Expect: 100-continue" of its own.
    std::string big(2 << 20, 'j');
    // The route echoes the body, so the reply is 2,097,152 bytes too; the limit is raised to
    // 4,194,304 to let it through.
    auto large = agent.post(fake.url("/post"), "application/json", big, PostOptions{.body_limit = 4 << 20});
    ASSERT_TRUE(large.is_ok()) << large.error().text;
    EXPECT_EQ(large->body.size(), big.size());

    auto reqs = fake.requests();
    // The record is in the order sent: text, bytes, small post, large post. The check on the count
    // stops the test before the indices up to 3 are used.
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) expect_our_headers(r);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[2].method, "POST");
    EXPECT_EQ(reqs[2].header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(reqs[2].body, json);
    EXPECT_EQ(reqs[3].body_len, big.size());
    EXPECT_EQ(reqs[3].body_sha256, sha256_hex(big));
}

TEST(RedAgent, BodyLimitAllowsExactlyTheLimit) {
    FakeHttps fake;
    fake.set_route("/b", Route{.body = std::string(1000, 'a')});
    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());
    struct Case {
        bool text;
        std::size_t limit;
        bool ok;
    };
    // The limit is inclusive: 1000 bytes pass with a limit of 1000 and fail with 999, for text and
    // bytes alike.
    for (auto c : {Case{true, 1000, true}, Case{true, 999, false}, Case{false, 1000, true}, Case{false, 999, false}}) {
        auto r = c.text ? agent.get_text(fake.url("/b"), c.limit) : agent.get_bytes(fake.url("/b"), c.limit);
        EXPECT_EQ(r.is_ok(), c.ok) << c.text << " " << c.limit;
        // A request that wrongly succeeds has already been reported above; the second condition
        // keeps error() from being read on a good result.
        if (!c.ok && r.is_err()) {
            EXPECT_EQ(r.error().kind, ErrorKind::BodyTooLarge) << r.error().text;
        }
    }
    auto over = agent.post(fake.url("/b"), "text/plain", "x", PostOptions{.body_limit = 999});
    ASSERT_TRUE(over.is_err());
    EXPECT_EQ(over.error().kind, ErrorKind::BodyTooLarge);
}

TEST(RedAgent, StatusFromFourHundredIsAnErrorUnlessAsked) {
    FakeHttps fake;
    fake.set_route("/missing", Route{.status = 404, .body = "no such thing"});
    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());

    auto get = agent.get_text(fake.url("/missing"), 1024);
    ASSERT_TRUE(get.is_err());
    EXPECT_EQ(get.error().kind, ErrorKind::Status);
    EXPECT_EQ(get.error().status, 404);

    auto post = agent.post(fake.url("/missing"), "application/json", "{}");
    ASSERT_TRUE(post.is_err());
    EXPECT_EQ(post.error().status, 404);

    // With every_status the same reply is a normal result, and the body the server sent with the
    // 404 can be read.
    auto asked = agent.post(fake.url("/missing"), "application/json", "{}", PostOptions{.every_status = true});
    ASSERT_TRUE(asked.is_ok()) << asked.error().text;
    EXPECT_EQ(asked->status, 404);
    EXPECT_EQ(asked->body, "no such thing");
}

TEST(RedAgent, InvalidUtf8ReadAsTextIsAnIoError) {
    FakeHttps fake;
    fake.set_route("/bad", Route{.body = "ok"});
    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());
    Route bad;
    // 0xE9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence, so a text
    // ending here is invalid. This route has to replace the one above, whose "ok" would be read
    // without error.
    bad.body = std::string("caf\xe9", 4);
    fake.set_route("/bad", bad);
    auto text = agent.get_text(fake.url("/bad"), 1024);
    ASSERT_TRUE(text.is_err());
    EXPECT_EQ(text.error().kind, ErrorKind::Io);
    // The same bytes are accepted when no text is asked for: get_bytes makes no UTF-8 check.
    EXPECT_TRUE(agent.get_bytes(fake.url("/bad"), 1024).is_ok());
}

TEST(RedAgent, RefusedConnectionIsConnectFailed) {
    int port = unused_port();
    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());
    auto r = agent.get_text("https://127.0.0.1:" + std::to_string(port) + "/", 10);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectFailed) << r.error().text;
}

TEST(RedAgent, BadUrlsAreUrlErrors) {
    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());
    for (const char* url : {"ftp://127.0.0.1/x", "not a url", "https://", "file:///etc/passwd"}) {
        auto r = agent.get_text(url, 10);
        ASSERT_TRUE(r.is_err()) << url;
        EXPECT_EQ(r.error().kind, ErrorKind::Url) << url << ": " << r.error().text;
    }
}

// ---------------------------------------------------------------- time limits

TEST(RedAgent, SilentServerFailsAfterInactivityNotApertura) {
    FakeHttps fake(FakeOptions{.silent = true});
    // Opening may take 30 s and the whole request 60 s, so a failure between 1 and 10 s can only
    // come from the inactivity limit of 1 s.
    auto agent = crear_agente(PlazosAgente{30000ms, 1000ms, 60000ms}, std::nullopt, new_stop_flag());
    Stopwatch sw;
    auto r = agent.get_text(fake.url("/"), 10);
    auto took = sw.elapsed();
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().text;
    // The server takes the connection and then says nothing, so the agent is still waiting for the
    // TLS handshake.
    EXPECT_EQ(r.error().phase, Phase::Handshake);
    EXPECT_GE(took, 1000ms);
    // Far from the opening limit, even on a busy machine.
    EXPECT_LE(took, 10000ms);
    EXPECT_EQ(fake.connections(), 1);
}

TEST(RedAgent, SilentReplyFailsAfterInactivityInItsPhase) {
    FakeHttps fake;
    fake.set_route("/slow", Route{.delay_secs = 5});
    // The handshake completes, and the reply would come after 5 s; 700 ms of silence end the
    // request first, now in the reply phase.
    auto agent = crear_agente(PlazosAgente{3000ms, 700ms, 20000ms}, std::nullopt, new_stop_flag());
    Stopwatch sw;
    auto r = agent.get_text(fake.url("/slow"), 10);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(r.error().phase, Phase::Reply) << r.error().text;
    // The handshake with the interpreter takes its share; short of the delay
    // (a reply at all would have been no error).
    EXPECT_LE(sw.elapsed(), 4000ms);
}

TEST(RedAgent, TrickleWithinInactivityRunsToTheEnd) {
    FakeHttps fake;
    fake.set_route("/trickle", Route{.trickle = std::pair{100, 10.0}});
    // 100 bytes over ten seconds is about one every 100 ms, far inside the inactivity limit of 4
    // s, which counts from the last byte and not from the start. The opening limit of 3 s must not
    // count either once the connection is up, or the body would be cut.
    auto agent = crear_agente(PlazosAgente{3000ms, 4000ms, 20000ms}, std::nullopt, new_stop_flag());
    auto r = agent.get_bytes(fake.url("/trickle"), 1000);
    ASSERT_TRUE(r.is_ok()) << r.error().text;
    EXPECT_EQ(r->body, std::string(100, 'x'));
}

TEST(RedAgent, TrickleIsCutByTotal) {
    FakeHttps fake;
    fake.set_route("/trickle", Route{.trickle = std::pair{100, 10.0}});
    auto agent = crear_agente(PlazosAgente{3000ms, 4000ms, 3000ms}, std::nullopt, new_stop_flag());
    Stopwatch sw;
    auto r = agent.get_bytes(fake.url("/trickle"), 1000);
    auto took = sw.elapsed();
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    // Opening and total are both 3 s here, so the time taken doesn't tell them apart; the phase
    // does. Inactivity, at 4 s, can't come first.
    EXPECT_EQ(r.error().phase, Phase::Total);
    EXPECT_GE(took, 3000ms);
    EXPECT_LE(took, 8000ms);  // the trickle itself lasts ten seconds
}

// ---------------------------------------------------------------- stop flag

TEST(RedAgent, StopBeforeTheRequestConnectsNowhere) {
    FakeHttps fake;
    auto stop = new_stop_flag();
    stop->store(true);
    auto agent = crear_agente(short_plazos(), std::nullopt, stop);
    auto r = agent.get_text(fake.url("/"), 10);
    ASSERT_TRUE(r.is_err());
    EXPECT_TRUE(r.error().stopped);
    // A stop has no kind of its own: it comes as Io with stopped set, so callers have to look at
    // stopped to tell it from a real I/O failure.
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().text, vorlandmere::i18n::t("svc.red.stopped"));
    auto p = agent.post(fake.url("/"), "application/json", "{}");
    ASSERT_TRUE(p.is_err());
    EXPECT_TRUE(p.error().stopped);
    // Gives a connection that was started anyway time to reach the server's count before it is
    // read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.connections(), 0);
}

TEST(RedAgent, StopDuringSilentReadEndsWithinASlice) {
    for (bool silent_tls : {false, true}) {
        SCOPED_TRACE(silent_tls ? "no handshake" : "no reply");
        FakeHttps fake(FakeOptions{.silent = silent_tls});
        fake.set_route("/slow", Route{.delay_secs = 10});
        // A new flag for each round: the one from the round before is still set and would stop the
        // request before it connects.
        auto stop = new_stop_flag();
        // The stop comes at 1 s. Without it the inactivity limit would end the request at about 8
        // s, 7 s after the stop, so the bound of 3 s shows that the flag ended the wait.
        auto agent = crear_agente(PlazosAgente{5000ms, 8000ms, 20000ms}, std::nullopt, stop);
        auto ended = stop_after(stop, 1000ms, [&] { return agent.get_text(fake.url("/slow"), 10); });
        ASSERT_TRUE(ended.result.is_err());
        EXPECT_TRUE(ended.result.error().stopped) << ended.result.error().text;
        EXPECT_LE(ended.after_stop, 3000ms);  // long before the server's delay or the inactivity limit
    }
}

// ---------------------------------------------------------------- trust

TEST(RedAgent, CertificateOfAnotherAuthorityIsATlsError) {
    FakeHttps fake(FakeOptions{.other_ca = true});
    fake.set_route("/", Route{.body = "secret"});
    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());
    auto r = agent.get_text(fake.url("/"), 100);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::Tls) << r.error().text;

    // The variables that widen other programs' trust change nothing here.
    std::string ca = testing::test_ca_dir() + "/other-ca.pem";
    // OpenSSL reads the first two variables for its default trust, and the curl tool reads the
    // third. The agent below is built after they are set, so reading them at creation would show
    // too.
    ScopedEnv env({{"SSL_CERT_FILE", ca}, {"SSL_CERT_DIR", testing::test_ca_dir()}, {"CURL_CA_BUNDLE", ca}});
    auto again = crear_agente(short_plazos(), std::nullopt, new_stop_flag()).get_text(fake.url("/"), 100);
    ASSERT_TRUE(again.is_err());
    EXPECT_EQ(again.error().kind, ErrorKind::Tls) << again.error().text;
    EXPECT_TRUE(fake.requests().empty());

    // A trust setting that holds the authority replaces the built-in list.
    auto trusted = crear_agente(short_plazos(), Trust{testing::other_ca_pem()}, new_stop_flag());
    auto ok = trusted.get_text(fake.url("/"), 100);
    ASSERT_TRUE(ok.is_ok()) << ok.error().text;
    EXPECT_EQ(ok->body, "secret");

    // ... and the test authority is then no longer trusted.
    FakeHttps ours;
    auto mismatch = trusted.get_text(ours.url("/"), 100);
    ASSERT_TRUE(mismatch.is_err());
    EXPECT_EQ(mismatch.error().kind, ErrorKind::Tls);
}

TEST(RedAgent, OnlyTheTestVariantHoldsTheTestAuthority) {
    std::string test_ca = testing::test_ca_pem();
    // find() with an empty string returns 0, so without this guard the next check would pass with
    // no authority at all.
    ASSERT_FALSE(test_ca.empty());
    EXPECT_NE(builtin_roots_pem().find(test_ca), std::string_view::npos);

    auto dump = vorlandmere::testing::run_program({VORLANDMERE_RED_ROOTS_DUMP});
    ASSERT_EQ(dump.status, 0);
    EXPECT_EQ(dump.out.find(test_ca), std::string::npos);
    EXPECT_EQ(dump.out, vorlandmere::testing::read_file(VORLANDMERE_RED_ROOTS_PEM));
    // Debian's public authorities, each one a certificate.
    std::size_t certs = 0;
    for (std::size_t p = 0; (p = dump.out.find("-----BEGIN CERTIFICATE-----", p)) != std::string::npos; ++p) ++certs;
    EXPECT_GT(certs, 100u);
    // Exact equality, stronger than the searches above: this program's list is the installed one
    // with the test authority appended and nothing else.
    EXPECT_EQ(std::string(builtin_roots_pem()), dump.out + test_ca);
}

// ---------------------------------------------------------------- redirects

TEST(RedAgent, TenRedirectsAreFollowedTheEleventhIsTooMany) {
    FakeHttps fake;
    for (int i = 0; i < 11; ++i)
        fake.set_route("/r" + std::to_string(i), Route{.redirect = "/r" + std::to_string(i + 1)});
    fake.set_route("/r11", Route{.body = "end"});
    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());

    // From /r1 the redirects are those of /r1 to /r10, ten in all; from /r0 there are eleven, and
    // the one from /r10 is refused, so /r11 is fetched only the first time.
    auto ten = agent.get_text(fake.url("/r1"), 100);
    ASSERT_TRUE(ten.is_ok()) << ten.error().text;
    EXPECT_EQ(ten->body, "end");
    EXPECT_EQ(ten->url, fake.url("/r11"));

    auto eleven = agent.get_text(fake.url("/r0"), 100);
    ASSERT_TRUE(eleven.is_err());
    EXPECT_EQ(eleven.error().kind, ErrorKind::Redirect) << eleven.error().text;
    // 11 + 11 requests: the eleventh redirect is not followed.
    EXPECT_EQ(fake.requests().size(), 22u);
}

TEST(RedAgent, PostRedirectedBySeeOtherGoesOnAsGet) {
    FakeHttps fake;
    fake.set_route("/submit", Route{.status = 303, .redirect = "/done"});
    // A 307 keeps the method and the body where a 303 turns the POST into a GET, so the echo gives
    // back the body only if the agent sent it a second time.
    fake.set_route("/keep", Route{.status = 307, .redirect = "/echo"});
    fake.set_route("/done", Route{.body = "thanks"});
    fake.set_route("/echo", Route{.echo = true});
    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());
    auto r = agent.post(fake.url("/submit"), "application/json", "{\"x\":1}");
    ASSERT_TRUE(r.is_ok()) << r.error().text;
    EXPECT_EQ(r->body, "thanks");
    auto kept = agent.post(fake.url("/keep"), "application/json", "{\"x\":2}");
    ASSERT_TRUE(kept.is_ok()) << kept.error().text;
    EXPECT_EQ(kept->body, "{\"x\":2}");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].body_len, 0u);
    EXPECT_EQ(reqs[3].method, "POST");
}

TEST(RedAgent, RedirectPolicies) {
    FakeHttps plain(FakeOptions{.tls = false});
    plain.set_route("/", Route{.body = "plain"});
    plain.set_route("/to-https", Route{});
    FakeHttps other(FakeOptions{.bind = "127.0.0.2"});
    other.set_route("/", Route{.body = "other host"});
    FakeHttps fake;
    fake.set_route("/to-http", Route{.redirect = plain.url("/")});
    fake.set_route("/to-other", Route{.redirect = other.url("/")});
    // An absolute URL to the server's own address: the same-host rule has to compare hosts and not
    // just refuse absolute targets.
    fake.set_route("/same", Route{.redirect = "https://127.0.0.1:" + std::to_string(fake.port()) + "/end"});
    fake.set_route("/end", Route{.body = "same host"});
    plain.set_route("/up", Route{.redirect = fake.url("/end")});

    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());
    auto console = crear_agente(short_plazos(), std::nullopt, new_stop_flag(), AgentOptions{.same_host_redirects = true});
    struct Case {
        const Agente* agent;
        std::string url;
        std::optional<std::string> body;  // none: refused redirect
    };
    const Case cases[] = {
        {&agent, fake.url("/to-http"), std::nullopt},       // https -> http
        {&agent, plain.url("/up"), "same host"},            // http -> https
        {&agent, fake.url("/to-other"), "other host"},      // another host
        {&console, fake.url("/to-other"), std::nullopt},    // 127.0.0.1 -> 127.0.0.2
        {&console, fake.url("/same"), "same host"},
    };
    for (const auto& c : cases) {
        auto r = c.agent->get_text(c.url, 100);
        if (c.body) {
            ASSERT_TRUE(r.is_ok()) << c.url << ": " << r.error().text;
            EXPECT_EQ(r->body, *c.body);
        } else {
            ASSERT_TRUE(r.is_err()) << c.url;
            EXPECT_EQ(r.error().kind, ErrorKind::Redirect) << r.error().text;
        }
    }
    EXPECT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(plain.requests().size(), 1u);  // only "/up", never the refused target
}

// ---------------------------------------------------------------- shown URLs

TEST(RedUrl, ShownWithoutUserQueryOrFragment) {
    struct Case {
        const char* in;
        const char* shown;
    };
    // The user part ends at the last @, so a@b@h leaves h. The query or fragment may follow the
    // host with no path between, and text that is no URL is cut by the same rules:
    // user:pw@host/path?k gives host/path.
    const Case cases[] = {
        {"https://u:p@h:8443/a/b?t=x#f", "https://h:8443/a/b"},
        {"https://h/a", "https://h/a"},
        {"https://token@h?q=1", "https://h"},
        {"https://h#frag", "https://h"},
        {"http://[::1]:80/x?y", "http://[::1]:80/x"},
        {"https://a@b@h/p", "https://h/p"},
        {"not a url?secret=1", "not a url"},
        {"user:pw@host/path?k", "host/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_para_mostrar(c.in), c.shown) << c.in;
}

TEST(RedUrl, ErrorsCarryTheShownUrl) {
    auto agent = crear_agente(short_plazos(), std::nullopt, new_stop_flag());
    int port = unused_port();
    auto r = agent.get_text("https://user:pw@127.0.0.1:" + std::to_string(port) + "/p?token=s3cret#x", 10);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().url, "https://127.0.0.1:" + std::to_string(port) + "/p");
    EXPECT_EQ(r.error().text.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vorlandmere::red

namespace vorlandmere::red {
namespace {

// What an English fragment (libcurl's, the resolver's, our own) is made of.
bool holds_english(std::string_view text) {
    // Only words that the expected Spanish texts lack may stand here: "no", which both languages
    // use, would flag good texts.
    static const std::set<std::string> english = {"the", "failed", "could", "cannot", "not", "to", "refused",
                                                  "redirect", "timed", "out", "during", "reply", "body", "valid",
                                                  "connect", "resolve", "host", "unsupported", "scheme", "status",
                                                  "larger", "than", "peer", "certificate", "problem", "unable", "get"};
    for (const std::string& word : vorlandmere::testing::words_of(text))
        if (english.contains(word)) return true;
    return false;
}

// Every failure the agent words itself, and libcurl's, read in Spanish.
TEST(RedAgent, FailuresAreWordedInTheServicesLanguage) {
    ASSERT_TRUE(kSpanish);
    // The variable is set while globals are initialised, before any test runs; this checks that
    // the catalog took it up, on which the texts below depend.
    ASSERT_EQ(i18n::current_lang(), i18n::Lang::Es);
    FakeHttps plain(FakeOptions{.tls = false});
    FakeHttps fake;
    FakeHttps stranger(FakeOptions{.other_ca = true});
    FakeHttps silent(FakeOptions{.silent = true});
    fake.set_route("/to-http", Route{.redirect = plain.url("/")});
    fake.set_route("/missing", Route{.status = 404});
    fake.set_route("/latin1", Route{.body = "se\xf1or"});
    fake.set_route("/big", Route{.body = std::string(200, 'x')});
    for (int i = 0; i < 11; ++i)
        fake.set_route("/r" + std::to_string(i), Route{.redirect = "/r" + std::to_string(i + 1)});
    const std::string closed = "https://127.0.0.1:" + std::to_string(unused_port()) + "/";
    // The 500 ms appear in the text expected from the silent server, so the two change together.
    auto agent = crear_agente(PlazosAgente{3000ms, 500ms, 20000ms}, std::nullopt, new_stop_flag());

    struct Case {
        std::string url;
        std::size_t limit;
        std::string text;  // the whole text, or its start when `prefix`
        bool prefix = false;
    } cases[] = {
        {"ftp://127.0.0.1/x", 10, "esquema no admitido: ftp"},
        {"no es una url", 10, "no es una URL válida"},
        {closed, 10, "no se pudo conectar: 127.0.0.1: Conexión rechazada"},
        {stranger.url("/"), 10, "falló la negociación TLS o la verificación del certificado del servidor (código ", true},
        {silent.url("/"), 10, "se agotó el plazo de 500 ms durante la negociación TLS"},
        {fake.url("/missing"), 10, "estado HTTP 404"},
        {fake.url("/to-http"), 10, "redirección de https a " + plain.url("/") + " rechazada"},
        {fake.url("/r0"), 10, "demasiadas redirecciones (más de 10)"},
        {fake.url("/latin1"), 10, "el cuerpo de la respuesta no es UTF-8 válido"},
        {fake.url("/big"), 100, "el cuerpo de la respuesta pasa de 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = agent.get_text(c.url, c.limit);
        ASSERT_TRUE(r.is_err());
        const std::string& text = r.error().text;
        if (c.prefix) {
            EXPECT_TRUE(text.starts_with(c.text)) << text;
        } else {
            // A text may end with the system's error in brackets; anything else after the expected
            // words is a failure.
            EXPECT_TRUE(text.starts_with(c.text + " (error del sistema") || text == c.text) << text;
        }
        // Covers the tail as well, which the checks on the start leave open.
        EXPECT_FALSE(holds_english(text)) << text;
    }
}

}  // namespace
}  // namespace vorlandmere::red
