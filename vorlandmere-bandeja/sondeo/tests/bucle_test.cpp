// The real loop against fake services at the fixed socket path (inside the
// tests' private /run): one connection per cycle, the snapshot sent only on
// change, a hung service and one that takes no connection shown as absent,
// and a peer that is not root told once on standard error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>
#include <thread>

#include "sondeo_env.hpp"
#include "vorlandmere/bandeja/sondeo.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::bandeja {
namespace {

namespace ct = vorlandmere::client::testing;
using std::chrono::seconds;

const std::string kSocket = client::kSocketPath;

// Only the real-time flag varies. The version, the 12 rules and the 3 quarantined items are the
// figures the snapshots below are compared with.
std::string status_json(bool realtime) {
    return std::string(R"({"version":"9.1.0","uptime_secs":1,"realtime_enabled":)") + (realtime ? "true" : "false") +
           R"(,"watched_filesystems":1,"hash_signatures":5,"rules":12,"bundles":[],"warnings":[],"quarantine_items":3,)"
           R"("quarantine_bytes":0,"rootkit_last_run_secs":null,"rootkit_findings":0,"sensors_active":false,)"
           R"("sensor_alerts":0,"firewall_active":false})";
}

// Ties a reply to one command, so the `status` and `recent_events` answers can be scripted
// independently of each other.
ct::ScriptedReply para(std::string cmd, std::string bytes) { return ct::ScriptedReply::reply(std::move(bytes)).for_cmd(std::move(cmd)); }

// The loop's two ends in one place. `sondeo` points at the two atomics here, so a Canales must
// stay where it is and outlive any thread running the loop. Both flags start on, so notifications
// are sent at once.
struct Canales {
    std::atomic<bool> activos{true};
    std::atomic<bool> disponibles{true};
    Receiver<ActualizacionBandeja> instantaneas;
    Receiver<AvisoEscritorio> avisos;
    Sondeo sondeo;

    Canales() {
        auto [ts, tr] = make_unbounded_channel<ActualizacionBandeja>();
        auto [as, ar] = make_unbounded_channel<AvisoEscritorio>();
        instantaneas = std::move(tr);
        avisos = std::move(ar);
        // The last member is the clock: none given, so the loop uses the real one and the pauses
        // in these tests are real time.
        sondeo = Sondeo{kSocket, [ts = std::move(ts)](ActualizacionBandeja a) mutable { (void)ts.send(std::move(a)); },
                        std::move(as), &activos, &disponibles, nullptr};
    }

    // Takes what has already arrived without waiting, so it gives the full list only after the
    // loop has ended.
    std::vector<ActualizacionBandeja> recibidas() {
        std::vector<ActualizacionBandeja> out;
        for (auto r = instantaneas.try_recv(); r.value; r = instantaneas.try_recv()) out.push_back(std::move(*r.value));
        return out;
    }
};

class Bucle : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests bind the service's own fixed path, and the helpers below unlink whatever is
        // there first, so outside a private /run they would take a real service's socket.
        if (!testenv::g_run_privado) GTEST_SKIP() << "needs root for a private /run";
    }
};

