// Desktop notification tests, on a private session bus: a dbus-daemon of
// the test's own with the python-dbusmock notification server on it, a fake
// window program first on PATH that writes down its arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/bandeja/avisos.hpp"
#include "vorlandmere/testing/testsupport.hpp"

// The daemon gets this process's environment through posix_spawn; POSIX leaves it to the program
// to declare the variable.
extern char** environ;

namespace vorlandmere::bandeja {
namespace {

namespace vt = vorlandmere::testing;
using namespace std::chrono_literals;

// The interface through which python-dbusmock is controlled, apart from the notification interface
// it plays: it lists recorded calls and sends signals on request.
const std::string kMock = "org.freedesktop.DBus.Mock";
const std::string kIface(kInterfazAvisos);

// A dbus-daemon of the test's own, made the session bus of this process. It
// activates nothing, so only the servers a test starts are on it.
class PrivateBus {
public:
    // Starts the daemon, waits for the address it prints and only then changes the environment.
    // The variable is how the code under test and the mock find this bus, so a PrivateBus has to
    // come before both in a test.
    PrivateBus() {
        const std::string conf = dir_ / "bus.conf";
        vt::write_file(conf,
                       "<busconfig><type>session</type><listen>unix:dir=" + dir_.path() +
                           "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>");
        int p[2];
        // Close-on-exec keeps both pipe ends out of started programs; the copy that adddup2 makes
        // as descriptor 1 does not have the flag and stays open in the daemon.
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        // Kept in a variable because argv points into its characters until posix_spawn has
        // returned.
        const std::string conf_arg = "--config-file=" + conf;
        std::vector<char*> argv{const_cast<char*>("/usr/bin/dbus-daemon"), const_cast<char*>(conf_arg.c_str()),
                                const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
        // posix_spawn returns the error number itself. A failure leaves the address empty and ends
        // in the same exception as a daemon that prints nothing.
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        // The parent's own write end is closed before this read, so a daemon that exits early
        // gives an end of file; with it open the pipe would never end.
        std::string address = rc == 0 ? vt::read_first_line(p[0], 10000) : std::string();
        ::close(p[0]);
        while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
        if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
        const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Copied before setenv, which may make the pointer from getenv invalid. The separate flag
        // tells an unset variable from an empty one, so that the destructor can restore either.
        old_ = old ? old : "";
        had_old_ = old != nullptr;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // Has to follow setenv: the connection is opened to the address in the variable.
        conn_ = sdbus::createSessionBusConnection();
    }
    // Closes the test's connection before stopping the daemon, and waits for the daemon so that no
    // zombie is left. Its end also breaks the connection of the sender's listener, a detached
    // thread that would otherwise stay in its event loop.
    ~PrivateBus() {
        conn_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (had_old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_.c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    sdbus::IConnection& conn() { return *conn_; }

    bool has_owner(const std::string& name) {
        auto dbus = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bool owned = false;
        // Answered by the bus itself, so a name nobody owns gives false and not an error.
        dbus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
        return owned;
    }

private:
    vt::TempDir dir_;
    pid_t pid_ = -1;
    std::string old_;
    bool had_old_ = false;
    std::unique_ptr<sdbus::IConnection> conn_;
};

// The python-dbusmock notification server on the private bus.
class MockServer {
public:
    // The server process is started in the initialiser list and needs time to claim its name.
    // Calls made earlier would fail, so the constructor polls for an owner and makes its proxy
    // only after that.
    explicit MockServer(PrivateBus& bus, const std::string& parameters = {}) : bus_(bus), child_(start(parameters)) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!bus_.has_owner(std::string(kServicioAvisos))) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("mock did not appear");
            std::this_thread::sleep_for(20ms);
        }
        proxy_ = sdbus::createProxy(bus_.conn(), std::string(kServicioAvisos), std::string(kRutaAvisos));
    }

