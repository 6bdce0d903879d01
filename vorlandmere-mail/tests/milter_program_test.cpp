// The program vorlandmere-anv-milter run as a child: command line, exit
// statuses, the stale-socket clean-up in /run/vorlandmere-anv (a tmpfs in
// this binary's own mount namespace), the start-up's output and its log
// lines, and a SIGHUP reload of a serving filter.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/mail/milter_main.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/transport/transport.hpp"
#include "mail_test_support.hpp"
#include "milter_program_support.hpp"

namespace {

using namespace vorlandmere;
namespace vt = vorlandmere::testing;
using mail::directly_inside;
using vt::RunResult;
using vt::TempDir;
using vt::read_file;
using vt::write_file;
using mail::test::MilterSetup;
using mail::test::Serving;
using mail::test::hash_lines;
using mail::test::kRun;
using mail::test::names_in;
using mail::test::RunDir;

RunResult milter(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "LANG=es_ES.UTF-8"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(VORLANDMERE_ANV_MILTER);
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::run_program(argv, {}, 30);
}

TEST(MilterProgram, DirectlyInsideRunDir) {
    struct Case {
        const char* path;
        bool inside;
    } cases[] = {
        {"/run/vorlandmere-anv/milter.sock", true},
        {"/run//vorlandmere-anv/milter.sock", true},
        {"//run/vorlandmere-anv//milter.sock", true},
        {"/run/vorlandmere-anv/sub/milter.sock", false},
        {"/run/vorlandmere-anv/", false},
        {"/run/vorlandmere-anv/..", false},
        {"/run/vorlandmere-anv", false},
        {"/var/m.sock", false},
        {"run/vorlandmere-anv/m.sock", false},
        {"rel.sock", false},
        {"", false},
        {"/run/vorlandmere-anvx/m.sock", false},
    };
    for (const Case& c : cases) EXPECT_EQ(directly_inside(c.path, kRun), c.inside) << c.path;
}

TEST(MilterProgram, CommandLineAndStatuses) {
    // No configuration file: the factory defaults, mail scanning off; the
    // default signature folder is absent here, so nothing is loaded, and
    // --check says so with a status of its own.
    TempDir tmp;
    const std::string none = tmp / "absent.toml";
    // The engine's own warning on loading nothing, then the filter's, which
    // says what that means for mail.
    const auto no_signatures = [](const std::string& dir) {
        return " WARN vorlandmere_core::engine: " + i18n::tr_args(i18n::Lang::Es, "engine.no_signatures", {{"dir", dir}}) +
               "\n WARN vorlandmere_anv_milter: no hay firmas cargadas: no se detecta nada en el correo hasta que se "
               "instalen firmas dir=" +
               dir + "\n";
    };
    RunResult r = milter({"NO_COLOR=1"}, {"--config", none, "--check"});
    EXPECT_EQ(r.status, mail::kMilterExitNoSignatures) << r.err;
    EXPECT_EQ(r.out, "configuración válida: escucha en unix:/run/vorlandmere-anv/milter.sock; pero no hay firmas en "
                     "/var/lib/vorlandmere/vorlandmere-anv/signatures: no se detectaría nada\n");
    EXPECT_EQ(r.err, no_signatures("/var/lib/vorlandmere/vorlandmere-anv/signatures"));
    r = milter({"NO_COLOR=1"}, {"--config", none});
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, no_signatures("/var/lib/vorlandmere/vorlandmere-anv/signatures") +
                         "vorlandmere-anv-milter: el análisis del correo está desactivado (mail.enabled = false)\n");

