// The maintenance and firewall requests: in this process over a real socket
// with hooks in place of the firewall, update and telemetry modules, and
// against the service program for what sends SIGHUP or runs the package
// manager.
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/ipc/maintenance.hpp"
#include "vorlandmere/service/operations.hpp"
#include "test_util.hpp"

namespace vorlandmere::ipc {
namespace {

using Json = nlohmann::ordered_json;
using vorlandmere::testing::read_file;
using vorlandmere::testing::write_file;

// The text goes in unescaped, so it must hold no quote, backslash or control character. Replies
// are compared byte for byte with this string, which fixes the key order (ok, error, data) as well
// as the content.
std::string error_json(const std::string& text) { return R"({"ok":false,"error":")" + text + R"(","data":null})"; }

// ordered_json keeps keys in the order they were parsed, so the result shows the order in the
// reply's text. A plain nlohmann::json would sort them and hide a change of order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// One request as `uid`/`gid` from a child process; the reply, or none.
std::optional<std::string> ask_as(uid_t uid, gid_t gid, const std::string& socket, std::string_view payload) {
    // The child has its own copy of memory, so the reply comes back through this pipe and success
    // or failure through the exit status.
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        ::close(fds[0]);
        // Groups go first and the user last: once the uid is no longer root, the process may not
        // change its groups. Clearing the supplementary groups keeps root's own from travelling
        // along with the new identity.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
        // The connection is opened only after the change of identity, because the kernel records a
        // Unix socket peer's credentials at connect time.
        auto c = transport::connect_control_socket(socket);
        if (c.is_err()) ::_exit(2);
        auto reply = exchange(c->get(), payload);
        if (!reply || !write_all(fds[1], *reply)) ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads to end of file before waiting for the child. The other way round, a reply larger than
    // the pipe's buffer would leave the child blocked in write and the parent in waitpid. End of
    // file comes only because the parent has closed its own write end. After a failed fork no
    // writer is left, so the loop ends at once.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // The pid test comes first so that a failed fork never becomes waitpid(-1), which would wait
    // for any child. A child killed by its 60 s alarm has not exited normally and also counts as
    // no reply.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------
// In this process.

using MaintenanceRequests = IpcServer;

TEST_F(MaintenanceRequests, C2RemovalReadsOneAddress) {
    std::vector<std::string> removed;
    start();
    UniqueFd c = connect();
    struct Case {
        const char* ip;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"1.2.3.256", error_json("«1.2.3.256» no es una dirección IP")},
        {"198.51.100.0/24", error_json("«198.51.100.0/24» no es una dirección IP")},
        {"", error_json("«» no es una dirección IP")},
        {"198.51.100.7", R"({"ok":true,"data":false})"},
        {"2001:db8::1", R"({"ok":true,"data":false})"},
    };
    for (const auto& k : cases) {
        const Json request = {{"cmd", "firewall_c2_remove"}, {"ip", k.ip}};
        EXPECT_EQ(exchange(c.get(), request.dump()), k.reply) << k.ip;
    }

    // The address reaches the firewall's removal as parsed.
    state_->operations.unblock_c2_address = [&](service::ServiceState&, const config::FwAddress& a) {
        removed.push_back(a.to_string());
        // The hook answers true for IPv6 alone, so the two requests below show that the reply's
        // data is the hook's own result and not a constant.
        return a.family == config::FwAddress::Family::V6;
    };
    EXPECT_EQ(exchange(c.get(), R"({"cmd":"firewall_c2_remove","ip":"2001:0db8::0001"})"), R"({"ok":true,"data":true})");
    EXPECT_EQ(exchange(c.get(), R"({"cmd":"firewall_c2_remove","ip":"198.51.100.7"})"), R"({"ok":true,"data":false})");
    // 2001:0db8::0001 arrives as 2001:db8::1, so the hook was given a parsed address and not the
    // request's text.
    EXPECT_EQ(removed, (std::vector<std::string>{"2001:db8::1", "198.51.100.7"}));
}

TEST_F(MaintenanceRequests, ConfirmAndRevertWithNothingPending) {
    start();
    UniqueFd c = connect();
    EXPECT_EQ(exchange(c.get(), R"({"cmd":"firewall_confirm"})"),
              error_json("no hay ningún cambio pendiente de confirmación"));
    EXPECT_EQ(exchange(c.get(), R"({"cmd":"firewall_revert"})"), error_json("no hay ningún cambio pendiente"));

    // A change that is confirmed answers with the status after it.
    state_->operations.confirm_firewall_change = [](service::ServiceState&) -> Result<void, std::string> { return ok(); };
    // The confirm hook returns no data of its own, so the status in the reply has to come from
    // this second hook. activo being true below shows that it was called.
    state_->operations.collect_firewall_estado = [](service::ServiceState&) {
        records::FirewallEstado e;
        e.habilitado = e.activo = true;
        e.modo = "principal";
        return e;
    };
    auto reply = exchange(c.get(), R"({"cmd":"firewall_confirm"})");
    ASSERT_TRUE(reply);
    const Json j = Json::parse(*reply);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["data"]["activo"], true);
}

TEST_F(MaintenanceRequests, FirewallStatusHidesBansAndSessionsFromOthers) {
    state_->operations.collect_firewall_estado = [](service::ServiceState&) {
        records::FirewallEstado e;
        e.habilitado = e.activo = e.nft_disponible = true;
        e.modo = "principal";
        e.otros = {"ufw"};
        e.castigados = {"203.0.113.9"};
        e.c2 = 1;
        e.c2_lista = {"198.18.0.5  2026-03-01  (Trojan.X)"};
        e.sesiones_ssh = {"192.0.2.10 → :22"};
        return e;
    };
    start();
    auto nobody = ask_as(kNobody, kNobody, socket_, R"({"cmd":"firewall_status"})");
    ASSERT_TRUE(nobody);
    const Json n = Json::parse(*nobody);
    EXPECT_EQ(n["ok"], true);
    // For a caller without rights the two private lists are still present but empty, so a client
    // can read the same keys whoever it is. The C2 list, its count and the other firewalls found
    // stay visible.
    EXPECT_EQ(n["data"]["castigados"], Json::array());
    EXPECT_EQ(n["data"]["sesiones_ssh"], Json::array());
    EXPECT_EQ(n["data"]["c2_lista"], Json::array({"198.18.0.5  2026-03-01  (Trojan.X)"}));
    EXPECT_EQ(n["data"]["otros"], Json::array({"ufw"}));
    EXPECT_EQ(n["data"]["c2"], 1);

    // The same hook serves this second request, now on a connection from the test process itself.
    // Any difference from the reply above is therefore due to the caller alone.
    UniqueFd c = connect();
    auto root = exchange(c.get(), R"({"cmd":"firewall_status"})");
    ASSERT_TRUE(root);
    const Json r = Json::parse(*root);
    EXPECT_EQ(r["data"]["castigados"], Json::array({"203.0.113.9"}));
    EXPECT_EQ(r["data"]["sesiones_ssh"], Json::array({"192.0.2.10 → :22"}));
}

TEST(FirewallPlaceholder, StatusFromTheSectionAlone) {
    config::Firewall fw;
    fw.enabled = true;
    fw.reglas = {"permitir entrada tcp 22", "descartar entrada tcp 23"};
    fw.excepciones = {"192.0.2.1"};
    fw.excepciones_temporales = {"192.0.2.2 hasta 2030-01-01T00:00"};
    fw.interfaces_confianza = {"lo", "wg0"};
    // An empty mode and "auto" both come out as "principal"; only an explicit "complementario" is
    // kept as something else.
    for (const auto& [modo, expected] : {std::pair{"", "principal"}, std::pair{"auto", "principal"},
                                         std::pair{"principal", "principal"},
                                         std::pair{"complementario", "complementario"}}) {
        fw.modo = modo;
        const auto e = service::firewall_estado_from_config(fw);
        EXPECT_EQ(e.modo, expected) << modo;
        EXPECT_TRUE(e.habilitado);
        // The section says enabled, but nothing here has looked at the running system, so the
        // firewall is reported neither active nor available.
        EXPECT_FALSE(e.activo);
        EXPECT_FALSE(e.nft_disponible);
        EXPECT_EQ(e.reglas, 2u);
        // Three lists add up here: one permanent exception, one temporary one and two trusted
        // interfaces, 1 + 1 + 2 = 4.
        EXPECT_EQ(e.excepciones, 4u);
        EXPECT_FALSE(e.pendiente_segundos);
        EXPECT_TRUE(e.castigados.empty() && e.c2_lista.empty() && e.sesiones_ssh.empty());
    }
}

TEST_F(MaintenanceRequests, UpdatesThroughTheHook) {
    start();
    UniqueFd c = connect();
    EXPECT_EQ(exchange(c.get(), R"({"cmd":"update_now"})"), error_json("las actualizaciones de firmas están desactivadas"));

    // The hook captures this by reference, so the reset further down changes its answer without
    // installing another hook.
    std::optional<uint32_t> installed = 42;
    const std::atomic<bool>* seen_stop = nullptr;
    state_->operations.check_updates = [&](service::ServiceState&, const std::atomic<bool>& stop)
        -> Result<std::optional<uint32_t>, std::string> {
        // Only the address is kept. It is read again after the reply, so the flag has to belong to
        // something that outlives the request.
        seen_stop = &stop;
        return installed;
    };
    EXPECT_EQ(exchange(c.get(), R"({"cmd":"update_now"})"), R"({"ok":true,"data":"Firmas actualizadas a la serie 42."})");
    EXPECT_NE(seen_stop, nullptr);
    EXPECT_FALSE(seen_stop->load());
    installed.reset();
    // An empty optional is a success and not an error: the check ran and found no newer series.
    EXPECT_EQ(exchange(c.get(), R"({"cmd":"update_now"})"), R"({"ok":true,"data":"Las firmas ya estaban al día."})");
}

TEST_F(MaintenanceRequests, TelemetryPreviewAndSend) {
    start();
    UniqueFd c = connect();
    // Telemetry off and nothing collected: the settings with empty lists.
    EXPECT_EQ(exchange(c.get(), R"({"cmd":"telemetry_preview"})"),
              R"({"ok":true,"data":{"datos_activados":false,"muestras_activadas":false,"destino":")" +
                  state_->current_config()->telemetria.url +
                  R"(","intervalo_minutos":)" + std::to_string(state_->current_config()->telemetria.interval_minutes) +
                  R"(,"pendiente":{"detecciones":[]},"muestras_pendientes":[]}})");
    // With the default operations a send fails, and the reply gives only a general text. The hooks
    // below replace both the collecting and the sending.
    EXPECT_EQ(exchange(c.get(), R"({"cmd":"telemetry_send"})"), error_json("telemetría: envío fallido"));

    state_->operations.telemetry_collect = [](service::ServiceState&) -> Result<service::TelemetryPending, std::string> {
        service::TelemetryPending p;
        records::DatoDeteccion d;
        d.sha256 = kEicarSha;
        d.nombre = "EICAR-Test-File";
        d.origen = records::Origen::Firma;
        p.lote.detecciones.push_back(d);
        // One sample of 68 bytes. The preview must list it by hash and size, next to the detection
        // batch and not inside it.
        p.muestras.push_back({kEicarSha, 68});
        return p;
    };
    state_->operations.send_telemetry = [](service::ServiceState&, const std::atomic<bool>&)
        -> Result<records::Entrega, std::string> { return records::Entrega{3, 1}; };
    auto preview = exchange(c.get(), R"({"cmd":"telemetry_preview"})");
    ASSERT_TRUE(preview);
    const Json p = Json::parse(*preview);
    EXPECT_EQ(p["data"]["pendiente"]["detecciones"].size(), 1u);
    EXPECT_EQ(p["data"]["pendiente"]["detecciones"][0]["nombre"], "EICAR-Test-File");
    EXPECT_EQ(p["data"]["muestras_pendientes"], Json::parse(R"([{"sha256":")" + kEicarSha + R"(","bytes":68}])"));
    // The counts 3 and 1 are those the send hook returned. The pending batch holds a single
    // detection, so a reply that counted the batch would show 1 and fail here.
    EXPECT_EQ(exchange(c.get(), R"({"cmd":"telemetry_send"})"), R"({"ok":true,"data":{"detecciones":3,"muestras":1}})");
}

