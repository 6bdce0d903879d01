// Opening a session: the service's socket at its fixed place (in a mount
// namespace of the test's own, over tmpfs), the fallback to local mode and
// what local mode opens.
#include "vorlandmere/client/backend.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/client/testing/idle_service.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::client {
namespace {

using testing::FakeService;
using testing::ScriptedReply;
using vorlandmere::service::testing::Sandbox;
using vorlandmere::service::testing::write_test_config;
using vorlandmere::testing::read_file;
using vorlandmere::testing::write_file;

constexpr uid_t kUser = 4242;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs `fn` in a thread of its own that has become an ordinary user: the
// raw system calls change that thread's credentials only, and dropping root
// clears its capabilities.
void as_user(uid_t uid, const std::function<void()>& fn) {
    std::thread t([&] {
        ASSERT_EQ(::syscall(SYS_setgroups, 0, nullptr), 0);
        ASSERT_EQ(::syscall(SYS_setresgid, 65534, 65534, 65534), 0);
        ASSERT_EQ(::syscall(SYS_setresuid, uid, uid, uid), 0);
        fn();
    });
    t.join();
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root for the mount namespace";
        sandbox_.emplace();
        ASSERT_EQ(::mkdir("/run/vorlandmere-anv", 0755), 0);
        config_ = write_test_config(sandbox_->root());
    }
    std::string root() const { return sandbox_->root(); }

    std::optional<Sandbox> sandbox_;
    std::string config_;
};

TEST_F(Session, PeerThatIsNotRootIsRefusedWithoutFallbackOrBytes) {
    FakeService fake({kSocketPath, {ScriptedReply::reply(testing::ok_reply("{}")).repeated()}, kUser});
    auto b = abrir_backend(false, config_);
    ASSERT_TRUE(b.is_err());
    const ClientError& e = b.error();
    EXPECT_TRUE(e.not_the_service);
    EXPECT_EQ(e.os_code(), EACCES);
    EXPECT_EQ(e.head().key, "client.socket_not_root");
    EXPECT_EQ(e.head().text, i18n::t("client.socket_not_root", {{"path", kSocketPath}, {"uid", "4242"}}));
    EXPECT_NE(e.head().text.find("4242"), std::string::npos);
    ASSERT_TRUE(fake.wait_closed(1));
    EXPECT_EQ(fake.connections(), 1);
    EXPECT_TRUE(fake.requests().empty());
    // No local state was opened in its place.
    EXPECT_FALSE(exists(root() + "/quarantine"));
}

TEST_F(Session, RootServiceGivesADaemonBackend) {
    FakeService fake({kSocketPath, {ScriptedReply::reply(testing::ok_reply("\"hecho\""))}, 0});
    auto b = abrir_backend(false, config_);
    ASSERT_TRUE(b.is_ok()) << to_string(b.error());
    auto* d = std::get_if<Daemon>(&*b);
    ASSERT_NE(d, nullptr);
    auto r = solicitar(d->conn.get(), ipc::ReloadRequest{});
    ASSERT_TRUE(r.is_ok()) << to_string(r.error());
    EXPECT_EQ(interpretar_respuesta<std::string>(std::move(r).value()).value_or(""), "hecho");
    b = Local{};  // dropping the backend closes the connection
    EXPECT_TRUE(fake.wait_closed(1));
}

TEST_F(Session, LocalFlagMakesNoConnection) {
    FakeService fake({kSocketPath, {}, 0});
    auto b = abrir_backend(true, config_);
    ASSERT_TRUE(b.is_ok()) << to_string(b.error());
    EXPECT_TRUE(std::holds_alternative<Local>(*b));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fake.connections(), 0);
}

// Opening local mode only to look creates nothing: no quarantine folder,
// key or events file appears for a configuration that has none.
TEST_F(Session, NoServiceAndNoConfigurationGiveFactorySettingsAndCreateNothing) {
    // Nothing listens: a socket file nobody serves falls back like a missing one.
    auto b = abrir_backend(false, root() + "/absent.toml");
    ASSERT_TRUE(b.is_ok()) << to_string(b.error());
    auto* l = std::get_if<Local>(&*b);
    ASSERT_NE(l, nullptr);
    const LocalBackend& s = *l->state;
    EXPECT_EQ(s.config, config::config_default());
    EXPECT_FALSE(s.store.has_value());
    // The factory folders would lie in the sandbox's tmpfs.
    EXPECT_FALSE(exists(s.config.quarantine.dir));
    EXPECT_FALSE(exists(s.config.logging.events_file));

    // A second share sees the same state; the last one releases it.
    Local copy = *l;
    EXPECT_EQ(copy.state.get(), l->state.get());
    EXPECT_EQ(l->state.use_count(), 2);
}

