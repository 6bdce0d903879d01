// Saving from the menu: the file written, the service asked to reload (or,
// for a changed firewall, to apply it with its countdown), and what the
// status line says for each answer. The service's socket sits at its fixed
// place in a mount namespace of the test's own, answered by the fake.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scripted_terminal.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/menu/tui_app.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::menu {
namespace {

using client::testing::error_reply;
using client::testing::FakeService;
using client::testing::ok_reply;
using client::testing::ScriptedReply;
using testing::es;
using testing::Frame;
using testing::kScriptEnded;
using testing::ScriptedTerminal;
using vorlandmere::service::testing::Sandbox;
using vorlandmere::testing::read_file;

// pendiente is pasted in as raw JSON, so "60" becomes a number and "null" means no countdown is
// pending. The other fields are the same in each reply, so the seconds are all that differs
// between them.
std::string estado(const std::string& pendiente) {
    return ok_reply(R"({"habilitado":true,"activo":true,"modo":"principal","otros":[],"pendiente_segundos":)" +
                    pendiente +
                    R"(,"sin_confirmar":false,"revertido":false,"error":null,"reglas":0,"excepciones":0,)"
                    R"("castigados":[],"c2":0,"c2_lista":[],"sesiones_ssh":[],"nft_disponible":true})");
}

// The `cmd` of each request the fake got, in order.
std::vector<std::string> commands(const FakeService& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
        const std::string tag = R"("cmd":")";
        const auto at = r.bytes.find(tag);
        // For {"cmd":"reload"} the tag is found at 1 and is 7 long, so the value starts at 8; the
        // next quote is at 14, giving a length of 14 - 1 - 7 = 6. A request without the tag is
        // kept whole, so it shows up in a failed comparison instead of vanishing.
        out.push_back(at == std::string::npos ? r.bytes
                                              : r.bytes.substr(at + tag.size(), r.bytes.find('"', at + tag.size()) -
                                                                                    at - tag.size()));
    }
    return out;
}

// Holds the sandbox, the configuration file and the scripted terminal for one test. Tests start
// their own FakeService, since the scripted replies differ, and it has to be listening before
// connect() is called.
class Save : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::use_spanish()) GTEST_SKIP() << "language already fixed";
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root for the mount namespace";
        // The sandbox is optional so that it is built here, after the skips, and not when the
        // fixture is constructed without root. It must exist before the mkdir below, which would
        // otherwise touch the machine's real /run.
        sandbox_.emplace();
        // The folder for the service's socket; the fake could not bind its path without it.
        ASSERT_EQ(::mkdir("/run/vorlandmere-anv", 0755), 0);
        ASSERT_EQ(::mkdir((*sandbox_ / "etc").c_str(), 0755), 0);
        path_ = *sandbox_ / "etc/vorlandmere-anv.toml";
        ASSERT_TRUE(config::escribir_configuracion(path_, config::config_default()).is_ok());
        bytes_ = read_file(path_);
    }
    // A session with the fake, as the program holds it when the service runs.
    client::Backend connect() {
        auto conn = client::conectar_servicio(client::kSocketPath);
        // A fatal ASSERT cannot be used in a function that returns a value. A failed connection is
        // therefore recorded here, and the test goes on with an empty descriptor.
        EXPECT_TRUE(conn.is_ok()) << (conn.is_err() ? client::to_string(conn.error()) : "");
        return client::Daemon{conn.is_ok() ? std::move(conn).value() : UniqueFd{}};
    }
    Result<void, client::ClientError> run(const client::Backend& backend) {
        return tui_run(backend, path_, term_.opener());
    }
    // Reads the file again through the real loader, so tests check what was written and not what
    // the menu holds in memory.
    config::Config stored() const {
        auto c = config::load_config(path_);
        EXPECT_TRUE(c.is_ok());
        return c.is_ok() ? *c : config::Config{};
    }
    static std::string error_of(const Result<void, client::ClientError>& r) {
        return r.is_err() ? client::to_string(r.error()) : "";
    }
    // The frame drawn `k` steps before the last one drawn.
    const Frame& back(std::size_t k) const { return term_.frames.at(term_.frames.size() - 1 - k); }

    std::optional<Sandbox> sandbox_;
    std::string path_;
    std::string bytes_;
    ScriptedTerminal term_;
};

