// Proxy choice from the environment, and requests through a real tinyproxy.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <thread>

#include "red_test_util.hpp"
#include "vorlandmere/base/process.hpp"
#include "vorlandmere/red/agent.hpp"
#include "vorlandmere/red/proxy.hpp"
#include "vorlandmere/red/testing/fake_https.hpp"
#include "vorlandmere/testing/testsupport.hpp"

// Checks which proxy the environment leads to, first in choose_proxy alone and then in whole
// requests. env_of hands the variables over as a lookup function, so the table of cases doesn't
// touch the process environment; the later tests set real variables with ScopedEnv and build the
// agent after that. The last test starts tinyproxy as a child process, which inherits the
// environment declared here, and compares the proxy's log with what the fake servers recorded.
extern char** environ;

namespace vorlandmere::red {
namespace {

using namespace std::chrono_literals;

// The lambda holds its own copy of the map, since it outlives this call. A missing variable gives
// nullopt and one set to "" gives an empty string, a difference the table needs.
ProxyEnv env_of(std::map<std::string, std::string> vars) {
    return ProxyEnv{[vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }};
}

TEST(RedProxy, PrecedenceOfTheVariables) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* scheme;
        const char* host;
        std::optional<std::string> chosen;  // "variable host:port"; none: direct
    };
    // For https the order is https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, http_proxy,
    // HTTP_PROXY, and an empty value counts as unset; for http, http_proxy comes before all_proxy.
    // An entry in no_proxy matches whole labels: example.org covers x.example.org but not
    // badexample.org, and with a leading dot it still covers example.org itself. A no_proxy that
    // is set hides NO_PROXY, even when it doesn't match.
    const Case cases[] = {
        {{}, "https", "h", std::nullopt},
        {{{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}, {"all_proxy", "c:3"}}, "https", "h", "https_proxy a:1"},
        {{{"HTTPS_PROXY", "b:2"}, {"all_proxy", "c:3"}}, "https", "h", "HTTPS_PROXY b:2"},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "b:2"}}, "https", "h", "HTTPS_PROXY b:2"},
        {{{"all_proxy", "c:3"}, {"ALL_PROXY", "d:4"}, {"http_proxy", "e:5"}}, "https", "h", "all_proxy c:3"},
        {{{"ALL_PROXY", "d:4"}, {"http_proxy", "e:5"}}, "https", "h", "ALL_PROXY d:4"},
        {{{"http_proxy", "e:5"}, {"HTTP_PROXY", "f:6"}}, "https", "h", "http_proxy e:5"},
        {{{"HTTP_PROXY", "f:6"}}, "https", "h", "HTTP_PROXY f:6"},
        {{{"HTTP_PROXY", "f:6"}}, "http", "h", "HTTP_PROXY f:6"},
        {{{"https_proxy", "a:1"}}, "http", "h", std::nullopt},  // never crosses to http
        {{{"http_proxy", "e:5"}, {"all_proxy", "c:3"}}, "http", "h", "http_proxy e:5"},
        {{{"http_proxy", "http://u:p@e:5/"}}, "http", "h", "http_proxy e:5"},
        {{{"http_proxy", "http://e"}}, "http", "h", "http_proxy e:80"},
        {{{"https_proxy", "a:1"}, {"no_proxy", "*"}}, "https", "h", std::nullopt},
        {{{"https_proxy", "a:1"}, {"no_proxy", "example.org"}}, "https", "x.example.org", std::nullopt},
        {{{"https_proxy", "a:1"}, {"no_proxy", ".example.org"}}, "https", "example.org", std::nullopt},
        {{{"https_proxy", "a:1"}, {"no_proxy", "example.org"}}, "https", "badexample.org", "https_proxy a:1"},
        {{{"https_proxy", "a:1"}, {"NO_PROXY", "h, 127.0.0.1"}}, "https", "127.0.0.1", std::nullopt},
        {{{"https_proxy", "a:1"}, {"no_proxy", "other"}, {"NO_PROXY", "h"}}, "https", "h", "https_proxy a:1"},
        {{{"https_proxy", "a:1"}, {"no_proxy", "::1"}}, "https", "[::1]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = choose_proxy(env_of(c.env), c.scheme, c.host);
        ASSERT_TRUE(r.is_ok()) << r.error();
        std::optional<std::string> got;
        // A direct connection is a good result with no proxy in it; an error is kept for values
        // that can't be used.
        if (r.value()) got = r.value()->variable + " " + r.value()->host + ":" + std::to_string(r.value()->port);
        EXPECT_EQ(got, c.chosen) << c.scheme << "://" << c.host << " (" << c.env.size() << " variables)";
    }
    auto user = choose_proxy(env_of({{"http_proxy", "http://u:p@e:5/"}}), "http", "h");
    ASSERT_TRUE(user.is_ok() && user.value());
    EXPECT_EQ(user.value()->userinfo, "u:p");
    // A SOCKS proxy, a proxy reached over TLS, a missing host and a port above 65535 are errors;
    // going direct instead would bypass the proxy unnoticed.
    for (const char* bad : {"socks5://s:1080", "https://p:443", "http://", "http://p:99999"}) {
        auto r = choose_proxy(env_of({{"https_proxy", bad}}), "https", "h");
        EXPECT_TRUE(r.is_err()) << bad;
    }
}