// Six cycles with five pauses, so about 25 s. Cycles 1 and 2 see protection on and 3 to 6 see it
// off, which leaves two distinct snapshots, from cycles 1 and 3.
TEST_F(Bucle, SnapshotChangesOnceWhenRealTimeGoesOff) {
    ct::FakeService fake({kSocket,
                          {para("status", ct::ok_reply(status_json(true))), para("status", ct::ok_reply(status_json(true))),
                           para("status", ct::ok_reply(status_json(false))).repeated(),
                           para("recent_events", ct::ok_reply(R"({"last":0,"events":[]})")).repeated()},
                          0});
    Canales c;
    EstadoSondeo estado;
    sondear(c.sondeo, estado, 6);

    const auto vistas = c.recibidas();
    ASSERT_EQ(vistas.size(), 2u);
    EXPECT_EQ(vistas[0], (ActualizacionBandeja{EstadoBandeja::Protegido, i18n::t("bandeja.estado.protegido"), "9.1.0", 12, 3}));
    EXPECT_EQ(vistas[1],
              (ActualizacionBandeja{EstadoBandeja::SinProteccion, i18n::t("bandeja.estado.sin_proteccion"), "9.1.0", 12, 3}));
    // The third cycle lost protection after the first ones had seen it.
    auto aviso = c.avisos.try_recv();
    ASSERT_TRUE(aviso.value);
    EXPECT_EQ(aviso.value->titulo, i18n::t("bandeja.aviso.sin_proteccion"));
    // Cycles 4 to 6 find the previous state already unprotected, so the notice is not repeated.
    EXPECT_FALSE(c.avisos.try_recv().value);

    // One connection per cycle, closed at its end: `status`, then the events
    // after the cursor (0 before there is one).
    EXPECT_TRUE(fake.wait_closed(6));
    EXPECT_EQ(fake.connections(), 6);
    const auto pedidos = fake.requests();
    ASSERT_EQ(pedidos.size(), 12u);
    for (std::size_t i = 0; i < pedidos.size(); ++i) {
        // Requests come in pairs per connection: indexes 0 and 1 belong to connection 1, and 10
        // and 11 to connection 6.
        EXPECT_EQ(pedidos[i].conn, static_cast<int>(i / 2 + 1));
        // `after` stays 0 throughout: first because there is no cursor, then because each reply
        // sets the cursor to its `last` of 0.
        EXPECT_EQ(pedidos[i].bytes, i % 2 == 0 ? R"({"cmd":"status"})" : R"({"cmd":"recent_events","after":0})");
    }
}

// Listens at `path`, accepts every connection and never answers.
class Mudo {
public:
    explicit Mudo(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy stops one byte short, so the path stays
        // terminated.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 16) != 0)
            throw std::runtime_error("cannot listen");
        hilo_ = std::thread([this] {
            // Accepted sockets are kept open in the list. Closing them would end the client's
            // receive at once, and the test would no longer exercise the time limit. The loop ends
            // when accept4 fails.
            for (int c; (c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) aceptadas_.emplace_back(c);
        });
    }
    ~Mudo() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        // The shutdown makes the blocked accept4 fail, so the join can finish. It has to come
        // before the members are destroyed, since the thread uses both the socket and the list.
        hilo_.join();
    }

private:
    UniqueFd fd_;
    std::vector<UniqueFd> aceptadas_;
    std::thread hilo_;
};

// The eleven seconds are one pause of 5 s, the receive limit of 5 s and 1 s to spare: the second
// cycle starts after the pause, connects, and gives up waiting for the status.
TEST_F(Bucle, AServiceThatNeverAnswersShowsAsAbsentWithinElevenSeconds) {
    auto fake = std::make_unique<ct::FakeService>(ct::FakeServiceOptions{
        kSocket,
        {para("status", ct::ok_reply(status_json(true))).repeated(),
         para("recent_events", ct::ok_reply(R"({"last":0,"events":[]})")).repeated()},
        0});
    Canales c;
    EstadoSondeo estado;
    std::thread bucle([&] { sondear(c.sondeo, estado, 3); });
    // The snapshot is handed over after the exchange, so once it arrives the first cycle no longer
    // needs the fake, and the pause leaves time to swap services.
    auto primera = c.instantaneas.recv_timeout(seconds(10));
    ASSERT_TRUE(primera.value);
    EXPECT_EQ(primera.value->estado, EstadoBandeja::Protegido);

    // Must be gone before Mudo binds the same path.
    fake.reset();
    Mudo mudo(kSocket);
    const auto desde = std::chrono::steady_clock::now();
    auto segunda = c.instantaneas.recv_timeout(seconds(11));
    const auto tardo = std::chrono::steady_clock::now() - desde;
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // still joinable ends the process. The third cycle also runs into the limit, so this takes
    // about another 10 s.
    bucle.join();
    ASSERT_TRUE(segunda.value);
    EXPECT_EQ(segunda.value->estado, EstadoBandeja::SinServicio);
    EXPECT_LT(tardo, seconds(11));
}

// Listens at `path` and never takes a connection: once its short queue is
// full, a connect waits.
class Sordo {
public:
    explicit Sordo(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        a_.sun_family = AF_UNIX;
        std::strncpy(a_.sun_path, path.c_str(), sizeof a_.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a_), sizeof a_) != 0 || ::listen(fd_.get(), 0) != 0)
            throw std::runtime_error("cannot listen");
        // Fills the queue with non-blocking connects until one fails, which shows that a further
        // blocking connect would have to wait. The connected ends are kept in `en_cola_`, so they
        // remain open.
        for (int i = 0; i < 4; ++i) {
            UniqueFd c(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a_), sizeof a_) != 0) break;
            en_cola_.push_back(std::move(c));
        }
    }
    // Takes what waits, so that a connect still waiting goes through.
    void vaciar() {
        for (int c; (c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) tomadas_.emplace_back(c);
    }

private:
    UniqueFd fd_;
    sockaddr_un a_{};
    std::vector<UniqueFd> en_cola_, tomadas_;
};