// Saving mail.enabled writes the file first and then asks for a reload. A refused reload or a
// missing service changes just the status line: the value is stored and the menu is clean in all
// three cases.
TEST_F(Save, ReloadOutcomeDecidesBetweenAppliedAndPending) {
    struct Case {
        const char* what;
        std::optional<std::string> reload_reply;  // none: no service at all
        bool daemon;
        std::string status;
    } cases[] = {
        {"reloaded", ok_reply("null"), true, es("tui.saved")},
        {"reload refused", error_reply("solo root puede recargar"), true, es("cli.config.save_pending")},
        {"no service", std::nullopt, false, es("cli.config.save_pending")},
    };
    for (const Case& c : cases) {
        // The case before has saved mail.enabled as true. Without this reset the next Enter would
        // switch it off and the stored value would be wrong.
        ASSERT_TRUE(config::escribir_configuracion(path_, config::config_default()).is_ok());
        // Lives for one pass of the loop, so its socket is released before the next case needs the
        // same path, and the "no service" case finds nothing listening.
        std::optional<FakeService> fake;
        if (c.reload_reply)
            fake.emplace(client::testing::FakeServiceOptions{
                client::kSocketPath, {ScriptedReply::reply(*c.reload_reply).for_cmd("reload")}, 0});
        client::Backend backend = c.daemon ? connect() : client::Backend{client::Local{nullptr}};
        term_ = ScriptedTerminal{};
        // The menu counts as saved either way: q leaves without asking.
        term_.script.select(config::config_default(), "mail.enabled").key(KeyCode::Enter).ch(U'g').ch(U'q');
        auto r = run(backend);
        EXPECT_TRUE(r.is_ok()) << c.what << ": " << error_of(r);
        EXPECT_EQ(term_.last().status, c.status) << c.what;
        EXPECT_FALSE(term_.last().dirty) << c.what;
        EXPECT_FALSE(term_.last().fw_pending_secs.has_value());
        EXPECT_TRUE(stored().mail.enabled) << c.what;
        if (fake) {
            // Exactly one request: a change outside the firewall must not go through
            // firewall_apply.
            EXPECT_EQ(commands(*fake), std::vector<std::string>{"reload"}) << c.what;
        }
    }
}

// The menu starts without a connection, yet on saving it finds the socket. The 4242 given to the
// fake appears as the uid in the message, and the menu refuses to talk to a socket that is not
// root's.
TEST_F(Save, SocketThatIsNotTheServicesKeepsTheSaveAndSaysWhy) {
    FakeService fake({client::kSocketPath, {ScriptedReply::reply(ok_reply("null")).repeated()}, 4242});
    client::Backend backend = client::Local{nullptr};
    term_.script.select(config::config_default(), "mail.enabled").key(KeyCode::Enter).ch(U'g').ch(U'q');
    auto r = run(backend);
    EXPECT_TRUE(r.is_ok()) << error_of(r);
    // The texts are nested: the socket's error goes inside the "saved, reload refused" text, which
    // goes inside the general warning.
    const std::string not_root = es("client.socket_not_root", {{"path", client::kSocketPath}, {"uid", "4242"}});
    EXPECT_EQ(term_.last().status,
              es("tui.warn", {{"warning", es("client.saved_reload_refused", {{"error", not_root}})}}));
    EXPECT_FALSE(term_.last().dirty);
    EXPECT_TRUE(stored().mail.enabled);
    // The fake has a repeated reply ready, so an empty list means that the menu sent nothing at
    // all.
    EXPECT_TRUE(fake.requests().empty());
}

// After a successful apply the menu asks for the status before it draws, so the first frame shows
// 42 and not the 60 from the apply reply. Each idle tick asks again while a change is pending, and
// c confirms it.
TEST_F(Save, FirewallChangeGoesThroughApplyAndItsCountdown) {
    FakeService fake({client::kSocketPath,
                      {ScriptedReply::reply(estado("60")).for_cmd("firewall_apply"),
                       ScriptedReply::reply(estado("42")).for_cmd("firewall_status"),
                       ScriptedReply::reply(estado("41")).for_cmd("firewall_status"),
                       ScriptedReply::reply(estado("null")).for_cmd("firewall_confirm")},
                      0});
    client::Backend backend = connect();
    term_.script.select(config::config_default(), "firewall.ping")
        .key(KeyCode::Enter)
        .ch(U'g')
        .idle()
        .ch(U'c')
        .idle()  // nothing pending: nothing asked
        .ch(U'q');
    auto r = run(backend);
    EXPECT_TRUE(r.is_ok()) << error_of(r);
    // The final q draws nothing, so back(3) is the frame after g, back(2) the first idle tick,
    // back(1) the confirmation and back(0) the second idle tick.
    EXPECT_EQ(back(3).status, es("tui.fw_pending", {{"secs", "42"}}));
    EXPECT_EQ(back(3).fw_pending_secs, std::optional<uint64_t>(42));
    EXPECT_EQ(back(2).status, es("tui.fw_pending", {{"secs", "41"}}));
    EXPECT_EQ(back(1).status, es("fw.confirmed"));
    EXPECT_FALSE(back(1).fw_pending_secs.has_value());
    EXPECT_EQ(back(0).status, es("fw.confirmed"));
    // Two status requests, one after the apply and one for the first idle tick; the tick after the
    // confirmation adds none.
    EXPECT_EQ(commands(fake),
              (std::vector<std::string>{"firewall_apply", "firewall_status", "firewall_status", "firewall_confirm"}));
    EXPECT_FALSE(stored().firewall.ping);
}