// An administrator who is not root, from a user and group database of our
// own bind mounted in the sandbox's mount namespace.
class AdministratorRequests : public IpcServer {
protected:
    void SetUp() override {
        set_up({{"general", {R"(grupos_administradores = ["adm"])"}}});
        // A skip or fatal failure inside set_up returns only from set_up. Without this check the
        // code would go on to use a sandbox_ that may not have been made.
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string passwd = *sandbox_ / "passwd", group = *sandbox_ / "group";
        write_file(passwd, "root:x:0:0:root:/root:/bin/sh\nana:x:1002:1002::/nonexistent:/bin/sh\n");
        // ana belongs to adm only through the member list here; her primary group is 1002. ask_as
        // drops supplementary groups, so the requesting process does not carry adm either, and her
        // rights can come only from looking her up in this database.
        write_file(group, "root:x:0:\nana:x:1002:\nadm:x:2002:ana\n");
        ::chmod(passwd.c_str(), 0644);
        ::chmod(group.c_str(), 0644);
        // The bind mount covers the file only in this mount namespace; the system's own file is
        // not written. Both mounts must be in place before a test calls start() and sends requests
        // as ana.
        ASSERT_EQ(::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
    }
    void TearDown() override {
        IpcServer::TearDown();
        ::umount2("/etc/group", MNT_DETACH);
        ::umount2("/etc/passwd", MNT_DETACH);
    }
};

TEST_F(AdministratorRequests, RootkitScanKeepsTheLastRun) {
    start();
    auto reply = ask_as(1002, 1002, socket_, R"({"cmd":"rootkit_scan"})");
    ASSERT_TRUE(reply);
    const Json j = Json::parse(*reply);
    ASSERT_EQ(j["ok"], true) << *reply;
    // The order of the keys is checked as well as their names.
    EXPECT_EQ(keys_of(j["data"]), (std::vector<std::string>{"findings", "checks_run", "errors", "duration_ms"}));
    EXPECT_FALSE(j["data"]["checks_run"].empty());

    UniqueFd c = connect();
    auto status = exchange(c.get(), R"({"cmd":"status"})");
    ASSERT_TRUE(status);
    // Asked on another connection by another user, so the run must have been stored in the
    // service's state and not just returned to ana. Its age is at most 1 s, and its number of
    // findings must equal the size of the list she was given.
    const Json s = Json::parse(*status)["data"];
    ASSERT_TRUE(s["rootkit_last_run_secs"].is_number()) << *status;
    EXPECT_LE(s["rootkit_last_run_secs"].get<uint64_t>(), 1u);
    EXPECT_EQ(s["rootkit_findings"], j["data"]["findings"].size());

    // The same user may not reload or change the firewall.
    EXPECT_EQ(ask_as(1002, 1002, socket_, R"({"cmd":"firewall_apply"})"), kAdminRequired);
}

// ---------------------------------------------------------------------------
// Against the service program, in the sandbox's mount namespace.

class MaintenanceProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root";
        sandbox_.emplace();
        // test.hdb is plain text written with no signature, which is why the engine section allows
        // unsigned ones. The tests follow its contents through the number of hashes in the status.
        config_ = service::testing::write_test_config(sandbox_->root(), {{"engine", {"allow_unsigned_signatures = true"}}});
        write_hashes({kEicarSha});
    }

    void write_hashes(const std::vector<std::string>& hashes) {
        std::string text;
        // One line per hash: the hash, a tab and a name made from its first six characters.
        // Sixty-four times "a" gets the name Test-aaaaaa.
        for (const auto& h : hashes) text += h + "\tTest-" + h.substr(0, 6) + "\n";
        // The old file is unlinked before the new one is written. A process that still has it open
        // keeps the old contents and never sees a file cut short.
        const std::string file = *sandbox_ / "signatures/test.hdb";
        ::unlink(file.c_str());
        write_file(file, text);
        ::chmod(file.c_str(), 0644);
    }

    void start(const char* program, std::vector<std::string> env = {}) {
        service::testing::ServiceOptions o;
        o.args = {"--config", config_};
        o.env = std::move(env);
        service_.emplace(program, o, sandbox_->root());
        // Waits for a socket that accepts, not just for the process to exist, so that the requests
        // a test sends next do not race with start-up. The service's error output is shown when
        // the 20 s run out.
        ASSERT_TRUE(wait_until([] { return vorlandmere::testing::seqpacket_socket_accepts(transport::kControlSocketPath); }, 20s))
            << service_->err();
    }

    void TearDown() override {
        // Nothing to stop when SetUp skipped, or when a test has already ended the service and
        // reset this member. Otherwise each test also checks that SIGTERM leads to exit status 0
        // within 30 s.
        if (!service_) return;
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait(30), 0) << service_->err();
    }

    // One request on a connection of its own.
    std::optional<std::string> ask(std::string_view payload) {
        auto c = transport::connect_control_socket(transport::kControlSocketPath);
        if (c.is_err()) return std::nullopt;
        return exchange(c->get(), payload);
    }

    uint64_t hashes_in_status() {
        auto s = ask(R"({"cmd":"status"})");
        // No reply counts as 0. The tests compare with 1 and 2, so a failed request cannot pass
        // for a right count.
        return s ? Json::parse(*s)["data"]["hash_signatures"].get<uint64_t>() : 0;
    }

    // Counts finished reloads by their line in the error output. The first load at start-up adds
    // none, so after one reload the count is 1.
    std::size_t reloads_logged() const { return service::testing::lines_with(service_->err(), es("svc.main.reloaded")).size(); }

    // Members are destroyed in reverse order, so the service's handle goes before the sandbox
    // whose files it uses.
    std::optional<service::testing::Sandbox> sandbox_;
    std::string config_;
    std::optional<service::testing::ServiceProcess> service_;
};

