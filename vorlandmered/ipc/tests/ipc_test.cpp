// The control socket's server against real sockets: connection slots with
// root's reserve and each user's share, the busy refusal, the idle limit, bad requests, passed descriptors, the
// reply limit, the caller's standing from the system's user database (in a
// mount namespace with our own /etc/passwd and /etc/group) and the status.
// Callers of another uid are child processes switched to 65534.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/ipc/dispatch.hpp"
#include "vorlandmere/ipc/log_targets.hpp"
#include "vorlandmere/ipc/server.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/service/status.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/transport/transport.hpp"
#include "test_util.hpp"

namespace vorlandmere::ipc {
namespace {

TEST_F(IpcServer, StatusOfTheSharedState) {
    // Two quarantined files of 10 and 25 bytes.
    for (const auto& [name, size] : {std::pair{"a", 10}, std::pair{"b", 25}}) {
        const std::string path = *sandbox_ / name;
        vorlandmere::testing::write_file(path, std::string(static_cast<std::size_t>(size), 'x'));
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(quarantine::store_add(state_->quarantine, fd.get(), path, {}, records::Source::OnDemand).is_ok());
    }
    state_->started_at = std::chrono::steady_clock::now() - 5s;
    start();
    UniqueFd c = connect();
    auto first = exchange(c.get(), R"({"cmd":"status"})");
    ASSERT_TRUE(first);
    const auto j = nlohmann::json::parse(*first);
    EXPECT_EQ(j["ok"], true);
    const auto& d = j["data"];
    EXPECT_EQ(d["version"], "3.8.5");
    EXPECT_EQ(d["hash_signatures"], 1);
    EXPECT_EQ(d["rules"], 0);
    EXPECT_EQ(d["quarantine_items"], 2);
    // What the store's folder holds (sealed contents and metadata), not
    // only the sizes the items list.
    uint64_t on_disk = 0;
    for (const auto& e : std::filesystem::directory_iterator(state_->quarantine.dir))
        if (e.path().filename() != quarantine::kKeyFile) on_disk += e.file_size();
    EXPECT_GT(on_disk, 35u + 2 * (quarantine::kNonceLen + quarantine::kTagLen));
    EXPECT_EQ(d["quarantine_bytes"], on_disk);
    EXPECT_TRUE(d["rootkit_last_run_secs"].is_null());
    EXPECT_EQ(d["rootkit_findings"], 0);
    EXPECT_EQ(d["firewall_active"], false);
    EXPECT_EQ(d["realtime_enabled"], false);
    EXPECT_GE(d["uptime_secs"].get<uint64_t>(), 5u);

    std::this_thread::sleep_for(1100ms);
    auto second = exchange(c.get(), R"({"cmd":"status"})");
    ASSERT_TRUE(second);
    EXPECT_GT(nlohmann::json::parse(*second)["data"]["uptime_secs"].get<uint64_t>(), d["uptime_secs"].get<uint64_t>());
}

TEST_F(IpcServer, RootkitRunAndFirewallHookShowInTheStatus) {
    {
        std::lock_guard lock(state_->rootkit_mu);
        records::Report report;
        report.findings.resize(3);
        state_->last_rootkit_run.emplace(std::chrono::steady_clock::now() - 90s, report);
    }
    state_->firewall_active = [](const service::ServiceState&) { return true; };
    const auto s = service::collect_status(*state_);
    ASSERT_TRUE(s.rootkit_last_run_secs);
    EXPECT_EQ(*s.rootkit_last_run_secs, 90u);
    EXPECT_EQ(s.rootkit_findings, 3u);
    EXPECT_TRUE(s.firewall_active);
}

TEST_F(IpcServer, BadRequestThenStatusOnOneConnection) {
    start();
    UniqueFd c = connect();
    for (const char* bad : {"not json", R"({"cmd":"status"} x)"}) {
        auto reply = exchange(c.get(), bad);
        ASSERT_TRUE(reply) << bad;
        const auto j = nlohmann::json::parse(*reply);
        EXPECT_EQ(j["ok"], false);
        EXPECT_TRUE(j["data"].is_null());
        EXPECT_EQ(j["error"].get<std::string>().rfind("pedido inválido: ", 0), 0u) << *reply;
        auto next = exchange(c.get(), R"({"cmd":"status"})");
        ASSERT_TRUE(next);
        EXPECT_EQ(nlohmann::json::parse(*next)["ok"], true) << *next;
    }
}

// What the reader refuses is worded in the service's language, every kind of
// refusal, the names and values it quotes left as they came.
TEST_F(IpcServer, BadRequestsAreRefusedInTheServicesLanguage) {
    ASSERT_EQ(i18n::current_lang(), i18n::Lang::Es);
    start();
    UniqueFd c = connect();
    const std::string nested = R"({"cmd":"status","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    for (const std::string& bad : {std::string(R"({"cmd":"Status"})"), std::string("{}"), std::string(R"({"cmd":5})"),
                                  std::string(R"({"cmd":"status","cmd":"status"})"),
                                  std::string(R"({"cmd":"recent_events","after":-1})"),
                                  std::string(R"({"cmd":"scan_fd","path":"/a","act":"yes"})"),
                                  std::string(R"({"cmd":"quarantine_restore","id":"q","dest":1,"overwrite":true})"),
                                  std::string("[1]"), std::string("not json"), std::string(R"({"cmd":"status"} x)"), nested}) {
        auto reply = exchange(c.get(), bad);
        ASSERT_TRUE(reply) << bad;
        const std::string error = nlohmann::json::parse(*reply)["error"].get<std::string>();
        EXPECT_EQ(error.rfind("pedido inválido: ", 0), 0u) << error;
        EXPECT_EQ(testing::reader_english_words(error), std::vector<std::string>{}) << error;
    }
    auto reply = exchange(c.get(), R"({"cmd":"recent_events","after":-1})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(nlohmann::json::parse(*reply)["error"].get<std::string>(),
              "pedido inválido: `after`: fuera de rango: se encontró el entero `-1`; se esperaba un entero de 0 a "
              "18446744073709551615 en la línea 1, columna 34");
}

TEST_F(IpcServer, PassedDescriptorsAreClosed) {
    start();
    UniqueFd c = connect();
    const std::string file = *sandbox_ / "passed";
    vorlandmere::testing::write_file(file, "x");
    // A bad request first, so what the process opens once (on the first
    // refusal's path) is open before counting.
    ASSERT_TRUE(exchange(c.get(), "not json"));
    for (const char* payload : {R"({"cmd":"scan_fd"})", R"({"cmd":"status"})"}) {
        UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        const std::size_t before = open_descriptors();
        auto reply = exchange(c.get(), payload, f.get());
        ASSERT_TRUE(reply) << payload;
        EXPECT_TRUE(wait_until([&] { return open_descriptors() == before; }, 2s))
            << payload << ": " << open_descriptors() << " open, " << before << " before";
    }
}

TEST_F(IpcServer, ReplyOverTheLimit) {
    ServerOptions o;
    o.reply_limit = 64;
    start(o);
    log::Capture logs;
    UniqueFd c = connect();
    auto reply = exchange(c.get(), R"({"cmd":"status"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"ok":false,"error":")" + es("ipc.respuesta_grande") + R"(","data":null})");
    bool logged = false;
    for (const auto& r : logs.records())
        if (r.level == log::Level::Warn && r.target == log_target::kIpc && r.message == es("svc.ipc.too_big")) {
            logged = true;
            ASSERT_EQ(r.fields.size(), 2u);
            EXPECT_EQ(r.fields[0].first, "bytes");
            EXPECT_GT(std::stoul(r.fields[0].second), 64u);
            EXPECT_EQ(r.fields[1], (std::pair<std::string, std::string>{"tope", "64"}));
        }
    EXPECT_TRUE(logged) << logs.text();
}

TEST_F(IpcServer, ReplyLimitFollowsTheSendBuffer) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    for (const auto& [asked, expected] : {std::pair{4096, std::size_t{8192 - 4096}}, std::pair{1052672, transport::kMaxPacket}}) {
        ASSERT_EQ(::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUFFORCE, &asked, sizeof asked), 0);
        EXPECT_EQ(reply_limit_of(a.get()), expected) << asked;
    }
    EXPECT_EQ(reply_limit_of(-1), 0u);
}

