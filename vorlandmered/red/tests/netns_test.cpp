// Resolution and connection limits against a network the test controls:
// the cases run in a network and mount namespace of their own (this test
// program started again under `unshare -n -m`), where nft drops SYNs to a
// port and /etc/resolv.conf names a UDP sink on 127.0.0.1 that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "red_test_util.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/red/agent.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::red {
namespace {

using namespace std::chrono_literals;
namespace vt = vorlandmere::testing;

constexpr int kDroppedPort = 4444;
constexpr const char* kUnresolvable = "https://updates.vorlandmere.test/manifest.json";

TEST(RedNetns, CasesInAnIsolatedNetwork) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    auto r = vt::run_program({"/usr/bin/unshare", "-n", "-m", self, "--gtest_also_run_disabled_tests",
                              "--gtest_filter=RedNetnsInner.DISABLED_*"},
                             {}, 50);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 5 tests"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------- inside

// Loopback up, SYNs to kDroppedPort dropped, and a silent DNS sink named
// by a private /etc/resolv.conf.
class RedNetnsInner : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(vt::run_program({"/usr/sbin/ip", "link", "set", "lo", "up"}).status, 0);
        auto nft = vt::run_program({"/usr/sbin/nft", "-f", "-"},
                                   "table inet vl_red {\n chain input { type filter hook input priority 0; tcp dport " +
                                       std::to_string(kDroppedPort) + " tcp flags syn drop; }\n}\n");
        ASSERT_EQ(nft.status, 0) << nft.err;
        static vt::TempDir dir;
        vt::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
        ASSERT_EQ(::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    }

    void SetUp() override {
        sink_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(sink_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ASSERT_EQ(::bind(sink_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    void TearDown() override { ::close(sink_); }

    // Queries the sink received so far.
    int dns_packets() {
        int n = 0;
        char buf[1500];
        while (::recv(sink_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
        return n;
    }

    int sink_ = -1;
};

// First: a resolver abandoned by a later case would still query the sink.
TEST_F(RedNetnsInner, DISABLED_StopBeforeTheRequestSendsNoQuery) {
    auto stop = new_stop_flag();
    stop->store(true);
    auto agent = crear_agente(PlazosAgente{3000ms, 3000ms, 5000ms}, std::nullopt, stop);
    auto r = agent.get_text(kUnresolvable, 10);
    ASSERT_TRUE(r.is_err());
    EXPECT_TRUE(r.error().stopped);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(dns_packets(), 0);
}

TEST_F(RedNetnsInner, DISABLED_DroppedSynFailsAfterApertura) {
    auto agent = crear_agente(PlazosAgente{1000ms, 30000ms, 60000ms}, std::nullopt, new_stop_flag());
    Stopwatch sw;
    auto r = agent.get_text("https://127.0.0.1:" + std::to_string(kDroppedPort) + "/", 10);
    auto took = sw.elapsed();
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().text;
    EXPECT_EQ(r.error().phase, Phase::Connect);
    // The agent's deadline rounds to whole milliseconds: a run measured at
    // 999 ms had waited its full second.
    EXPECT_GE(took, 995ms);
    EXPECT_LE(took, 10000ms);  // far from the inactivity limit
}

TEST_F(RedNetnsInner, DISABLED_StopWhileConnectingEndsWithinASlice) {
    auto stop = new_stop_flag();
    auto agent = crear_agente(PlazosAgente{10000ms, 10000ms, 20000ms}, std::nullopt, stop);
    auto ended = stop_after(stop, 700ms, [&] {
        return agent.get_text("https://127.0.0.1:" + std::to_string(kDroppedPort) + "/", 10);
    });
    ASSERT_TRUE(ended.result.is_err());
    EXPECT_TRUE(ended.result.error().stopped) << ended.result.error().text;
    EXPECT_LE(ended.after_stop, 3000ms);  // not the limits
}

TEST_F(RedNetnsInner, DISABLED_UnknownNameIsHostNotFound) {
    // The sink answers the first queries with "no such name".
    std::thread responder([fd = sink_] {
        for (int answered = 0; answered < 4; ++answered) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) return;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) return;
            q[2] |= 0x80;                              // a response
            q[3] = static_cast<unsigned char>((q[3] & 0xF0) | 3);  // NXDOMAIN
            ::sendto(fd, q, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    auto agent = crear_agente(PlazosAgente{3000ms, 3000ms, 5000ms}, std::nullopt, new_stop_flag());
    auto r = agent.get_text(kUnresolvable, 10);
    ::shutdown(sink_, SHUT_RDWR);
    responder.join();
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::HostNotFound) << r.error().text;
    // The resolver's English is not passed on: the name, in the catalog's words.
    EXPECT_EQ(r.error().text,
              i18n::tr_args(i18n::current_lang(), "svc.red.host_unknown", {{"host", "updates.vorlandmere.test"}}));
}

TEST_F(RedNetnsInner, DISABLED_UnansweredResolutionTimesOutOrStops) {
    {
        auto agent = crear_agente(PlazosAgente{1000ms, 30000ms, 60000ms}, std::nullopt, new_stop_flag());
        Stopwatch sw;
        auto r = agent.get_text(kUnresolvable, 10);
        ASSERT_TRUE(r.is_err());
        EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().text;
        EXPECT_EQ(r.error().phase, Phase::Resolve);
        EXPECT_LE(sw.elapsed(), 10000ms);  // far from the inactivity limit
    }
    auto stop = new_stop_flag();
    auto agent = crear_agente(PlazosAgente{20000ms, 20000ms, 30000ms}, std::nullopt, stop);
    auto ended = stop_after(stop, 1000ms, [&] { return agent.get_text(kUnresolvable, 10); });
    ASSERT_TRUE(ended.result.is_err());
    EXPECT_TRUE(ended.result.error().stopped) << ended.result.error().text;
    EXPECT_LE(ended.after_stop, 3000ms);  // not the limits
    EXPECT_GT(dns_packets(), 0);  // the resolution really was waiting on the sink
}

}  // namespace
}  // namespace vorlandmere::red