// A client started as soon as the socket's file is there gets its
// connection: the file shows only once the socket listens. The service's
// listen is held back (by strace) to widen the moment in which a socket
// bound but not listening would refuse the client.
TEST_F(MaintenanceProgram, TheSocketFileShowsOnlyOnceItListens) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    service::testing::ServiceOptions o;
    // The delay is in microseconds, so each listen call is held for 2 s on entry. -f follows the
    // service's threads and children, and the trace goes to /dev/null so that it does not mix with
    // the service's error output.
    o.args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=listen", "-e", "inject=listen:delay_enter=2000000",
              VORLANDMERE_DOVA, "--config", config_};
    // start() is not used: it waits until the socket accepts, which would step over the very
    // moment under test.
    service_.emplace("/usr/bin/strace", o, sandbox_->root());
    // strace ends with its command, whatever the test's outcome: the
    // service itself is told to stop.
    struct Stop {
        std::optional<service::testing::ServiceProcess>& tracer;
        // A destructor, because a failed ASSERT returns from the test at once. strace exits with
        // its command's status, so the wait for 0 checks the service too. The reset makes the
        // fixture's TearDown return early instead of signalling strace.
        ~Stop() {
            const auto pid = std::to_string(tracer->pid());
            // The kernel lists the child pids here separated by spaces. stoi stops at the first
            // space, so the signal goes to the first child, which is the command strace started.
            const std::string children = vorlandmere::testing::read_file("/proc/" + pid + "/task/" + pid + "/children");
            if (!children.empty()) ::kill(std::stoi(children), SIGTERM);
            EXPECT_EQ(tracer->wait(30), 0) << tracer->err();
            tracer.reset();
        }
    } stop{service_};
    ASSERT_TRUE(wait_until(
        [] {
            // Looks only for the file. Trying to connect here would hide a refusal, since the loop
            // would simply try again.
            struct stat st {};
            return ::lstat(transport::kControlSocketPath, &st) == 0;
        },
        30s))
        << service_->err();
    // One attempt with no retry, made as soon as the file is seen.
    auto conn = transport::connect_control_socket(transport::kControlSocketPath);
    ASSERT_TRUE(conn.is_ok()) << transport::to_string(conn.error());
    EXPECT_TRUE(exchange(conn->get(), R"({"cmd":"status"})"));
    // Nothing is left beside it under another name.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(transport::kControlSocketPath).parent_path()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{std::filesystem::path(transport::kControlSocketPath).filename()});

}