    {
        // An empty signature folder: the same status and text, and the
        // serving filter starts with the warning.
        MilterSetup empty;
        ::unlink((empty.sig + "/t.hdb").c_str());
        empty.cfg.mail.enabled = true;
        empty.cfg.mail.listen = "unix:" + empty.tmp / "m.sock";
        empty.write();
        r = milter({"NO_COLOR=1"}, {"--config", empty.path, "--check"});
        EXPECT_EQ(r.status, mail::kMilterExitNoSignatures);
        EXPECT_NE(r.out.find("pero no hay firmas en " + empty.sig), std::string::npos) << r.out;
        EXPECT_EQ(r.err, no_signatures(empty.sig));
        Serving m(empty.path, empty.tmp / "m.log", {"NO_COLOR=1"});
        const std::string text = m.wait_for("escuchando");
        EXPECT_TRUE(text.starts_with(no_signatures(empty.sig))) << text;
        // Colour only on a terminal (script(1) gives the program one), and
        // not even there with NO_COLOR.
        for (const char* no_color : {"", "NO_COLOR=1"}) {
            const std::string cmd = std::string("/usr/bin/env -i LANG=es_ES.UTF-8 ") + no_color + " " +
                                    VORLANDMERE_ANV_MILTER + " --config '" + empty.path + "' --check";
            RunResult tty = vt::run_program({"/usr/bin/script", "-q", "-e", "-c", cmd, "/dev/null"}, {}, 30);
            EXPECT_EQ(tty.status, mail::kMilterExitNoSignatures) << tty.out << tty.err;
            EXPECT_EQ(tty.out.find("\x1b[33m WARN\x1b[0m") != std::string::npos, *no_color == '\0')
                << no_color << ": " << tty.out;
        }
        // One hash is enough for the usual line.
        write_file(empty.sig + "/one.hdb", hash_lines(1));
        r = milter({"NO_COLOR=1"}, {"--config", empty.path, "--check"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }

    // Signatures counted in the --check line; an inet address shown as written.
    MilterSetup s;
    s.cfg.mail.listen = "inet:127.0.0.1:8890";
    s.write();
    r = milter({}, {"--config", s.path, "--check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "configuración válida: escucha en inet:127.0.0.1:8890; firmas: 3 hashes, 0 reglas\n");

    // An inet address open to the network: --check and the start say so in
    // the catalog's words; loopback, by name or number, is quiet.
    const std::string exposed = " WARN vorlandmere_anv_milter: " + i18n::t("milter.log.inet_exposed");
    struct Exposure {
        std::string listen;
        bool warns;
    };
    const Exposure exposures[] = {
        {"inet:0.0.0.0:8890", true},   {"inet:[::]:8890", true},       {"inet:192.0.2.1:8890", true},
        {"inet:127.0.0.1:8890", false}, {"inet:127.3.0.1:8890", false}, {"inet:[::1]:8890", false},
        {"inet:localhost:8890", false},
    };
    for (const Exposure& e : exposures) {
        s.cfg.mail.listen = e.listen;
        s.write();
        r = milter({"NO_COLOR=1"}, {"--config", s.path, "--check"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, e.warns ? exposed + " direccion=" + e.listen.substr(5) + "\n" : "") << e.listen;
    }
    {
        const int port = vt::free_loopback_port();
        s.cfg.mail.enabled = true;
        s.cfg.mail.listen = "inet:0.0.0.0:" + std::to_string(port);
        s.write();
        Serving m(s.path, s.tmp / "exposed.log", {"NO_COLOR=1"});
        const std::string text = m.wait_for("escuchando");
        EXPECT_NE(text.find(exposed + " direccion=0.0.0.0:" + std::to_string(port) + "\n"), std::string::npos)
            << text;
        s.cfg.mail.enabled = false;
    }
    s.cfg.mail.listen = "inet:127.0.0.1:8890";
    s.write();

    // Signatures that cannot load: the message with the engine's cause, 1,
    // nothing on standard output, with --check and with mail.enabled on.
    write_file(s.sig + "/bad.yar", "rule broken { condition: ??? }\n");  // the load fails
    s.cfg.mail.listen = "unix:" + s.tmp / "m.sock";
    for (bool enabled : {false, true}) {
        s.cfg.mail.enabled = enabled;
        s.write();
        for (bool check : {true, false}) {
            std::vector<std::string> args{"--config", s.path};
            if (check) args.push_back("--check");
            r = milter({"NO_COLOR=1"}, args);
            EXPECT_EQ(r.status, enabled || check ? 1 : 78) << enabled << check;
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("vorlandmere-anv-milter: cargando firmas de " + s.sig + ": "), std::string::npos)
                << r.err;
        }
    }

    // A file that does not parse: 1 and the configuration's own text.
    write_file(s.path, "[mail\n");
    r = milter({}, {"--config", s.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("vorlandmere-anv-milter: ")) << r.err;
    EXPECT_NE(r.err.find(s.path), std::string::npos) << r.err;

    // Help without the hidden option; an unknown option is 2.
    r = milter({}, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--check"), std::string::npos);
    EXPECT_EQ(r.out.find("limpiar"), std::string::npos) << r.out;
    r = milter({}, {"--version"});
    EXPECT_EQ(r.out, "VorlandMere Antivirus 3.8.5\n");
    r = milter({}, {"--foo"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST(MilterProgram, UnitFileVerifies) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze missing";
    // The unit as installed, pointed at this build's program; systemd-analyze
    // reports bad directives on its output even when it exits 0.
    TempDir d;
    std::string unit = read_file(VORLANDMERE_MILTER_UNIT);
    for (std::size_t at; (at = unit.find("/usr/sbin/vorlandmere-anv-milter")) != std::string::npos;)
        unit.replace(at, std::strlen("/usr/sbin/vorlandmere-anv-milter"), VORLANDMERE_ANV_MILTER);
    write_file(d / "vorlandmere-anv-milter.service", unit);
    const RunResult r = vt::run_program({"/usr/bin/systemd-analyze", "verify", d / "vorlandmere-anv-milter.service"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

void make_socket(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
}

bool exists_nofollow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(MilterProgram, StaleSocketCleanUp) {
    RunDir run;
    if (!run.ok) GTEST_SKIP() << "needs root and a private mount namespace";
    const std::string sock = std::string(kRun) + "/milter.sock";
    MilterSetup s;
    auto clean = [&](const std::string& listen, std::vector<std::string> extra = {}) {
        s.cfg.mail.listen = listen;
        s.write();
        std::vector<std::string> args{"--config", s.path, "--limpiar-socket"};
        args.insert(args.end(), extra.begin(), extra.end());
        return milter({}, args);
    };

    // Not a Unix address: nothing to do.
    make_socket(sock);
    RunResult r = clean("inet:127.0.0.1:8890");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exists_nofollow(sock));

    // A socket directly inside, spelt with a doubled separator; --check is
    // ignored beside the clean-up.
    r = clean("unix:/run//vorlandmere-anv/milter.sock", {"--check"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists_nofollow(sock));
    // Already gone: still 0, silent.
    r = clean("unix:" + sock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    // A start that died while its socket was being made ready under the
    // staging name beside the path leaves it there: removed too, silently;
    // the same name holding anything else stays.
    const std::string staging = std::string(kRun) + "/.ilter.sock";
    ASSERT_EQ(transport::staging_path(sock), staging);
    make_socket(staging);
    make_socket(sock);
    r = clean("unix:" + sock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists_nofollow(staging));
    EXPECT_FALSE(exists_nofollow(sock));
    write_file(staging, "keep me");
    r = clean("unix:" + sock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exists_nofollow(staging));
    ::unlink(staging.c_str());

    // A regular file and a symbolic link to a socket are kept.
    const std::string target = std::string(kRun) + "/real.sock";
    make_socket(target);
    for (bool link : {false, true}) {
        if (link)
            ASSERT_EQ(::symlink(target.c_str(), sock.c_str()), 0);
        else
            write_file(sock, "keep me");
        r = clean("unix:" + sock);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "vorlandmere-anv-milter: " + sock +
                             " no es un socket: no se quita; el milter no podrá escuchar allí hasta que se retire\n");
        EXPECT_TRUE(exists_nofollow(sock));
        EXPECT_TRUE(exists_nofollow(target));
        ::unlink(sock.c_str());
    }

    // Outside the run directory: nothing removed, whatever is there.
    TempDir other;
    const std::string sub = std::string(kRun) + "/sub";
    ::mkdir(sub.c_str(), 0755);
    make_socket(sub + "/m.sock");
    for (const std::string& path : {other / "m.sock", sub + "/m.sock", std::string("rel.sock"), std::string("")}) {
        if (path.starts_with(other.path())) make_socket(path);
        r = clean("unix:" + path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "vorlandmere-anv-milter: " + path +
                             " no está directamente dentro de /run/vorlandmere-anv: no se quita nada antes de arrancar\n");
        if (!path.empty() && path.front() == '/') {
            EXPECT_TRUE(exists_nofollow(path));
        }
    }

    // The documented socket inside Postfix's chroot: the filter removes a
    // stale one there itself when it starts, so the clean-up is silent.
    r = clean("unix:/var/spool/postfix/vorlandmere/milter.sock");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    // A configuration that cannot be read: 1.
    write_file(s.path, "[mail\n");
    r = milter({}, {"--config", s.path, "--limpiar-socket"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("vorlandmere-anv-milter: ")) << r.err;
}

// The strace command line the filter is run under, its leak check off.
std::string under_strace(const std::string& what) {
    return "'" + vt::asan_options_without_leak_check() + "' /usr/bin/strace -f -qq -o /dev/null " + what;
}

// Sets the filter to serve the socket "milter.sock" in `folder`, made empty
// beforehand; the socket's path.
std::string serve_in_a_folder(MilterSetup& s, const std::string& folder) {
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
    s.cfg.mail.enabled = true;
    s.cfg.mail.listen = "unix:" + folder + "/milter.sock";
    s.write();
    return folder + "/milter.sock";
}

// Ends the filter traced by `tracer` (its only child) at the end of a test:
// strace, killed itself, would let it go on untraced.
struct EndTraced {
    pid_t tracer;
    ~EndTraced() {
        const std::string pid = std::to_string(tracer);
        const std::string children = read_file("/proc/" + pid + "/task/" + pid + "/children");
        if (!children.empty()) ::kill(std::stoi(children), SIGKILL);
    }
};

// A mail server that connects as soon as the socket's file is there is let
// in, and never finds the file with a mode other than 0660: the socket gets
// its mode and listens before it takes its name. strace holds every listen
// back, widening the moment in which a socket bound but not yet listening or
// not yet closed to others would show.
TEST(MilterProgram, TheSocketShowsOnlyWithItsModeOnceItListens) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    MilterSetup s;
    const std::string folder = s.tmp / "run";
    const std::string sock = serve_in_a_folder(s, folder);
    UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);

    Serving m(s.path, s.tmp / "m.log", {}, under_strace("-e trace=listen -e inject=listen:delay_enter=2000000"));
    EndTraced end{m.child.pid()};
    // The first name made in the folder or moved into it that is the socket's.
    bool seen = false;
    while (!seen) {
        pollfd p{watch.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no socket within 30 s: " << m.log_text();
        alignas(inotify_event) char buf[4096];
        const ssize_t n = ::read(watch.get(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        for (ssize_t at = 0; at < n && !seen;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            seen = ev->len > 0 && std::string_view(ev->name) == "milter.sock";
            at += ssize_t(sizeof(inotify_event) + ev->len);
        }
    }
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // Nothing is left beside it under another name.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"milter.sock"});
}

// A socket whose mode cannot be set is not served open to everyone: the
// start fails with the reason, and no socket file stays behind.
TEST(MilterProgram, ASocketModeThatCannotBeSetFailsTheStart) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    MilterSetup s;
    const std::string folder = s.tmp / "run";
    const std::string sock = serve_in_a_folder(s, folder);
    const RunResult r = vt::run_program({"/usr/bin/env", "-i", "LANG=es_ES.UTF-8", vt::asan_options_without_leak_check(),
                                         "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=chmod", "-e",
                                         "inject=chmod:error=EPERM", VORLANDMERE_ANV_MILTER, "--config", s.path},
                                        {}, 30);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string said = "vorlandmere-anv-milter: " +
                             i18n::tr_args(i18n::Lang::Es, "milter.listen_failed", {{"addr", sock}}) + ": " +
                             os_error_text(EPERM) + "\n";
    EXPECT_TRUE(r.err.ends_with(said)) << r.err;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

TEST(MilterProgram, LogLinesAndReload) {
    MilterSetup s;
    const std::string sock = s.tmp / "m.sock";
    s.cfg.mail.enabled = true;
    s.cfg.mail.listen = "unix:" + sock;
    s.cfg.logging.level = "info,foo=loud";
    s.write();
    {
        Serving m(s.path, s.tmp / "plain.log", {"NO_COLOR=1"});
        const std::string listening =
            " INFO vorlandmere_anv_milter: milter de VorlandMere Antivirus escuchando socket=" + sock + "\n";
        std::string text = m.wait_for(listening);
        // One notice for the bad item, then the line in the plain layout.
        EXPECT_TRUE(text.starts_with("ignoring `foo=loud`: ")) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
        EXPECT_NE(text.find(listening), std::string::npos) << text;

        // SIGHUP: a new signature count; a changed mail.listen keeps the socket.
        write_file(s.sig + "/u.hdb", hash_lines(5));
        s.cfg.mail.listen = "unix:" + s.tmp / "moved.sock";
        s.write();
        ASSERT_EQ(::kill(m.child.pid(), SIGHUP), 0);
        text = m.wait_for("firmas recargadas");
        EXPECT_NE(text.find(" INFO vorlandmere_anv_milter: milter: firmas recargadas hashes=5 reglas=0\n"),
                  std::string::npos)
            << text;
        EXPECT_TRUE(exists_nofollow(sock));
        EXPECT_FALSE(exists_nofollow(s.tmp / "moved.sock"));
    }
    s.cfg.mail.listen = "unix:" + sock;
    s.write();
    ::unlink(sock.c_str());
    {
        // No colour into a file (or the journal) even without NO_COLOR;
        // the variable's debug beats the configured level.
        Serving m(s.path, s.tmp / "colour.log", {"VORLANDMERE_ANV_LOG=debug"});
        const std::string text = m.wait_for("escuchando");
        EXPECT_NE(text.find(" INFO vorlandmere_anv_milter: milter de VorlandMere Antivirus escuchando"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find("ignoring"), std::string::npos) << text;
    }
    ::unlink(sock.c_str());
    {
        // An invalid variable falls back to the configured level silently
        // (the configured level's own notice stays).
        Serving m(s.path, s.tmp / "fallback.log", {"NO_COLOR=1", "VORLANDMERE_ANV_LOG=x=loud"});
        const std::string text = m.wait_for("escuchando");
        EXPECT_TRUE(text.starts_with("ignoring `foo=loud`: ")) << text;
        EXPECT_EQ(text.find("loud`", text.find('\n')), std::string::npos) << text;
    }
}

}  // namespace