    using Call = sdbus::Struct<uint64_t, std::vector<sdbus::Variant>>;
    std::vector<Call> notify_calls() {
        std::vector<Call> calls;
        // Each recorded call is a time stamp and the list of its arguments as variants.
        proxy_->callMethod("GetMethodCalls").onInterface(kMock).withArguments(std::string("Notify")).storeResultsTo(calls);
        return calls;
    }
    // The arguments of the first `n` Notify calls, once there are that many.
    std::vector<std::vector<sdbus::Variant>> wait_notify(std::size_t n) {
        // At the deadline this returns what there is, perhaps fewer than `n`, so the tests check
        // the size before they index.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto calls = notify_calls();
        while (calls.size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            calls = notify_calls();
        }
        std::vector<std::vector<sdbus::Variant>> out;
        // Drops the time stamp. Every recorded call is returned, even beyond `n`, so an exact size
        // check also catches a call too many.
        for (auto& c : calls) out.push_back(std::get<1>(c));
        return out;
    }
    void emit(const std::string& name, const std::string& signature, const std::vector<sdbus::Variant>& args) {
        // The mock sends the signal from its own connection, the owner of the service name, and so
        // it passes the listener's match rules. The signature decides the types on the wire: "us"
        // is an unsigned 32-bit id and a string.
        proxy_->callMethod("EmitSignal").onInterface(kMock).withArguments(kIface, name, signature, args);
    }

private:
    // Static because it runs while the members are still being initialised. The --session option
    // takes the bus from the environment, where PrivateBus has put its address.
    static vt::Child start(const std::string& parameters) {
        std::vector<std::string> argv{vt::python3(), "-m", "dbusmock", "--session", "--template", "notification_daemon"};
        if (!parameters.empty()) {
            argv.push_back("-p");
            argv.push_back(parameters);
        }
        return vt::Child::spawn(argv);
    }
    // Destruction runs in reverse order: the proxy goes before the server process, and the bus
    // must outlive both.
    PrivateBus& bus_;
    vt::Child child_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// A fake `vorlandmere-anv` first on PATH: one line per start with its
// arguments joined by spaces.
class FakeWindow {
public:
    // Tests build this before the sender, so PATH is already changed when the sender's threads
    // start.
    FakeWindow() {
        const char* old = std::getenv("PATH");
        old_path_ = old ? old : "";
        const std::string script = dir_ / "vorlandmere-anv";
        // Appending keeps one line for each start, so the file shows both how many starts there
        // were and their order.
        vt::write_file(script, "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "runs") + "'\n");
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~FakeWindow() { ::setenv("PATH", old_path_.c_str(), 1); }

    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        // Before the first start the file does not exist; the stream then fails to open and the
        // list is empty.
        std::ifstream in(dir_ / "runs");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // Waits for `n` starts, then a little longer so that a start too many shows.
    std::vector<std::string> wait_runs(std::size_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (runs().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        // A correct run pays this delay too: without it, a second start arriving just after the
        // expected one would go unseen.
        std::this_thread::sleep_for(300ms);
        return runs();
    }

private:
    vt::TempDir dir_;
    std::string old_path_;
};

// The sender thread as the tray runs it, with the sending end kept here.
class Sender_ {
public:
    Sender_() {
        auto [tx, rx] = make_unbounded_channel<AvisoEscritorio>();
        tx_ = std::move(tx);
        // The receiver is moved into the thread, which hands it on to enviar_aviso. No other copy
        // is kept, so once that function returns the receiving end is gone and send reports false.
        thread_ = std::thread([this, rx = std::move(rx)]() mutable {
            enviar_aviso(std::move(rx), disponibles_);
            // Set only after enviar_aviso has returned, which tells "ended" apart from "not
            // available yet".
            ended_ = true;
        });
    }
    ~Sender_() {
        // Closing the channel is what ends the sender's loop. It must come before join, which
        // would otherwise wait for ever on a thread blocked in recv.
        tx_.reset();
        if (thread_.joinable()) thread_.join();
    }
    bool wait_available() {
        // Also stops when the thread has ended, so a missing bus does not cost the full ten
        // seconds.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!disponibles_ && !ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return disponibles_;
    }
    bool wait_ended() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return ended_;
    }
    // True when the request was taken.
    bool send(AvisoEscritorio a) { return !tx_.send(std::move(a)).has_value(); }
    bool available() const { return disponibles_; }

private:
    Sender<AvisoEscritorio> tx_;
    // Atomic because the sender's thread writes these two flags while the test's thread polls
    // them.
    std::atomic<bool> disponibles_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

AvisoEscritorio aviso(std::string titulo, std::string cuerpo, std::optional<std::string> pagina) {
    return AvisoEscritorio{std::move(titulo), std::move(cuerpo), std::move(pagina)};
}

TEST(Avisos, NotifyCarriesTheEightArgumentsWithAndWithoutPage) {
    PrivateBus bus;
    MockServer mock(bus);
    Sender_ sender;
    // The flag is set after the listener has subscribed, so signals emitted from here on have a
    // handler.
    ASSERT_TRUE(sender.wait_available());
    ASSERT_TRUE(sender.send(aviso("Amenaza movida a cuarentena", "", "eventos")));
    ASSERT_TRUE(sender.send(aviso("La protección volvió a estar activa", "texto", std::nullopt)));
    auto calls = mock.wait_notify(2);
    ASSERT_EQ(calls.size(), 2u);

    const auto& a = calls[0];
    // The indexing below depends on this size; ASSERT leaves the test where EXPECT would go on and
    // read past the end.
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0].get<std::string>(), "VorlandMere Antivirus");
    // The D-Bus type is checked as well as the value, since a server may refuse a call whose
    // signature differs.
    EXPECT_EQ(a[1].peekValueType(), "u");
    EXPECT_EQ(a[1].get<uint32_t>(), 0u);
    EXPECT_EQ(a[2].get<std::string>(), "org.vorlandmere.anv");
    EXPECT_EQ(a[3].get<std::string>(), "Amenaza movida a cuarentena");
    EXPECT_EQ(a[4].peekValueType(), "s");
    EXPECT_EQ(a[4].get<std::string>(), "") << "an empty body is sent as an empty string";
    // Actions travel as pairs of key and label, so two actions make four strings. Both keys carry
    // the same label and open the same page.
    EXPECT_EQ(a[5].get<std::vector<std::string>>(), (std::vector<std::string>{"default", "Ver", "ver", "Ver"}));
    auto hints = a[6].get<std::map<std::string, sdbus::Variant>>();
    ASSERT_EQ(hints.size(), 1u);
    ASSERT_TRUE(hints.count("desktop-entry"));
    EXPECT_EQ(hints.at("desktop-entry").peekValueType(), "s");
    EXPECT_EQ(hints.at("desktop-entry").get<std::string>(), "org.vorlandmere.anv");
    EXPECT_EQ(a[7].peekValueType(), "i");
    // In the notification protocol -1 leaves the time on screen to the server.
    EXPECT_EQ(a[7].get<int32_t>(), -1);

    const auto& b = calls[1];
    ASSERT_EQ(b.size(), 8u);
    EXPECT_EQ(b[3].get<std::string>(), "La protección volvió a estar activa");
    EXPECT_EQ(b[4].get<std::string>(), "texto");
    EXPECT_TRUE(b[5].get<std::vector<std::string>>().empty()) << "no page, no actions";
}

TEST(Avisos, FirstActionOpensThePageOnceAndOtherSignalsNothing) {
    PrivateBus bus;
    MockServer mock(bus);
    FakeWindow window;
    Sender_ sender;
    ASSERT_TRUE(sender.wait_available());
    // One thread sends the requests in channel order and the mock numbers them from 1, which fixes
    // the ids noted here.
    sender.send(aviso("uno", "", "eventos"));             // id 1
    sender.send(aviso("dos", "", std::nullopt));          // id 2, no page
    sender.send(aviso("tres", "", "cuarentena"));         // id 3
    sender.send(aviso("cuatro", "", "firewall"));         // id 4
    // The sender stores each id before it takes the next request, so with four calls recorded the
    // first three are stored. The fourth may still be on its way, which guardar allows for.
    ASSERT_EQ(mock.wait_notify(4).size(), 4u);

    using V = sdbus::Variant;
    mock.emit("ActionInvoked", "us", {V(uint32_t{1}), V(std::string("default"))});
    EXPECT_EQ(window.wait_runs(1), std::vector<std::string>{"--pagina eventos"});

    // None of these may open anything: a second action on the same
    // notification, one without a page, an unknown id, a body of another
    // shape, and the right signal sent by someone other than the server.
    mock.emit("ActionInvoked", "us", {V(uint32_t{1}), V(std::string("ver"))});
    // Neither id 2, sent without a page, nor 77, never given out, has an entry. accion notes them
    // in its queue and returns nothing.
    mock.emit("ActionInvoked", "us", {V(uint32_t{2}), V(std::string("default"))});
    mock.emit("ActionInvoked", "us", {V(uint32_t{77}), V(std::string("default"))});
    // The id comes as a string, so reading it as a number fails and the handler returns before it
    // touches the pages. The text is "3" so that a lenient reading would use up the page that the
    // last signal needs.
    mock.emit("ActionInvoked", "ss", {V(std::string("3")), V(std::string("default"))});
    // Same path, interface and signal, but sent from the test's connection, which does not own the
    // service name. Id 4 has a page, so a signal let through would show as a "firewall" start.
    auto impostor = sdbus::createObject(bus.conn(), std::string(kRutaAvisos));
    impostor->emitSignal("ActionInvoked").onInterface(kIface).withArguments(uint32_t{4}, std::string("default"));
    // The signals are handled in order: this one shows that the others were.
    mock.emit("ActionInvoked", "us", {V(uint32_t{3}), V(std::string("ver"))});
    EXPECT_EQ(window.wait_runs(2), (std::vector<std::string>{"--pagina eventos", "--pagina cuarentena"}));
}

// The reply to Notify (the id) and the action's signal arrive on two
// threads: an action handled before its id is stored still opens the page,
// once; other ids' actions are remembered only a few at a time.
TEST(Avisos, AnActionBeforeItsIdIsStoredStillOpensThePageOnce) {
    PaginasPorAviso p;
    // Id 5 is unknown and goes into the queue. guardar then finds it there, returns the page for
    // opening at once and stores nothing, which is why the next action on 5 gets none.
    EXPECT_EQ(p.accion(5), std::nullopt);
    EXPECT_EQ(p.guardar(5, "cuarentena"), std::optional<std::string>("cuarentena"));
    EXPECT_EQ(p.accion(5), std::nullopt) << "taken once";
    // The usual order: the page is stored first, the action takes it out, and a repeated action
    // finds nothing.
    EXPECT_EQ(p.guardar(6, "eventos"), std::nullopt);
    EXPECT_EQ(p.accion(6), std::optional<std::string>("eventos"));
    EXPECT_EQ(p.accion(6), std::nullopt);
    // Actions on other programs' notifications: only the last few are kept.
    for (uint32_t id = 100; id < 100 + 2 * PaginasPorAviso::kAccionesSinAviso; ++id) p.accion(id);
    // The loop covers ids 100 to 131. With room for 16, the oldest are pushed out and 116 to 131
    // remain.
    EXPECT_LE(p.acciones_sin_aviso.size(), PaginasPorAviso::kAccionesSinAviso);
    // Id 100 has left the queue, so its page is stored for a later action. Id 131, the last one
    // queued, still counts as acted on and its page comes back at once.
    EXPECT_EQ(p.guardar(100, "firewall"), std::nullopt) << "forgotten long ago";
    EXPECT_EQ(p.guardar(100 + 2 * PaginasPorAviso::kAccionesSinAviso - 1, "firewall"),
              std::optional<std::string>("firewall"));
}

TEST(Avisos, ClosedNotificationForgetsItsPage) {
    PrivateBus bus;
    MockServer mock(bus);
    FakeWindow window;
    Sender_ sender;
    ASSERT_TRUE(sender.wait_available());
    sender.send(aviso("uno", "", "eventos"));     // id 1
    sender.send(aviso("dos", "", "cuarentena"));  // id 2
    // The second call is made only after the first id has been stored, so the entry of id 1 surely
    // exists when its closing is announced.
    ASSERT_EQ(mock.wait_notify(2).size(), 2u);
    using V = sdbus::Variant;
    // The second number is the reason for closing, which the handler reads but does not use.
    // Closing removes the entry, so the action on id 1 that follows finds no page.
    mock.emit("NotificationClosed", "uu", {V(uint32_t{1}), V(uint32_t{2})});
    mock.emit("ActionInvoked", "us", {V(uint32_t{1}), V(std::string("default"))});
    // Sent last on purpose: signals are handled in order, so the start it causes shows that the
    // two before it were handled as well.
    mock.emit("ActionInvoked", "us", {V(uint32_t{2}), V(std::string("default"))});
    EXPECT_EQ(window.wait_runs(1), std::vector<std::string>{"--pagina cuarentena"});
}

TEST(Avisos, BodyIsEscapedOnlyForAServerThatReadsMarkup) {
    struct Case {
        const char* parameters;
        const char* body;
        // The second body checks the remembered answer: capabilities are asked for once, and later
        // requests reuse the result.
        const char* body2;
    };
    const Case cases[] = {
        {"", "a&lt;b&gt;&amp;c", "x&gt;y"},  // the template's defaults list body-markup
        {R"({"capabilities": "body actions"})", "a<b>&c", "x>y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        // Every case needs a new bus and a new sender, because the sender keeps the markup answer
        // for as long as it runs.
        PrivateBus bus;
        MockServer mock(bus, c.parameters);
        Sender_ sender;
        ASSERT_TRUE(sender.wait_available());
        sender.send(aviso("t<i>&t", "a<b>&c", std::nullopt));
        sender.send(aviso("dos", "x>y", std::nullopt));
        auto calls = mock.wait_notify(2);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0][3].get<std::string>(), "t<i>&t") << "the summary is plain text";
        EXPECT_EQ(calls[0][4].get<std::string>(), c.body);
        EXPECT_EQ(calls[1][4].get<std::string>(), c.body2);
    }
}

TEST(Avisos, WithoutAServerRequestsAreDroppedAndTheSenderGoesOn) {
    PrivateBus bus;
    FakeWindow window;
    Sender_ sender;
    ASSERT_TRUE(sender.wait_available());
    // True says only that the request was queued. With no server on the bus both the capability
    // query and Notify fail, and the request is dropped while the loop goes on.
    EXPECT_TRUE(sender.send(aviso("perdido", "", "eventos")));
    EXPECT_TRUE(sender.send(aviso("perdido", "", std::nullopt)));
    std::this_thread::sleep_for(500ms);  // both refused by the bus meanwhile

    // The failed queries left the markup answer unset, so it is asked again now that a server is
    // there.
    MockServer mock(bus);
    EXPECT_TRUE(sender.send(aviso("entregado", "a<b", "eventos")));
    auto calls = mock.wait_notify(1);
    // Exactly one call: the two dropped requests are not sent again when the server appears.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][3].get<std::string>(), "entregado");
    EXPECT_EQ(calls[0][4].get<std::string>(), "a&lt;b") << "capabilities are asked of the server that answers";
    // Its id is remembered, and the listener still hears the server.
    mock.emit("ActionInvoked", "us", {sdbus::Variant(uint32_t{1}), sdbus::Variant(std::string("default"))});
    // The listener subscribed before the server existed. Its match rules name the service, not one
    // connection, so they hold for an owner that appears later.
    EXPECT_EQ(window.wait_runs(1), std::vector<std::string>{"--pagina eventos"});
}

TEST(Avisos, WithoutASessionBusTheSenderEndsAndNothingIsAvailable) {
    vt::TempDir dir;
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied before the variable is replaced. The new address points to a socket that does not
    // exist inside the temporary folder, so opening the connection fails.
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus")).c_str(), 1);
    {
        // The inner block joins the sender's thread before the old address is put back, so it
        // cannot pick up a real session bus.
        Sender_ sender;
        EXPECT_TRUE(sender.wait_ended());
        EXPECT_FALSE(sender.available());
        EXPECT_FALSE(sender.send(aviso("t", "c", std::nullopt))) << "the receiving end is gone";
    }
    if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace vorlandmere::bandeja