TEST_F(MaintenanceProgram, ReloadReportsItsOutcome) {
    start(VORLANDMERE_DOVA);
    EXPECT_EQ(hashes_in_status(), 1u);
    write_hashes({kEicarSha, std::string(64, 'a')});
    EXPECT_EQ(ask(R"({"cmd":"reload"})"), R"({"ok":true,"data":"recargada"})");
    // Read without polling: the reply says the reload is done, so the new count must already show.
    EXPECT_EQ(hashes_in_status(), 2u);

    const std::string valid = read_file(config_);
    ::unlink(config_.c_str());
    write_file(config_, "[engine\n");
    // A third hash is added together with the broken configuration. If the failed reload had still
    // taken the signatures, the count at the end would be 3 and not 2.
    write_hashes({kEicarSha, std::string(64, 'a'), std::string(64, 'b')});
    auto failed = ask(R"({"cmd":"reload"})");
    ASSERT_TRUE(failed);
    const Json j = Json::parse(*failed);
    EXPECT_EQ(j["ok"], false);
    const std::string text = j["error"];
    const std::string prefix = "La recarga falló y sigue rigiendo la configuración anterior: ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    // The reason follows at once, not the log line's own wording of it.
    EXPECT_GT(text.size(), prefix.size());
    // With an empty error the log message shrinks to its fixed wording, which must not appear
    // inside the reply.
    EXPECT_EQ(text.find(es("svc.main.reload_failed", {{"error", ""}})), std::string::npos) << text;
    EXPECT_EQ(hashes_in_status(), 2u);
}