TEST_F(Session, ShortKeyLeavesNoStoreAndTheFileAsItWas) {
    const std::string dir = root() + "/quarantine";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string key(31, '\x5a');
    write_file(dir + "/quarantine.key", key);
    ASSERT_EQ(::chmod((dir + "/quarantine.key").c_str(), 0600), 0);
    auto b = abrir_backend(true, config_);
    ASSERT_TRUE(b.is_ok()) << to_string(b.error());
    const LocalBackend& s = *std::get<Local>(*b).state;
    EXPECT_FALSE(s.store.has_value());
    EXPECT_EQ(read_file(dir + "/quarantine.key"), key);
    // Without a store nothing is written to the events file.
    EXPECT_FALSE(exists(s.config.logging.events_file));
}

TEST_F(Session, SignatureFolderOthersCannotListStopsLocalMode) {
    const std::string sigs = root() + "/signatures";
    ASSERT_EQ(::chmod(sigs.c_str(), 0700), 0);
    std::optional<Result<Backend, ClientError>> got;
    as_user(kUser, [&] { got.emplace(abrir_backend(true, config_)); });
    ASSERT_TRUE(got && got->is_err());
    const ClientError& e = got->error();
    EXPECT_FALSE(e.not_the_service);
    EXPECT_EQ(e.head().key, "client.no_daemon_no_engine");
    EXPECT_EQ(e.head().text, i18n::t("client.no_daemon_no_engine", {{"socket", kSocketPath}, {"dir", sigs}}));
    ASSERT_EQ(e.chain.size(), 2u);
    EXPECT_EQ(e.chain[1].os_code, EACCES);
    EXPECT_FALSE(e.chain[1].text.empty());
}

TEST_F(Session, MissingSignatureFolderStillOpens) {
    ASSERT_EQ(::rmdir((root() + "/signatures").c_str()), 0);
    auto b = abrir_backend(true, config_);
    ASSERT_TRUE(b.is_ok()) << to_string(b.error());
    EXPECT_EQ(std::get<Local>(*b).state->engine.hash_signatures(), 0u);
}

TEST_F(Session, RuleThatDoesNotCompileStopsLocalMode) {
    config_ = write_test_config(root(), {{"engine", {"allow_unsigned_signatures = true"}}});
    const std::string rule = root() + "/signatures/roto.yar";
    write_file(rule, "rule roto { condition: nada_de_esto }\n");
    ASSERT_EQ(::chmod(rule.c_str(), 0644), 0);
    auto b = abrir_backend(true, config_);
    ASSERT_TRUE(b.is_err());
    const ClientError& e = b.error();
    EXPECT_EQ(e.head().text,
              i18n::t("client.no_daemon_no_engine", {{"socket", kSocketPath}, {"dir", root() + "/signatures"}}));
    ASSERT_EQ(e.chain.size(), 2u);
    EXPECT_FALSE(e.chain[1].text.empty());
}

TEST_F(Session, BadConfigurationIsItsOwnError) {
    write_file(config_, "[engine\n");
    auto b = abrir_backend(true, config_);
    ASSERT_TRUE(b.is_err());
    auto expected = config::load_config(config_);
    ASSERT_TRUE(expected.is_err());
    ASSERT_EQ(b.error().chain.size(), 1u);
    EXPECT_EQ(b.error().head().text, config::config_error_fmt(expected.error()));
}

}  // namespace
}  // namespace vorlandmere::client

namespace vorlandmere::client {

// A request after the service closed the idle connection goes once more
// over a new connection, checked as the first one was.
TEST(ServiceConnection, RequestAfterTheIdleCloseGoesOverANewConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "the peer check wants root on the other side";
    vorlandmere::testing::TempDir dir;
    testing::ClosesIdleConnections service(dir / "s.sock");
    auto conn = conectar_servicio(service.path());
    ASSERT_TRUE(conn.is_ok()) << to_string(conn.error());
    const Backend backend{Daemon{std::move(conn).value()}};
    for (int i = 0; i < 200 && !service.first_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(service.first_closed());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto reloaded = reload(backend);
    EXPECT_TRUE(reloaded.is_ok()) << to_string(reloaded.error());
    EXPECT_EQ(service.requests(), 1);
    // The new connection stays in use: the next call needs no other.
    EXPECT_TRUE(reload(backend).is_ok());
    EXPECT_EQ(service.requests(), 2);
}

}  // namespace vorlandmere::client