// The body of a caller that opens `n` connections one after the other and
// asks each for the status: what each got ('o' a status, 'b' the busy
// refusal followed by the end of the connection, 'x' anything else). It
// keeps them open while the child is held.
std::function<std::string()> connections(const std::string& socket, int n) {
    auto held = std::make_shared<std::vector<UniqueFd>>();
    return [socket, n, held] {
        const std::string busy = R"({"ok":false,"error":")" + es("svc.ipc.busy") + R"(","data":null})";
        std::string got;
        for (int i = 0; i < n; ++i) {
            auto c = transport::connect_control_socket(socket);
            if (c.is_err()) {
                got += 'x';
                continue;
            }
            auto reply = exchange(c->get(), R"({"cmd":"status"})");
            if (reply && reply->rfind(R"({"ok":true,)", 0) == 0)
                got += 'o';
            else if (reply == busy && closed_unanswered(c->get()))
                got += 'b';
            else
                got += 'x';
            held->push_back(std::move(c).value());
        }
        return got;
    };
}

TEST_F(IpcServer, SlotsAreSharedFairlyAndRootKeepsFour) {
    Gate gates[5];
    for (const Gate& g : gates) ASSERT_GE(g.read_end, 0);
    HeldChild greedy(kNobody, after(gates[0], connections(socket_, 12)));
    HeldChild b(kNobody - 1, after(gates[1], connections(socket_, 5)));
    HeldChild c(kNobody - 2, after(gates[2], connections(socket_, 4)));
    HeldChild d(kNobody - 3, after(gates[3], connections(socket_, 4)));
    auto late = std::make_unique<HeldChild>(kNobody - 4, after(gates[4], connections(socket_, 2)));
    start();
    log::Capture logs;
    // One user asking for twelve gets four: its own and a third of the
    // pool; the others are refused with the busy reply, never reset or
    // left unanswered.
    gates[0].open(1);
    EXPECT_EQ(greedy.report(), "oooobbbbbbbb");
    EXPECT_TRUE(wait_until([&] { return logs.text().find(es("svc.ipc.too_many")) != std::string::npos; }, 10s))
        << logs.text();
    gates[1].open(1);
    EXPECT_EQ(b.report(), "oooob");
    gates[2].open(1);
    EXPECT_EQ(c.report(), "oooo");
    gates[3].open(1);
    EXPECT_EQ(d.report(), "oooo");
    // The pool is taken: a late user still has its own connection, and no
    // more.
    gates[4].open(1);
    EXPECT_EQ(late->report(), "ob") << "a late user is locked out";
    late.reset();

    // Root's four, then nothing for root either.
    std::vector<UniqueFd> root_conns;
    for (int i = 0; i < 4; ++i) {
        root_conns.push_back(connect());
        EXPECT_TRUE(exchange(root_conns.back().get(), R"({"cmd":"status"})")) << "root connection " << i;
    }
    {
        UniqueFd fifth = connect();
        EXPECT_EQ(exchange(fifth.get(), R"({"cmd":"status"})"),
                  R"({"ok":false,"error":")" + es("svc.ipc.busy") + R"(","data":null})");
        EXPECT_TRUE(closed_unanswered(fifth.get()));
    }
    root_conns.pop_back();
    // The slot is freed when the connection thread has seen the close.
    bool served = false;
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        UniqueFd again = connect();
        auto reply = exchange(again.get(), R"({"cmd":"status"})");
        served = reply && reply->rfind(R"({"ok":true,)", 0) == 0;
        if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
}