// The test program's gate: every reload signal a request sends is told
// here, and every reload waits here in its firewall step until the test lets
// it through. Gone, it lets every reload through.
class ReloadGate {
public:
    // A failure to listen is not reported here; it leaves the descriptor invalid. Tests must check
    // listening() before they start the service with env().
    explicit ReloadGate(const std::string& path) : path_(path) {
        auto l = transport::listen_control_socket(path_);
        if (l.is_ok()) listener_ = std::move(l).value();
    }
    bool listening() const { return bool(listener_); }
    int fd() const { return listener_.get(); }
    std::string env() const { return "VORLANDMERE_TEST_IPC_GATE=" + path_; }

    // The next reload to reach the gate, held as long as the connection
    // stays open; invalid when none came within 30 s.
    UniqueFd next_reload() {
        // Signals and reloads arrive on the same listener in whatever order they happen. Signals
        // met while waiting here are counted, and reloads met in signals_told are queued, so
        // neither wait loses what the other needs.
        while (held_.empty())
            if (!next_event()) return {};
        UniqueFd out = std::move(held_.front());
        held_.pop_front();
        return out;
    }
    // Whether `n` reload signals in all were told within 30 s each.
    bool signals_told(std::size_t n) {
        // The count runs from the gate's creation and is never reset, so n includes the signals of
        // earlier requests.
        while (signals_ < n)
            if (!next_event()) return false;
        return true;
    }

private:
    bool next_event() {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return false;
        auto c = transport::accept_conn(listener_.get());
        if (c.is_err()) return false;
        auto packet = transport::recv_packet(c->get());
        if (packet.is_err() || !packet.value()) return false;
        // Keeping the connection is what holds the reload. Any other message is a signal, whose
        // connection closes when this function returns, so its sender is not held.
        if (packet.value()->payload() == "reload")
            held_.push_back(std::move(c).value());
        else
            ++signals_;
        return true;
    }