TEST(RedProxy, UnusableProxyIsAUrlError) {
    ScopedEnv env({{"https_proxy", "socks5://127.0.0.1:1"}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
    auto r = crear_agente(PlazosAgente{2000ms, 2000ms, 5000ms}, std::nullopt, new_stop_flag())
                 .get_text("https://127.0.0.1:1/", 10);
    ASSERT_TRUE(r.is_err());
    // Url and not ConnectFailed: the request ended at the proxy setting, before any connection to
    // port 1.
    EXPECT_EQ(r.error().kind, ErrorKind::Url) << r.error().text;
}

// tinyproxy in the foreground on a free loopback port, logging connects.
class Tinyproxy {
public:
    Tinyproxy() {
        port_ = unused_port();
        conf_ = dir_ / "tinyproxy.conf";
        log_ = dir_ / "tinyproxy.log";
        vorlandmere::testing::write_file(log_, "");
        vorlandmere::testing::write_file(conf_, "Port " + std::to_string(port_) +
                                       "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log_ +
                                       "\"\nLogLevel Connect\nMaxClients 10\nUser root\nGroup root\n");
        // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and the
        // destructor's signal reaches it.
        std::vector<std::string> argv = {"/usr/bin/tinyproxy", "-d", "-c", conf_};
        std::vector<char*> c;
        // The pointers lead into argv, which must stay unchanged until the spawn.
        for (auto& a : argv) c.push_back(a.data());
        c.push_back(nullptr);
        // With pid_ at -1 the wait below and the destructor do nothing; kill() with -1 would
        // signal every process it may.
        if (::posix_spawn(&pid_, c[0], nullptr, nullptr, c.data(), environ) != 0) pid_ = -1;
        // Ready when it accepts connections.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            // A socket whose connect failed isn't used again, so each try opens a new one; 100
            // tries 50 ms apart wait about five seconds.
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return;
            std::this_thread::sleep_for(50ms);
        }
    }
    // Runs before dir_ is destroyed, so the proxy is gone, and reaped, while its log and
    // configuration still have their directory.
    ~Tinyproxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string log() const { return vorlandmere::testing::read_file(log_); }

private:
    vorlandmere::testing::TempDir dir_;
    std::string conf_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(RedProxy, ThroughTinyproxyAlwaysByConnect) {
    Tinyproxy proxy;
    testing::FakeHttps secure;
    secure.set_route("/", testing::Route{.body = "via tunnel"});
    testing::FakeHttps plain(testing::FakeOptions{.tls = false});
    plain.set_route("/", testing::Route{.body = "plain via tunnel"});
    std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv env({{"https_proxy", address}, {"http_proxy", address}, {"no_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}});
    auto agent = crear_agente(PlazosAgente{3000ms, 3000ms, 10000ms}, std::nullopt, new_stop_flag());

    auto s = agent.get_text(secure.url("/"), 100);
    ASSERT_TRUE(s.is_ok()) << s.error().text;
    EXPECT_EQ(s->body, "via tunnel");
    auto p = agent.get_text(plain.url("/"), 100);
    ASSERT_TRUE(p.is_ok()) << p.error().text;
    EXPECT_EQ(p->body, "plain via tunnel");

    std::string log = proxy.log();
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(secure.port())), std::string::npos) << log;
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(plain.port())), std::string::npos) << log;
    // The request itself went through the tunnel unchanged.
    auto reqs = plain.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // A proxy asked without a tunnel gets the whole URL in the request line; the bare path shows
    // that the request was written for the server itself.
    EXPECT_EQ(reqs[0].path, "/");
    EXPECT_EQ(reqs[0].header("User-Agent"), std::optional<std::string>("VorlandMere/3.8.5"));

    // no_proxy: straight to the server, nothing new at the proxy.
    {
        // The proxy variables still hold the address; only no_proxy changes, and a new agent is
        // built under it.
        ScopedEnv direct({{"no_proxy", std::optional<std::string>("127.0.0.1")}});
        auto d = crear_agente(PlazosAgente{3000ms, 3000ms, 10000ms}, std::nullopt, new_stop_flag())
                     .get_text(secure.url("/"), 100);
        ASSERT_TRUE(d.is_ok()) << d.error().text;
    }
    auto connects = [](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t p = 0; (p = text.find("CONNECT ", p)) != std::string::npos; ++p) ++n;
        return n;
    };
    // The count is unchanged since the copy taken before, while the server has one request more.
    EXPECT_EQ(connects(proxy.log()), connects(log));
    EXPECT_EQ(secure.requests().size(), 2u);
}

}  // namespace
}  // namespace vorlandmere::red