// However many uids flood the socket, each holding all it can get, one more
// user's status request is served at once.
TEST_F(IpcServer, NoNumberOfUsersLocksAnotherOut) {
    struct Round {
        int flooders;
        Gate flood_gate, estado_gate;
        std::vector<std::unique_ptr<HeldChild>> flood;
        std::unique_ptr<HeldChild> estado;
    };
    std::vector<std::unique_ptr<Round>> rounds;
    // Each round has uids of its own: the last round's may still be
    // leaving.
    uid_t next = 20000;
    for (int flooders : {3, 10, 50}) {
        auto& r = *rounds.emplace_back(std::make_unique<Round>());
        ASSERT_GE(r.flood_gate.read_end, 0);
        ASSERT_GE(r.estado_gate.read_end, 0);
        r.flooders = flooders;
        // Five each, more than a uid may hold; with fifty, two each take
        // the shared pool already, and each refusal asked for costs time.
        const int each = flooders > 16 ? 2 : 5;
        for (int i = 0; i < flooders; ++i)
            r.flood.push_back(std::make_unique<HeldChild>(next++, after(r.flood_gate, connections(socket_, each))));
        r.estado = std::make_unique<HeldChild>(next++, after(r.estado_gate, connections(socket_, 1)));
    }
    start();
    for (auto& r : rounds) {
        SCOPED_TRACE(std::to_string(r->flooders) + " flooding uids");
        r->flood_gate.open(r->flooders);
        for (auto& f : r->flood) EXPECT_EQ(f->report().substr(0, 1), "o");
        r->estado_gate.open(1);
        EXPECT_EQ(r->estado->report(), "o");
        r->flood.clear();
        r->estado.reset();
    }
}