    std::string path_;
    UniqueFd listener_;
    std::deque<UniqueFd> held_;
    std::size_t signals_ = 0;
};

using ReplyFuture = std::future<std::optional<std::string>>;

// A reload still held when the request's limit is up: the request answers
// that it is still running once the limit has passed, without waiting for
// the reload, which goes on and ends once let through.
TEST_F(MaintenanceProgram, ReloadHeldPastTheLimitIsStillRunning) {
    // Declared before the gate so that it is destroyed after it. The future from std::async blocks
    // in its destructor until the request ends, so on an early return the gate must first let the
    // reload go.
    ReplyFuture reply;
    ReloadGate gate(*sandbox_ / "gate.sock");  // gone before the reply is waited for
    ASSERT_TRUE(gate.listening());
    start(VORLANDMERE_DOVA_IPC, {"VORLANDMERE_TEST_IPC_RELOAD_MS=1000", gate.env()});
    const auto t0 = std::chrono::steady_clock::now();
    reply = std::async(std::launch::async, [&] { return ask(R"({"cmd":"reload"})"); });
    UniqueFd held = gate.next_reload();
    ASSERT_TRUE(held) << service_->err();
    const bool answered = reply.wait_for(30s) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Read before the reload is released; afterwards it could finish at any moment and the count
    // would prove nothing.
    const std::size_t ended_while_held = reloads_logged();
    held.reset();  // lets the reload through
    ASSERT_TRUE(answered) << "no answer while the reload is held";
    EXPECT_EQ(reply.get(), error_json("La recarga sigue en curso; se aplicará al terminar."));
    // The clock started before the request was sent, so the wait includes the whole 1000 ms limit
    // set above. A shorter time would mean the request gave up early.
    EXPECT_GE(waited, 1s);
    EXPECT_EQ(ended_while_held, 0u) << service_->err();
    // The reload goes on and ends on its own.
    EXPECT_TRUE(wait_until([&] { return reloads_logged() == 1; }, 10s)) << service_->err();
}