TEST_F(Bucle, AServiceThatTakesNoConnectionShowsAsAbsentWithinTheConnectLimit) {
    Sordo sordo(kSocket);
    std::atomic<bool> hecho{false};
    Respuestas r;
    // The exchange runs in its own thread so that the test can stop waiting for it. `r` is read
    // only after the join, so it needs no lock.
    std::thread ciclo([&] {
        r = intercambio(kSocket, 0);
        hecho = true;
    });
    const auto desde = std::chrono::steady_clock::now();
    while (!hecho && std::chrono::steady_clock::now() - desde < client::kConnectLimit + seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Copied before the join, after which `hecho` would be true however long the connect took.
    const bool a_tiempo = hecho;
    if (!a_tiempo) sordo.vaciar();  // let a connect without a limit end
    ciclo.join();
    ASSERT_TRUE(a_tiempo) << "the connect had no limit";
    EXPECT_FALSE(r.status);
    EXPECT_FALSE(r.eventos);
    // Running out of time is plain absence, not a peer with the wrong identity.
    EXPECT_FALSE(r.no_es_el_servicio);
}

TEST_F(Bucle, APeerThatIsNotRootIsToldOnceOnStandardError) {
    // No replies are scripted, and 4242 is the user id the expected message names for the peer.
    ct::FakeService fake({kSocket, {}, 4242});
    vorlandmere::testing::TempDir dir;
    const std::string errores = dir / "stderr";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which runs no destructors, so its copies of the fake and the
    // directory tear nothing down for the parent. Its exit code tells the parent what went wrong:
    // 2 for the redirection, 3 for unexpected snapshots.
    if (pid == 0) {
        // The line is written once per process: a child of its own keeps the
        // test independent of the others.
        const int fd = ::open(errores.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(2);
        Canales c;
        EstadoSondeo estado;
        sondear(c.sondeo, estado, 3);
        const auto vistas = c.recibidas();
        // Three failed cycles give the same snapshot, so only the first one is sent.
        const bool solo_sin_servicio = vistas.size() == 1 && vistas[0].estado == EstadoBandeja::SinServicio;
        ::_exit(solo_sin_servicio ? 0 : 3);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    // The whole file is compared, so a message repeated in the second or third cycle would fail
    // here.
    EXPECT_EQ(vorlandmere::testing::read_file(errores),
              i18n::t("client.socket_not_root", {{"path", kSocket}, {"uid", "4242"}}) + "\n");
    // Three cycles tried: none sent a request to the impostor.
    EXPECT_TRUE(fake.requests().empty());
}


// A handler is needed even though it does nothing: by default SIGUSR1 ends the process, and an
// ignored signal would not interrupt the sleep.
void sin_efecto(int) {}

// Two cycles have one pause between them, from about 0 s to 5 s, and the signals at 1 s and 2 s
// both fall inside it. A sleep that was not resumed would end at the first signal, well short of
// kPausa.
TEST(Pausa, ASignalCuttingThePauseResumesForTheTimeLeft) {
    struct sigaction sa {};
    sa.sa_handler = sin_efecto;  // no SA_RESTART: the sleep sees EINTR
    struct sigaction antes {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &antes), 0);
    vorlandmere::testing::TempDir dir;
    Canales c;
    c.sondeo.socket = dir / "nadie.sock";  // no service: each cycle is quick
    EstadoSondeo estado;
    const auto desde = std::chrono::steady_clock::now();
    std::thread bucle([&] { sondear(c.sondeo, estado, 2); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::pthread_kill(bucle.native_handle(), SIGUSR1);
    // A second interruption shows that the deadline holds however often the sleep is cut.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::pthread_kill(bucle.native_handle(), SIGUSR1);
    bucle.join();
    ::sigaction(SIGUSR1, &antes, nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - desde, kPausa);
    EXPECT_EQ(c.recibidas().size(), 1u);  // SinServicio, once
}

}  // namespace
}  // namespace vorlandmere::bandeja