// The refusal is sent as soon as the connection is taken; a client that
// sends only after the service has given up on it can still read it, and
// nothing it sent resets the connection under the reply.
TEST_F(IpcServer, ARefusalWaitsForALateClient) {
    Gate full_gate, late_gate;
    ASSERT_GE(full_gate.read_end, 0);
    ASSERT_GE(late_gate.read_end, 0);
    HeldChild full(kNobody, after(full_gate, connections(socket_, 4)));
    HeldChild late(kNobody, after(late_gate, [&]() -> std::string {
        auto c = transport::connect_control_socket(socket_);
        if (c.is_err()) return "connect";
        // Past the service's wait for it: its end is closed.
        pollfd p{c->get(), 0, 0};
        if (::poll(&p, 1, 30000) != 1 || (p.revents & POLLHUP) == 0) return "never closed";
        auto sent = transport::send_packet(c->get(), R"({"cmd":"status"})");
        if (sent.is_ok() || sent.error().os_code != EPIPE) return "sent";
        auto r = transport::recv_packet(c->get());
        if (r.is_err() || !r.value()) return "no reply";
        return std::string(r.value()->payload());
    }));
    start();
    full_gate.open(1);
    ASSERT_EQ(full.report(), "oooo");
    late_gate.open(1);
    EXPECT_EQ(late.report(), R"({"ok":false,"error":")" + es("svc.ipc.busy") + R"(","data":null})");
}