// The first q warns and stays in the menu. The idle tick keeps that warning and adds the seconds
// left, and the second q leaves although the change is still unconfirmed.
TEST_F(Save, LeavingWhilePendingWarnsOnceThenShowsTheSecondsThenLeaves) {
    FakeService fake({client::kSocketPath,
                      {ScriptedReply::reply(estado("60")).for_cmd("firewall_apply"),
                       ScriptedReply::reply(estado("42")).for_cmd("firewall_status"),
                       ScriptedReply::reply(estado("41")).for_cmd("firewall_status")},
                      0});
    client::Backend backend = connect();
    term_.script.select(config::config_default(), "firewall.ping").key(KeyCode::Enter).ch(U'g').ch(U'q').idle().ch(U'q');
    auto r = run(backend);
    EXPECT_TRUE(r.is_ok()) << error_of(r);
    EXPECT_EQ(back(2).status, es("tui.fw_pending", {{"secs", "42"}}));
    EXPECT_EQ(back(1).status, es("tui.fw_quit_pending"));
    EXPECT_EQ(back(0).status, es("tui.fw_quit_pending") + " (41 s)");
    // Checks the literal Spanish ending as well, so the seconds are known to follow the complete
    // sentence.
    EXPECT_TRUE(back(0).status.ends_with("para salir igual. (41 s)")) << back(0).status;
}

// A request whose connection is closed is sent once more on a new connection. The apply fails on
// connection 1 and succeeds on 2; the later status request fails on 2 and again on 3, and is then
// given up.
TEST_F(Save, ConnectionTheServiceClosedIsReplacedOnce) {
    // The service drops a connection that stayed silent for a minute.
    FakeService fake({client::kSocketPath,
                      {ScriptedReply::hang_up().for_cmd("firewall_apply"),
                       ScriptedReply::reply(estado("60")).for_cmd("firewall_apply"),
                       ScriptedReply::reply(estado("42")).for_cmd("firewall_status"),
                       ScriptedReply::hang_up().for_cmd("firewall_status"),
                       ScriptedReply::hang_up().for_cmd("firewall_status")},
                      0});
    client::Backend backend = connect();
    term_.script.select(config::config_default(), "firewall.ping").key(KeyCode::Enter).ch(U'g').idle();
    auto r = run(backend);
    EXPECT_EQ(error_of(r), kScriptEnded);
    EXPECT_EQ(back(1).status, es("tui.fw_pending", {{"secs", "42"}}));
    // Closed again on the new connection, and on the one after: no endless
    // retry, the countdown is taken as over.
    EXPECT_EQ(back(0).status, es("fw.expired"));
    // Pairs each command with the number of the connection it came in on, which shows where the
    // menu reconnected and that no request went out more than twice.
    std::vector<std::pair<std::string, int>> seen;
    const auto cmds = commands(fake);
    const auto reqs = fake.requests();
    for (std::size_t i = 0; i < reqs.size(); ++i) seen.emplace_back(cmds[i], reqs[i].conn);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"firewall_apply", 1},
                                                                {"firewall_apply", 2},
                                                                {"firewall_status", 2},
                                                                {"firewall_status", 2},
                                                                {"firewall_status", 3}}));
}

// An error reply ends the countdown just as a lost connection does. Three idle ticks follow the
// save, but the first one gets the error and the other two must send nothing.
TEST_F(Save, FailingStatusRequestEndsTheCountdown) {
    FakeService fake({client::kSocketPath,
                      {ScriptedReply::reply(estado("60")).for_cmd("firewall_apply"),
                       ScriptedReply::reply(estado("42")).for_cmd("firewall_status"),
                       ScriptedReply::reply(error_reply("sin firewall")).for_cmd("firewall_status")},
                      0});
    client::Backend backend = connect();
    term_.script.select(config::config_default(), "firewall.ping").key(KeyCode::Enter).ch(U'g').idle().idle().idle();
    auto r = run(backend);
    EXPECT_EQ(error_of(r), kScriptEnded);
    // back(3) is the frame after g, with the countdown running; back(2) is the first idle tick,
    // which received the error.
    EXPECT_EQ(back(3).status, es("tui.fw_pending", {{"secs", "42"}}));
    EXPECT_EQ(back(2).status, es("fw.expired"));
    EXPECT_FALSE(back(2).fw_pending_secs.has_value());
    EXPECT_EQ(commands(fake), (std::vector<std::string>{"firewall_apply", "firewall_status", "firewall_status"}));
}