// While a reload is held, two requests read the same count of reloads
// begun; their two signals make one more reload, which answers both.
TEST_F(MaintenanceProgram, TwoReloadsSentTogetherShareOneReload) {
    ReplyFuture first;
    ReloadGate gate(*sandbox_ / "gate.sock");  // gone before the reply is waited for
    ASSERT_TRUE(gate.listening());
    start(VORLANDMERE_DOVA_IPC, {gate.env()});
    first = std::async(std::launch::async, [&] { return ask(R"({"cmd":"reload"})"); });
    UniqueFd held = gate.next_reload();
    ASSERT_TRUE(held) << service_->err();

    // These two are sent from the test's own thread without waiting for replies, so both can be
    // open while the first reload is held.
    auto a = transport::connect_control_socket(transport::kControlSocketPath);
    auto b = transport::connect_control_socket(transport::kControlSocketPath);
    ASSERT_TRUE(a.is_ok() && b.is_ok());
    ASSERT_TRUE(transport::send_packet(a->get(), R"({"cmd":"reload"})").is_ok());
    ASSERT_TRUE(transport::send_packet(b->get(), R"({"cmd":"reload"})").is_ok());
    // Each request reads the count of reloads begun before it signals: with
    // the three signals sent, both have read it during the first reload.
    ASSERT_TRUE(gate.signals_told(3)) << service_->err();

    held.reset();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), R"({"ok":true,"data":"recargada"})");
    held = gate.next_reload();
    ASSERT_TRUE(held) << service_->err();
    // Begun before they were asked, the first reload answers neither.
    for (int fd : {a->get(), b->get()}) {
        pollfd p{fd, POLLIN, 0};
        // A zero timeout only looks. The second reload is still held at the gate, so a reply
        // already waiting here would have come from the first one.
        EXPECT_EQ(::poll(&p, 1, 0), 0);
    }
    held.reset();
    for (int fd : {a->get(), b->get()}) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        auto r = transport::recv_packet(fd);
        ASSERT_TRUE(r.is_ok() && r.value());
        EXPECT_EQ(r.value()->payload(), R"({"ok":true,"data":"recargada"})");
    }

    // No third reload is on its way: the service takes a pending reload
    // signal before a stop signal, and a reload would come to the gate
    // before the service could end.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, service_->pid(), 0)));
    ASSERT_TRUE(pidfd);
    service_->signal(SIGTERM);
    // A pidfd becomes readable when its process ends. One poll thus waits for whichever comes
    // first, a connection at the gate or the service's exit.
    pollfd ends[2] = {{gate.fd(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    ASSERT_GT(::poll(ends, 2, 30000), 0);
    EXPECT_FALSE(ends[0].revents & POLLIN) << "a third reload came";
    EXPECT_TRUE(ends[1].revents & POLLIN);
    // Three requests, two reloads: the first one's own and the one shared by the other two.
    EXPECT_EQ(reloads_logged(), 2u) << service_->err();
}

TEST_F(MaintenanceProgram, FirewallApplyReturnsRightAfterTheReload) {
    start(VORLANDMERE_DOVA);
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = ask(R"({"cmd":"firewall_apply"})");
    // The configuration leaves the firewall off, so there is no change to wait for. The bound of 5
    // s lies well below the 20 s that the next test sees.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(reply);
    const Json j = Json::parse(*reply);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["data"]["habilitado"], false);
    EXPECT_EQ(j["data"]["activo"], false);
    EXPECT_TRUE(wait_until([&] { return reloads_logged() == 1; }, 5s)) << service_->err();
}

TEST_F(MaintenanceProgram, FirewallApplyAnswersWithin20sWhenNothingChanges) {
    start(VORLANDMERE_DOVA_IPC, {"VORLANDMERE_TEST_IPC_FIREWALL_STILL=1"});
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = ask(R"({"cmd":"firewall_apply"})");
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Half a second is allowed below the 20 s and five seconds above, for timers and a loaded
    // machine.
    EXPECT_GE(waited, 19500ms);
    EXPECT_LT(waited, 25s);
    ASSERT_TRUE(reply);
    // A match at position 0 means "starts with". It relies on habilitado being the first key of
    // the status.
    EXPECT_EQ(reply->rfind(R"({"ok":true,"data":{"habilitado":false,)", 0), 0u) << *reply;
}

// A fake dpkg first on the service's PATH, with a package database for it
// in the sandbox's /var/lib.
class IntegrityProgram : public MaintenanceProgram {
protected:
    void fake_dpkg(const std::string& body) {
        std::filesystem::create_directories(*sandbox_ / "bin");
        // Call this after SetUp, which makes the sandbox; otherwise the paths would be those of
        // the machine itself.
        std::filesystem::create_directories("/var/lib/dpkg");
        write_file("/var/lib/dpkg/status", "");
        const std::string dpkg = *sandbox_ / "bin/dpkg";
        write_file(dpkg, "#!/bin/sh\n" + body);
        ::chmod(dpkg.c_str(), 0755);
    }
    // The fake directory comes first so that it hides any real dpkg. The usual directories follow,
    // because the script still needs programs such as sleep.
    std::string path_env() const { return "PATH=" + (*sandbox_ / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"; }
};

TEST_F(IntegrityProgram, FindingsOnly) {
    // A line in the format of dpkg --verify: the 5 in third place marks a digest that does not
    // match, and a question mark a check that was not made. The single quotes keep the shell from
    // expanding the question marks or joining the spaces.
    fake_dpkg("echo '??5??????   /usr/bin/vorlandmere-probe'\n");
    start(VORLANDMERE_DOVA, {path_env()});
    auto reply = ask(R"({"cmd":"integrity_check"})");
    ASSERT_TRUE(reply);
    const Json j = Json::parse(*reply);
    ASSERT_EQ(j["ok"], true) << *reply;
    ASSERT_TRUE(j["data"].is_array()) << *reply;
    ASSERT_EQ(j["data"].size(), 1u) << *reply;
    EXPECT_EQ(j["data"][0]["check"], "integridad_paquetes");
    EXPECT_NE(j["data"][0].dump().find("/usr/bin/vorlandmere-probe"), std::string::npos) << *reply;
}

bool sleeper_running(const std::string& marker) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        // Entries that are not processes, and processes that end during the scan, have no readable
        // cmdline and are passed over.
        auto cmdline = vorlandmere::read_file(e.path().string() + "/cmdline");
        if (cmdline.is_ok() && cmdline.value().find(marker) != std::string::npos) return true;
    }
    return false;
}

TEST_F(IntegrityProgram, TimeLimitKillsTheManager) {
    fake_dpkg("sleep 31.25\n");
    // The limit of 1000 ms is what the error text below gives as 1 s.
    start(VORLANDMERE_DOVA_IPC, {path_env(), "VORLANDMERE_TEST_IPC_INTEGRITY_MS=1000"});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(R"({"cmd":"integrity_check"})"), error_json("la verificación superó el límite de 1 s"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // Arguments in cmdline are separated by NUL bytes. The marker is joined from pieces because a
    // std::string made from one literal would end at the NUL. The unusual 31.25 keeps other sleeps
    // from matching.
    const std::string marker = std::string("sleep") + '\0' + "31.25";
    // The request took under 10 s and this wait adds at most 2 s, so a sleep of 31.25 s cannot
    // have ended by itself: it must have been killed.
    EXPECT_TRUE(wait_until([&] { return !sleeper_running(marker); }, 2s));
}

}  // namespace
}  // namespace vorlandmere::ipc