// A refused client that passes a descriptor and neither reads nor goes: the
// service drops the request with its descriptor and closes its end within
// its wait, so refused connections do not pile up.
TEST_F(IpcServer, RefusedConnectionsAreClosedWithTheirDescriptors) {
    const std::string file = *sandbox_ / "passed";
    vorlandmere::testing::write_file(file, "x");
    ::chmod(file.c_str(), 0644);
    Gate full_gate, refused_gate;
    ASSERT_GE(full_gate.read_end, 0);
    ASSERT_GE(refused_gate.read_end, 0);
    HeldChild full(kNobody, after(full_gate, connections(socket_, 4)));
    auto held = std::make_shared<std::vector<UniqueFd>>();
    HeldChild refused(kNobody, after(refused_gate, [&, held]() -> std::string {
        for (int i = 0; i < 8; ++i) {
            auto c = transport::connect_control_socket(socket_);
            if (c.is_err()) return "connect";
            UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            if (transport::send_packet(c->get(), R"({"cmd":"scan_fd","path":"/x","act":false})", f.get()).is_err())
                return "send";
            held->push_back(std::move(c).value());
        }
        return "sent";
    }));
    start();
    full_gate.open(1);
    ASSERT_EQ(full.report(), "oooo");
    std::this_thread::sleep_for(200ms);
    // Both children and their gates are already counted.
    const std::size_t before = open_descriptors();
    refused_gate.open(1);
    ASSERT_EQ(refused.report(), "sent");
    EXPECT_TRUE(wait_until([&] { return open_descriptors() > before; }, 10s)) << "the refused ends were never open";
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= before; }, 10s))
        << open_descriptors() << " open, " << before << " before";
    EXPECT_EQ(refused.release(), 0);
}