// The status is still asked once after the apply. Its null means there is nothing to count down,
// so the usual "saved" text appears and the idle tick sends no request.
TEST_F(Save, ServiceWithoutAPendingChangeStartsNoCountdown) {
    FakeService fake({client::kSocketPath,
                      {ScriptedReply::reply(estado("null")).for_cmd("firewall_apply"),
                       ScriptedReply::reply(estado("null")).for_cmd("firewall_status")},
                      0});
    client::Backend backend = connect();
    term_.script.select(config::config_default(), "firewall.ping").key(KeyCode::Enter).ch(U'g').idle().ch(U'q');
    auto r = run(backend);
    EXPECT_TRUE(r.is_ok()) << error_of(r);
    EXPECT_EQ(term_.last().status, es("tui.saved"));
    EXPECT_EQ(commands(fake), (std::vector<std::string>{"firewall_apply", "firewall_status"}));
}

// The change stays dirty when the service refuses it, so q opens the dialog instead of leaving and
// the script runs out there. That is why the run ends with kScriptEnded and not with success.
TEST_F(Save, RefusedApplyLeavesTheMenuUnsaved) {
    FakeService fake({client::kSocketPath, {ScriptedReply::reply(error_reply("solo root")).for_cmd("firewall_apply")}, 0});
    client::Backend backend = connect();
    term_.script.select(config::config_default(), "firewall.ping").key(KeyCode::Enter).ch(U'g').ch(U'q');
    auto r = run(backend);
    EXPECT_EQ(error_of(r), kScriptEnded);
    const auto& f = term_.frames;
    ASSERT_GE(f.size(), 2u);
    // The second to last frame follows g and carries the service's own error text; the last one
    // follows q.
    EXPECT_EQ(f[f.size() - 2].status, es("tui.save_failed", {{"error", "solo root"}}));
    EXPECT_TRUE(f[f.size() - 2].dirty);
    EXPECT_EQ(f.back().mode, TuiMode{mode::ConfirmQuit{}});
    EXPECT_EQ(commands(fake), std::vector<std::string>{"firewall_apply"});  // no reload instead
}

// Without a service there is nobody to run a countdown, so the firewall change is written like any
// other and reported as pending. The idle tick must leave that status as it is.
TEST_F(Save, LocalFirewallChangeIsWrittenWithoutCountdown) {
    client::Backend backend = client::Local{nullptr};
    term_.script.select(config::config_default(), "firewall.ping").key(KeyCode::Enter).ch(U'g').idle().ch(U'q');
    auto r = run(backend);
    EXPECT_TRUE(r.is_ok()) << error_of(r);
    const auto& f = term_.frames;
    EXPECT_EQ(f[f.size() - 2].status, es("cli.config.save_pending"));
    EXPECT_EQ(f.back().status, es("cli.config.save_pending"));
    EXPECT_FALSE(f.back().fw_pending_secs.has_value());
    EXPECT_FALSE(stored().firewall.ping);
}

TEST_F(Save, SaveAndLeaveEndsEvenWhenTheSaveFails) {
    // The configuration folder read-only: the writer cannot even take its lock.
    const std::string folder = *sandbox_ / "etc";
    // A remount works on a mount point, so the folder is first bound onto itself. The second call
    // then makes just that mount read-only. Changing the folder's permissions would not be enough,
    // because root passes over them.
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    client::Backend backend = client::Local{nullptr};
    // The first g fails and leaves the menu dirty, so q opens the dialog. The g pressed there
    // tries to save again and leaves whatever the outcome.
    term_.script.select(config::config_default(), "mail.enabled").key(KeyCode::Enter).ch(U'g').ch(U'q').ch(U'g');
    auto r = run(backend);
    EXPECT_TRUE(r.is_ok()) << error_of(r);
    const auto& f = term_.frames;
    ASSERT_GE(f.size(), 2u);
    // The message is built with an empty error and compared as a prefix, so the test does not
    // depend on the exact reason given for the failed write.
    EXPECT_TRUE(f[f.size() - 2].status.starts_with(es("tui.save_failed", {{"error", ""}}))) << f[f.size() - 2].status;
    EXPECT_EQ(f.back().mode, TuiMode{mode::ConfirmQuit{}});
    // Neither of the two attempts may have altered the file.
    EXPECT_EQ(read_file(path_), bytes_);
    ::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vorlandmere::menu
