// Saving with a reload request: the service's socket at its fixed place (in
// a mount namespace of the test's own, over tmpfs), answered by the fake.
#include "vorlandmere/client/config_save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::client {
namespace {

using testing::FakeService;
using testing::ScriptedReply;
using vorlandmere::service::testing::Sandbox;
using vorlandmere::testing::read_file;
using vorlandmere::testing::write_file;

// The whole text expected in a saved default file: two header lines from the catalog, a blank
// line, then the default record as TOML. Comparing all of it also catches a partly written file.
std::string saved_text() {
    return i18n::t("client.config_header1") + "\n" + i18n::t("client.config_header2") + "\n\n" +
           config::config_to_toml_text(config::config_default());
}

// Gives each test a private file system and a path in it to save to; a test that wants a service
// starts its own fake.
class Recargar : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so without root neither the sandbox nor the directory
        // below is made.
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root for the mount namespace";
        // Has to come before the mkdir, which uses an absolute path and would otherwise act on the
        // machine's own /run.
        sandbox_.emplace();
        ASSERT_EQ(::mkdir("/run/vorlandmere-anv", 0755), 0);
        path_ = *sandbox_ / "etc/x.toml";
    }
    std::optional<Sandbox> sandbox_;
    std::string path_;
};

// With no fake started there is no socket to connect to. The save still counts as a success, and
// the connection error is handed over in `motivo`.
TEST_F(Recargar, NoServiceSavesWithoutApplying) {
    auto r = recargar_configuracion(path_, config::config_default());
    ASSERT_TRUE(r.is_ok()) << to_string(r.error());
    EXPECT_FALSE(r->aplicada);
    ASSERT_TRUE(r->motivo.has_value());
    // ENOENT shows that the missing socket file was the cause, not a refused connection or a
    // failed exchange.
    EXPECT_EQ(r->motivo->first_os_code(), ENOENT) << to_string(*r->motivo);
    EXPECT_EQ(read_file(path_), saved_text());
}

// Both replies arrive over a working connection, so the result is ok either way and only
// `aplicada` and `motivo` tell them apart.
TEST_F(Recargar, TheServicesAnswerSaysWhetherItWasApplied) {
    struct Case {
        std::string reply;
        bool applied;
        std::string reason;  // the refusal as the caller shows it
    } cases[] = {
        {testing::ok_reply("null"), true, ""},
        {testing::error_reply("solo root puede recargar"), false, "solo root puede recargar"},
    };
    for (const Case& c : cases) {
        // The last argument is the uid the peer appears with: 0 passes the root check, while 4242
        // in a later test does not.
        FakeService fake({kSocketPath, {ScriptedReply::reply(c.reply).for_cmd("reload")}, 0});
        auto r = recargar_configuracion(path_, config::config_default());
        ASSERT_TRUE(r.is_ok()) << to_string(r.error());
        EXPECT_EQ(r->aplicada, c.applied) << c.reply;
        // `motivo` is set exactly when the reload was not applied, so a caller never has to
        // explain a success.
        EXPECT_EQ(r->motivo.has_value(), !c.applied) << c.reply;
        if (r->motivo) {
            EXPECT_EQ(to_string(*r->motivo), c.reason);
        }
        auto got = fake.requests();
        // Asserted rather than expected, because the next line indexes the first request.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, R"({"cmd":"reload"})");
        EXPECT_TRUE(fake.wait_closed(1));  // the connection is not kept
        EXPECT_EQ(read_file(path_), saved_text());
    }
}

TEST_F(Recargar, ConnectionEndingWithoutAReplyIsSavedNotApplied) {
    // The peer is accepted as the service and then closes, so the failure comes from the exchange
    // and not from connecting. That still gives an ok result, with the reason in `motivo`.
    FakeService fake({kSocketPath, {ScriptedReply::hang_up()}, 0});
    auto r = recargar_configuracion(path_, config::config_default());
    ASSERT_TRUE(r.is_ok()) << to_string(r.error());
    EXPECT_FALSE(r->aplicada);
    ASSERT_TRUE(r->motivo.has_value());
    EXPECT_EQ(r->motivo->head().key, "conn.daemon_closed");
    EXPECT_EQ(read_file(path_), saved_text());
}

TEST_F(Recargar, PeerOtherThanRootIsRefusedAndTheFileStaysSaved) {
    // The reply is scripted and ready, so an empty request list further down shows that the client
    // held its request back, not that the fake was unable to answer.
    FakeService fake({kSocketPath, {ScriptedReply::reply(testing::ok_reply("null")).repeated()}, 4242});
    auto r = recargar_configuracion(path_, config::config_default());
    ASSERT_TRUE(r.is_err());
    const ClientError& e = r.error();
    const std::string not_root = i18n::t("client.socket_not_root", {{"path", kSocketPath}, {"uid", "4242"}});
    EXPECT_EQ(e.head().key, "client.saved_reload_refused");
    EXPECT_EQ(e.head().text, i18n::t("client.saved_reload_refused", {{"error", not_root}}));
    EXPECT_EQ(e.chain.size(), 1u);  // the message alone, no cause
    // The flag belongs to the connection error, which was turned into text for the `error`
    // argument; the new message does not carry it on.
    EXPECT_FALSE(e.not_the_service);
    // Waiting for the close first means that anything the client sent would already have reached
    // the fake when the requests are read.
    ASSERT_TRUE(fake.wait_closed(1));
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(read_file(path_), saved_text());
}

TEST_F(Recargar, WriterFailureIsReturnedWithItsCauseAndNothingIsAsked) {
    // A plain file stands where a directory is needed, so creating `plain/sub` fails with ENOTDIR.
    write_file(*sandbox_ / "plain", "a file");
    FakeService fake({kSocketPath, {ScriptedReply::reply(testing::ok_reply("null"))}, 0});
    auto r = recargar_configuracion(*sandbox_ / "plain/sub/x.toml", config::config_default());
    ASSERT_TRUE(r.is_err());
    const ClientError& e = r.error();
    EXPECT_EQ(e.head().key, "client.mkdir_failed");
    EXPECT_EQ(e.head().text, i18n::t("client.mkdir_failed", {{"path", *sandbox_ / "plain/sub"}}));
    ASSERT_EQ(e.chain.size(), 2u);
    EXPECT_EQ(e.chain[1].os_code, ENOTDIR);
    EXPECT_EQ(e.first_os_code(), ENOTDIR);
    // A service is listening, yet no connection is made, since the write error returns before the
    // reload step.
    EXPECT_EQ(fake.connections(), 0);
}

}  // namespace
}  // namespace vorlandmere::client