TEST_F(IpcServer, IdleConnectionsCloseButSlowRequestsAreAnswered) {
    ServerOptions o;
    o.idle_limit = 300ms;
    start(o);
    {
        UniqueFd idle = connect();
        ASSERT_TRUE(exchange(idle.get(), R"({"cmd":"status"})"));
        std::this_thread::sleep_for(600ms);
        EXPECT_TRUE(closed_unanswered(idle.get()));
    }
    state_->firewall_active = [](const service::ServiceState&) {
        std::this_thread::sleep_for(800ms);
        return false;
    };
    UniqueFd slow = connect();
    auto reply = exchange(slow.get(), R"({"cmd":"status"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(nlohmann::json::parse(*reply)["ok"], true);
}

TEST_F(IpcServer, StopRemovesTheSocketAndPendingRepliesArrive) {
    state_->firewall_active = [](const service::ServiceState&) {
        std::this_thread::sleep_for(1500ms);
        return false;
    };
    start();
    UniqueFd c = connect();
    ASSERT_TRUE(transport::send_packet(c.get(), R"({"cmd":"status"})").is_ok());
    std::this_thread::sleep_for(200ms);
    service::module_handle_stop(std::move(*server_));
    server_.reset();
    EXPECT_FALSE(std::filesystem::exists(socket_));
    auto r = transport::recv_packet(c.get());
    ASSERT_TRUE(r.is_ok() && r.value());
    EXPECT_EQ(nlohmann::json::parse(r.value()->payload())["ok"], true);
}

TEST_F(IpcServer, NobodyIsRefusedRootOnlyRequests) {
    Gate gate;
    ASSERT_GE(gate.read_end, 0);
    HeldChild nobody(kNobody, after(gate, [&]() -> std::string {
        auto c = transport::connect_control_socket(socket_);
        if (c.is_err()) return "connect";
        auto reload = exchange(c->get(), R"({"cmd":"reload"})");
        if (!reload || *reload != kAdminRequired) return "reload: " + reload.value_or("none");
        auto status = exchange(c->get(), R"({"cmd":"status"})");
        if (!status || status->rfind(R"({"ok":true,)", 0) != 0) return "status: " + status.value_or("none");
        return "ok";
    }));
    start();
    gate.open(1);
    EXPECT_EQ(nobody.report(), "ok");
}

// The caller's standing from a user and group database of our own, bind
// mounted over the real files in a mount namespace of the child's own.
TEST_F(IpcServer, StandingFromTheUserDatabase) {
    const std::string passwd = *sandbox_ / "passwd", group = *sandbox_ / "group";
    vorlandmere::testing::write_file(passwd,
                                     "root:x:0:0:root:/root:/bin/sh\n"
                                     "prim:x:1001:2001::/nonexistent:/bin/sh\n"
                                     "supl:x:1002:1002::/nonexistent:/bin/sh\n"
                                     "nadie:x:1003:1003::/nonexistent:/bin/sh\n");
    vorlandmere::testing::write_file(group,
                                     "root:x:0:\n"
                                     "adm-prim:x:2001:\n"
                                     "adm-supl:x:2002:nadie2,supl\n"
                                     "supl:x:1002:\n"
                                     "nadie:x:1003:\n");
    ::chmod(passwd.c_str(), 0644);
    ::chmod(group.c_str(), 0644);

    struct Case {
        uid_t uid;
        std::vector<std::string> admins;
        Standing expected;
    };
    const std::vector<Case> cases = {
        {0, {}, Standing::Root},
        {1001, {}, Standing::Other},
        {1001, {"adm-prim"}, Standing::Administrator},  // primary group
        {1002, {"adm-supl"}, Standing::Administrator},  // supplementary group
        {1002, {"no-such-group", "adm-supl"}, Standing::Administrator},
        {1003, {"adm-prim", "adm-supl", "no-such-group"}, Standing::Other},
        {4242, {"adm-prim"}, Standing::Other},  // no such user
    };
    const int rc = in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            return 2;
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (caller_standing(cases[i].uid, cases[i].admins) != cases[i].expected) return 10 + static_cast<int>(i);

        // An administrator passes the rule of the administrators' requests
        // (a telemetry preview is answered) but not those reserved to root.
        auto cfg = std::make_shared<config::Config>(*state_->current_config());
        cfg->general.grupos_administradores = {"adm-supl"};
        state_->config.store(cfg);
        std::atomic<bool> stop{false};
        auto ask = [&](uid_t uid, std::string_view json) {
            Response reply;
            auto req = request_from_json(json);
            if (req.is_err()) return std::string("?");
            dispatch_request(reply, *state_, Caller{uid, uid, 1, {}}, std::move(req).value(), UniqueFd(), 1 << 20, stop);
            return response_to_json(reply);
        };
        if (ask(1002, R"({"cmd":"telemetry_preview"})").rfind(R"({"ok":true,"data":{"datos_activados":)", 0) != 0)
            return 30;
        for (const char* root_only : {R"({"cmd":"reload"})", R"({"cmd":"telemetry_send"})", R"({"cmd":"firewall_apply"})",
                                      R"({"cmd":"firewall_confirm"})", R"({"cmd":"firewall_revert"})",
                                      R"({"cmd":"firewall_c2_remove","ip":"1.2.3.4"})"})
            if (ask(1002, root_only) != kAdminRequired) return 31;
        if (ask(1003, R"({"cmd":"rootkit_scan"})") != kAdminRequired) return 32;
        if (ask(0, R"({"cmd":"firewall_confirm"})") !=
            R"({"ok":false,"error":")" + es("svc.fw.nothing_to_confirm") + R"(","data":null})")
            return 33;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// The real program with the test configuration, under umask 0.
TEST(IpcProgram, SocketModesAndRemovalAtStop) {
    if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root";
    Sandbox sandbox;
    const std::string config = service::testing::write_test_config(sandbox.root());
    service::testing::ServiceOptions o;
    o.args = {"--config", config};
    const mode_t old = ::umask(0);
    service::testing::ServiceProcess p(VORLANDMERE_DOVA, o, sandbox.root());
    ::umask(old);
    const std::string sock = transport::kControlSocketPath;
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(sock); }, 20s)) << p.err();
    struct stat st {};
    ASSERT_EQ(::stat("/run/vorlandmere-anv", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    {
        auto c = transport::connect_control_socket(sock);
        ASSERT_TRUE(c.is_ok());
        auto reply = exchange(c->get(), R"({"cmd":"status"})");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rfind(R"({"ok":true,"data":{"version":"3.8.5",)", 0), 0u) << *reply;
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(30), 0) << p.err();
    EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
}  // namespace vorlandmere::ipc
