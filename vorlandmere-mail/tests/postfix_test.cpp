// The mail filter behind a real Postfix: a private instance of its own
// (configuration, queue and data in a temporary folder, loopback only, smtpd
// on a free port without chroot) with `smtpd_milters` naming the filter's
// socket. The filter runs as root with the group vorlandmere-mail, of which
// the user postfix is a member through a temporary /etc/group bind-mounted in
// this binary's own mount namespace. Messages go in through Python's smtplib.
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mail_test_support.hpp"
#include "milter_program_support.hpp"
#include "postfix_instance.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/listener.hpp"

namespace {

using namespace vorlandmere;
namespace vt = vorlandmere::testing;
using mail::test::MilterSetup;
using mail::test::RunDir;
using mail::test::Serving;
using namespace std::chrono_literals;

using mail::test::kPostfix;
using mail::test::Postfix;

// /etc/group with the filter's group added, bind-mounted over the real one
// in this binary's mount namespace; `members` is its member list.
class GroupFile {
public:
    GroupFile(const vt::TempDir& dir, gid_t gid, const std::string& members) {
        const std::string path = dir / ("group-" + std::to_string(++counter_));
        std::string text = vt::read_file("/etc/group");
        if (!text.empty() && text.back() != '\n') text += '\n';
        vt::write_file(path, text + "vorlandmere-mail:x:" + std::to_string(gid) + ":" + members + "\n");
        ::chmod(path.c_str(), 0644);
        ok_ = ::mount(path.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
    }
    ~GroupFile() {
        if (ok_) ::umount2("/etc/group", MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    static inline int counter_ = 0;
    bool ok_ = false;
};

// A group id that /etc/group does not use yet.
gid_t unused_gid() {
    for (gid_t g = 64990; g > 60000; --g)
        if (::getgrgid(g) == nullptr) return g;
    return 0;
}

std::string clean_message() {
    return mail::test::py_message(R"(
m = EmailMessage(); m['From'] = 'a@test.invalid'; m['To'] = 'b@test.invalid'; m['Subject'] = 'limpio'
m.set_content('hola, nada que ver\n')
out(m)
)");
}

std::string eicar_zip_message() {
    return mail::test::py_message(R"(
import io, zipfile
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('eicar.com', eicar)
m = MIMEMultipart(); m['From'] = 'a@test.invalid'; m['To'] = 'b@test.invalid'; m['Subject'] = 'adjunto'
m.attach(MIMEText('hola\n'))
attach(m, b.getvalue(), filename='eicar.zip')
out(m)
)");
}

TEST(MilterPostfix, EndToEnd) {
    if (::access(kPostfix, X_OK) != 0) GTEST_SKIP() << "postfix is not installed";
    RunDir run;
    if (!run.ok) GTEST_SKIP() << "needs root and a private mount namespace";
    const gid_t gid = unused_gid();
    ASSERT_NE(gid, 0u);
    vt::TempDir groups;
    ::chmod(groups.path().c_str(), 0755);

    MilterSetup s;
    vt::write_file(s.sig + "/eicar.hdb",
                   "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\tEicar-Test-Signature\ttest\tlow\n");
    s.cfg.mail.enabled = true;
    s.cfg.mail.listen = std::string("unix:") + mail::test::kRun + "/milter.sock";
    s.cfg.mail.action = config::MailAction::Reject;
    s.write();
    const std::string as_group = "/usr/bin/setpriv --regid=" + std::to_string(gid) + " --clear-groups";

    {
        GroupFile members(groups, gid, "postfix");
        ASSERT_TRUE(members.ok());
        Serving filter(s.path, s.tmp / "milter.log", {"NO_COLOR=1"}, as_group);
        ASSERT_NE(filter.wait_for("escuchando").find("escuchando"), std::string::npos);
        Postfix postfix;
        ASSERT_TRUE(postfix.start()) << postfix.error();

        // Clean: delivered with the header.
        EXPECT_EQ(postfix.send(clean_message()), "ok\n");
        std::string box = postfix.mailbox_with("Subject: limpio");
        EXPECT_NE(box.find("X-VorlandMere: limpio"), std::string::npos) << box;

        // Infected under "reject": 554 with the catalog's text at the end of
        // DATA, nothing delivered.
        EXPECT_EQ(postfix.send(eicar_zip_message()),
                  "554 Mensaje rechazado por VorlandMere Antivirus: Eicar-Test-Signature\n");
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(postfix.mailbox().find("Subject: adjunto"), std::string::npos);

        // "quarantine" after a reload: accepted by SMTP, held in the queue
        // with the marker header. Postfix logs the hold without the reason
        // the filter gave (the session tests check that reason on the wire).
        s.cfg.mail.action = config::MailAction::Quarantine;
        s.write();
        ASSERT_EQ(::kill(filter.child.pid(), SIGHUP), 0);
        ASSERT_NE(filter.wait_for("firmas recargadas").find("firmas recargadas"), std::string::npos);
        EXPECT_EQ(postfix.send(eicar_zip_message()), "ok\n");
        const std::string log = postfix.maillog_with("milter triggers HOLD action");
        EXPECT_NE(log.find("milter triggers HOLD action"), std::string::npos) << log;
        const std::string queue = postfix.queue();
        EXPECT_NE(queue.find('!'), std::string::npos) << queue;
        const std::size_t line = queue.find('\n') + 1;
        const std::string id = queue.substr(line, queue.find('!', line) - line);
        const std::string headers = postfix.queued_headers(id);
        EXPECT_NE(headers.find("X-VorlandMere: INFECTADO: Eicar-Test-Signature (eicar.zip \u203A eicar.com)"),
                  std::string::npos)
            << headers;
        const std::string flog = filter.log_text();
        EXPECT_EQ(std::count(flog.begin(), flog.end(), '\n'), 5) << flog;
        EXPECT_NE(flog.rfind(" WARN vorlandmere_mail::session: correo analizado: amenaza detectada "
                             "amenaza=Eicar-Test-Signature ubicacion=eicar.zip \u203A eicar.com"),
                  flog.find(" WARN vorlandmere_mail::session:"))
            << flog;
        EXPECT_EQ(postfix.mailbox().find("Subject: adjunto"), std::string::npos);
    }
    ::unlink((std::string(mail::test::kRun) + "/milter.sock").c_str());
    {
        // postfix not in the socket's group: it cannot connect, and with
        // milter_default_action = tempfail the client is told to retry.
        GroupFile outsiders(groups, gid, "");
        ASSERT_TRUE(outsiders.ok());
        Serving filter(s.path, s.tmp / "milter2.log", {"NO_COLOR=1"}, as_group);
        ASSERT_NE(filter.wait_for("escuchando").find("escuchando"), std::string::npos);
        Postfix postfix;
        ASSERT_TRUE(postfix.start()) << postfix.error();
        const std::string reply = postfix.send(clean_message());
        EXPECT_TRUE(reply.starts_with("451 4.7.1")) << reply;
        const std::string log = postfix.maillog_with("Permission denied");
        EXPECT_NE(log.find("connect to Milter service unix:/run/vorlandmere-anv/milter.sock: Permission denied"),
                  std::string::npos)
            << log;
    }
}

// The filter as the package runs it (root, the socket's group), with EICAR
// in its signatures and the user postfix in that group, in front of a
// private Postfix. Skips the test where that cannot be set up.
struct FilterBehindPostfix {
    RunDir run;
    vt::TempDir groups;
    MilterSetup s;
    std::optional<GroupFile> members;
    std::optional<Serving> filter;
    std::optional<Postfix> postfix;

    // Returns false (after a skip or a failure) when it could not start.
    bool start(config::MailAction action, const std::string& extra_main_cf = "", int smtpd_processes = 100) {
        if (::access(kPostfix, X_OK) != 0) return false;
        if (!run.ok) return false;
        const gid_t gid = unused_gid();
        if (gid == 0) return false;
        ::chmod(groups.path().c_str(), 0755);
        vt::write_file(s.sig + "/eicar.hdb", "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\t"
                                             "Eicar-Test-Signature\ttest\tlow\n");
        s.cfg.mail.enabled = true;
        s.cfg.mail.listen = std::string("unix:") + mail::test::kRun + "/milter.sock";
        s.cfg.mail.action = action;
        s.write();
        members.emplace(groups, gid, "postfix");
        if (!members->ok()) return false;
        filter.emplace(s.path, s.tmp / "milter.log", std::vector<std::string>{"NO_COLOR=1"},
                       "/usr/bin/setpriv --regid=" + std::to_string(gid) + " --clear-groups");
        if (filter->wait_for("escuchando").find("escuchando") == std::string::npos) return false;
        postfix.emplace("unix:/run/vorlandmere-anv/milter.sock", extra_main_cf, smtpd_processes);
        return postfix->start();
    }
    // A new mail action for connections accepted from now on.
    bool reload(config::MailAction action) {
        s.cfg.mail.action = action;
        s.write();
        const std::size_t before = count("firmas recargadas");
        if (::kill(filter->child.pid(), SIGHUP) != 0) return false;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (count("firmas recargadas") == before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return count("firmas recargadas") > before;
    }
    std::size_t count(const std::string& needle) const {
        const std::string log = filter->log_text();
        std::size_t n = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }
};

#define START_OR_SKIP(setup, ...)                                                       \
    do {                                                                                \
        if (::access(kPostfix, X_OK) != 0) GTEST_SKIP() << "postfix is not installed";  \
        if (!(setup).run.ok) GTEST_SKIP() << "needs root and a private mount namespace"; \
        ASSERT_TRUE((setup).start(__VA_ARGS__));                                        \
    } while (0)

std::vector<std::string> status_headers(const std::vector<std::string>& headers) {
    std::vector<std::string> out;
    for (const std::string& h : headers)
        if (h.size() > 14 && vorlandmere::utf8::ascii_iequal(h.substr(0, 14), "X-VorlandMere:")) out.push_back(h);
    return out;
}

TEST(MilterPostfix, UnreadDepthIsNeverCleanAndTheSendersStatusHeaderGoes) {
    FilterBehindPostfix f;
    START_OR_SKIP(f, config::MailAction::Reject);
    Postfix& postfix = *f.postfix;

    // 1,024 levels are read and the zip found; at 1,025 the parser stops:
    // under reject both are refused, the deeper one as not fully scanned.
    EXPECT_EQ(postfix.send(mail::test::nested_eicar_message(1024, "nivel-1024")),
              "554 Mensaje rechazado por VorlandMere Antivirus: Eicar-Test-Signature\n");
    const std::string unread = postfix.send(mail::test::nested_eicar_message(1025, "nivel-1025"));
    EXPECT_EQ(unread, "554 Mensaje rechazado por VorlandMere Antivirus: no se pudo analizar por completo "
                      "(secciones multiparte anidadas a mas de 1024 niveles: las partes de debajo no se analizaron)\n");

    // A detection name of 2,000 bytes: the reply line stays within 512
    // octets (code, text, CR LF), cut with "...".
    const std::string long_name = "Nombre.Muy.Largo." + std::string(1983, 'x');
    vt::write_file(f.s.sig + "/largo.hdb",
                   "17a2650a8698a33ef30f02dd8805a3534b6240c92a972da127bcd289d8ba1e4d\t" + long_name + "\ttest\thigh\n");
    ASSERT_TRUE(f.reload(config::MailAction::Reject));
    const std::string long_reply = postfix.send(mail::test::py_message(R"(
import hashlib
data = b'largo-' * 1000
assert hashlib.sha256(data).hexdigest() == sys.argv[1], hashlib.sha256(data).hexdigest()
m = EmailMessage(); m['From'] = 'a@test.invalid'; m['To'] = 'b@test.invalid'; m['Subject'] = 'largo'
m.set_content('hola\n')
m.add_attachment(data, maintype='application', subtype='octet-stream', filename='largo.bin')
out(m)
)", {"17a2650a8698a33ef30f02dd8805a3534b6240c92a972da127bcd289d8ba1e4d"}));
    EXPECT_TRUE(long_reply.starts_with("554 Mensaje rechazado por VorlandMere Antivirus: Nombre.Muy.Largo.xxx"))
        << long_reply;
    // smtplib's line: "554 " and the text (any enhanced code included), then CR LF on the wire.
    EXPECT_LE(long_reply.size() - 1 + 2, 512u) << long_reply.size();
    EXPECT_TRUE(vorlandmere::utf8::is_valid(long_reply));

    // A forged status header, and one more in other case, under "tag":
    // delivered with exactly one X-VorlandMere, the filter's.
    ASSERT_TRUE(f.reload(config::MailAction::Tag));
    const std::string forged = mail::test::py_message(R"(
m = EmailMessage(); m['From'] = 'a@test.invalid'; m['To'] = 'b@test.invalid'; m['Subject'] = 'falso'
m['X-VorlandMere'] = 'limpio'
m['x-vorlandmere'] = 'limpio'
m.set_content('hola\n')
out(m)
)");
    EXPECT_EQ(postfix.send(forged), "ok\n");
    EXPECT_EQ(status_headers(postfix.delivered_headers("falso")),
              (std::vector<std::string>{"X-VorlandMere: limpio"}));
    // The forged clean value on an infected message: only the marker stays.
    EXPECT_EQ(postfix.send(mail::test::nested_eicar_message(2, "falso-infectado", "X-VorlandMere: limpio\r\n")),
              "ok\n");
    EXPECT_EQ(status_headers(postfix.delivered_headers("falso-infectado")),
              (std::vector<std::string>{"X-VorlandMere: INFECTADO: Eicar-Test-Signature (eicar.zip \u203A eicar.com)"}));
    // Not read to the end under tag: delivered, marked incompleto, never limpio.
    EXPECT_EQ(postfix.send(mail::test::nested_eicar_message(1025, "nivel-1025-tag", "X-VorlandMere: limpio\r\n")),
              "ok\n");
    EXPECT_EQ(status_headers(postfix.delivered_headers("nivel-1025-tag")),
              (std::vector<std::string>{"X-VorlandMere: incompleto"}));
}

// What the readers extract from the delivered copy is what the filter
// scans: a zip under the first of two top-level boundaries or under the
// first of two transfer encodings, and a zip uuencoded or yEnc-encoded into
// a text/plain body, under each action.
TEST(MilterPostfix, WhatReadersExtractIsFoundUnderEveryAction) {
    FilterBehindPostfix f;
    START_OR_SKIP(f, config::MailAction::Reject);
    Postfix& postfix = *f.postfix;
    const std::vector<std::string> shapes = {"two-boundaries", "base64-then-7bit", "uuencode", "yenc"};
    for (const std::string& shape : shapes)
        EXPECT_EQ(postfix.send(mail::test::hidden_eicar_message(shape, "r-" + shape)),
                  "554 Mensaje rechazado por VorlandMere Antivirus: Eicar-Test-Signature\n")
            << shape;

    ASSERT_TRUE(f.reload(config::MailAction::Tag));
    for (const std::string& shape : shapes) {
        EXPECT_EQ(postfix.send(mail::test::hidden_eicar_message(shape, "t-" + shape)), "ok\n") << shape;
        const std::vector<std::string> marker = status_headers(postfix.delivered_headers("t-" + shape));
        ASSERT_EQ(marker.size(), 1u) << shape;
        EXPECT_TRUE(marker[0].starts_with("X-VorlandMere: INFECTADO: Eicar-Test-Signature (")) << marker[0];
        EXPECT_NE(marker[0].find("a.zip \u203A eicar.com)"), std::string::npos) << marker[0];
    }

    ASSERT_TRUE(f.reload(config::MailAction::Quarantine));
    for (const std::string& shape : shapes)
        EXPECT_EQ(postfix.send(mail::test::hidden_eicar_message(shape, "q-" + shape)), "ok\n") << shape;
    // Held, every one: four "!" in the queue listing, none delivered.
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::string queue = postfix.queue();
    while (std::count(queue.begin(), queue.end(), '!') < 4 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        queue = postfix.queue();
    }
    EXPECT_EQ(std::count(queue.begin(), queue.end(), '!'), 4) << queue;
    EXPECT_EQ(postfix.mailbox().find("Subject: q-"), std::string::npos);
}

// The reply reaches the SMTP client as the filter meant it: Postfix passes
// on only ASCII (without SMTPUTF8) and reads '%' as an expansion, so the
// filter sends the catalog text in ASCII with '%' doubled; the marker
// header keeps the name in UTF-8, and when cut, its closing bracket and the
// innermost file.
TEST(MilterPostfix, RepliesArriveInAsciiAndACutMarkerKeepsItsEnds) {
    FilterBehindPostfix f;
    START_OR_SKIP(f, config::MailAction::Reject);
    Postfix& postfix = *f.postfix;
    vt::write_file(f.s.sig + "/nombres.hdb",
                   "c3fa1228e246f5d3462523eed56b28a2b0b6c9fe138cdf5b45270fce4c725c24\tEvil%s%n%d%%.Name\ttest\thigh\n"
                   "da58cde0b71c97c50ae58997d85e052c8d0f1aa343567d2064a7354caff99a6b\tA\u00f1o\u20ac.Troyano\ttest\thigh\n");
    ASSERT_TRUE(f.reload(config::MailAction::Reject));
    auto with = [](const std::string& word, const std::string& subject) {
        return mail::test::py_message(R"(
m = EmailMessage(); m['From'] = 'a@test.invalid'; m['To'] = 'b@test.invalid'; m['Subject'] = sys.argv[2]
m.set_content('hola\n')
m.add_attachment(sys.argv[1].encode() * 100, maintype='application', subtype='octet-stream', filename='x.bin')
out(m)
)",
                                      {word, subject});
    };
    EXPECT_EQ(postfix.send(with("uno-", "por-ciento")),
              "554 Mensaje rechazado por VorlandMere Antivirus: Evil%s%n%d%%.Name\n");
    EXPECT_EQ(postfix.send(with("dos-", "acentos")), "554 Mensaje rechazado por VorlandMere Antivirus: AnoEUR.Troyano\n");
    ASSERT_TRUE(f.reload(config::MailAction::Tag));
    EXPECT_EQ(postfix.send(with("dos-", "acentos-tag")), "ok\n");
    EXPECT_EQ(status_headers(postfix.delivered_headers("acentos-tag")),
              (std::vector<std::string>{"X-VorlandMere: INFECTADO: A\u00f1o\u20ac.Troyano (x.bin)"}));

    EXPECT_EQ(postfix.send(mail::test::py_message(R"(
import io, zipfile
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('eicar.com', eicar)
m = EmailMessage(); m['From'] = 'a@test.invalid'; m['To'] = 'b@test.invalid'; m['Subject'] = 'nombre-largo'
m.set_content('hola\n')
m.add_attachment(b.getvalue(), maintype='application', subtype='zip', filename='n' * 1500 + '.zip')
out(m)
)")),
              "ok\n");
    const std::vector<std::string> marker = status_headers(postfix.delivered_headers("nombre-largo"));
    ASSERT_EQ(marker.size(), 1u);
    EXPECT_TRUE(marker[0].starts_with("X-VorlandMere: INFECTADO: Eicar-Test-Signature (nnn")) << marker[0];
    EXPECT_TRUE(marker[0].ends_with("nnn.zip \u203a eicar.com)")) << marker[0];
    EXPECT_LE(marker[0].size(), std::string("X-VorlandMere: ").size() + 900);
}

// One SMTP reply, every line of it.
std::string smtp_reply(int fd) {
    std::string got;
    char c;
    while (::read(fd, &c, 1) == 1) {
        got += c;
        if (c != '\n') continue;
        const std::size_t prev = got.rfind('\n', got.size() - 2);
        const std::size_t last = prev == std::string::npos ? 0 : prev + 1;
        if (got.size() - last >= 4 && got[last + 3] == ' ') break;
    }
    return got;
}

std::string smtp_command(int fd, const std::string& line) {
    const std::string sent = line + "\r\n";
    if (::write(fd, sent.data(), sent.size()) != ssize_t(sent.size())) return "write failed";
    return smtp_reply(fd);
}

// An SMTP connection that greets and then says nothing.
UniqueFd idle_smtp_connection(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    timeval tv{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!smtp_reply(fd.get()).starts_with("220")) return {};
    if (!smtp_command(fd.get(), "EHLO idle.test.invalid").starts_with("250")) return {};
    return fd;
}

std::size_t count_records(const log::Capture& cap, const std::string& key) {
    std::size_t n = 0;
    for (const auto& r : cap.records())
        if (r.message == i18n::t(key)) ++n;
    return n;
}

// The filter's idle limits, made short here, run only where Postfix speaks
// to it: a DATA phase longer than every limit is accepted (Postfix sends the
// filter nothing until the client has sent the whole message), while a
// silence between commands closes the session, with one INFO line, and
// Postfix defers the next command.
TEST(MilterPostfix, NoIdleLimitRunsWhileTheClientSendsData) {
    if (::access(kPostfix, X_OK) != 0) GTEST_SKIP() << "postfix is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    log::Capture cap;
    auto bound = mail::bind_tcp_milter_socket("127.0.0.1:0");
    ASSERT_TRUE(bound.is_ok()) << bound.error().text();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(bound.value().get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto holder = std::make_shared<mail::milter_engine_holder>();
    holder->engine = mail::test::test_engine_ptr();
    auto settings = std::make_shared<mail::MailRuntime>();
    settings->scan_timeout = 30s;
    settings->action = config::MailAction::Reject;
    holder->settings = settings;
    const mail::IdleLimits limits{1s, 2s};  // content, between commands
    std::thread([fd = std::move(bound).value(), holder, limits]() mutable {
        mail::serve_milter_connections(std::move(fd), holder, mail::ListenerOptions{64, 16, limits});
    }).detach();
    Postfix postfix("inet:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    ASSERT_TRUE(postfix.start()) << postfix.error();

    UniqueFd smtp = idle_smtp_connection(postfix.port());
    ASSERT_TRUE(smtp);
    const int fd = smtp.get();
    ASSERT_TRUE(smtp_command(fd, "MAIL FROM:<a@test.invalid>").starts_with("250"));
    ASSERT_TRUE(smtp_command(fd, "RCPT TO:<b@test.invalid>").starts_with("250"));
    ASSERT_TRUE(smtp_command(fd, "DATA").starts_with("354"));
    // Steady lines for 3 s: longer than both limits together.
    const auto start = std::chrono::steady_clock::now();
    std::string line = "Subject: lento\r\n\r\n";
    for (int i = 0; std::chrono::steady_clock::now() - start < 3s; ++i) {
        line += "linea " + std::to_string(i) + "\r\n";
        ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
        line.clear();
        std::this_thread::sleep_for(250ms);
    }
    const std::string queued = smtp_command(fd, ".");
    EXPECT_TRUE(queued.starts_with("250 ")) << queued;
    EXPECT_EQ(count_records(cap, "milter.log.idle_closed"), 0u);
    EXPECT_NE(postfix.mailbox_with("Subject: lento").find("X-VorlandMere: limpio"), std::string::npos);

    // Silent between two messages: the filter closes the session after its
    // limit, says so once at INFO, and Postfix defers what comes next.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (count_records(cap, "milter.log.idle_closed") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    const std::string next = smtp_command(fd, "MAIL FROM:<a@test.invalid>");
    EXPECT_TRUE(next.starts_with("451 4.7.1")) << next;
    std::size_t closes = 0;
    for (const auto& r : cap.records())
        if (r.message == i18n::t("milter.log.idle_closed")) {
            ++closes;
            EXPECT_EQ(r.level, log::Level::Info);
        }
    EXPECT_EQ(closes, 1u);
}

std::size_t open_sockets(pid_t pid) {
    std::size_t n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
    }
    return n;
}

TEST(MilterPostfix, IdleConnectionsDoNotStopOtherSenders) {
    FilterBehindPostfix f;
    // Room for 100 idle SMTP sessions and the senders next to them.
    START_OR_SKIP(f, config::MailAction::Reject, "", 200);
    Postfix& postfix = *f.postfix;

    // 100 connections from 127.0.0.1 that greet and then wait; each holds a
    // filter session (Postfix connects to the filter per SMTP session).
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(idle_smtp_connection(postfix.port()));
        ASSERT_TRUE(idle.back()) << "idle connection " << i;
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (open_sockets(f.filter->child.pid()) < 101 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(open_sockets(f.filter->child.pid()), 101u) << "the listener and 100 sessions";

    // 20 messages at once from 127.0.0.2: every one accepted within the
    // scan time (30 s), none deferred.
    auto r = vt::run_python(R"(
import smtplib, sys, threading, time
port = int(sys.argv[1])
msg = sys.stdin.buffer.read()
results = [None] * 20
def one(i):
    t0 = time.monotonic()
    try:
        with smtplib.SMTP('127.0.0.1', port, timeout=60, source_address=('127.0.0.2', 0)) as s:
            s.sendmail('a@test.invalid', ['b@test.invalid'], msg)
        results[i] = 'ok %.1f' % (time.monotonic() - t0)
    except smtplib.SMTPResponseException as e:
        results[i] = '%d %s' % (e.smtp_code, e.smtp_error.decode())
    except Exception as e:
        results[i] = 'error %r' % e
ts = [threading.Thread(target=one, args=(i,)) for i in range(20)]
for t in ts: t.start()
for t in ts: t.join()
print('\n'.join(results))
)",
                            clean_message(), {std::to_string(postfix.port())});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int accepted = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(line.starts_with("ok ")) << line;
        EXPECT_LT(std::stod(line.substr(3)), 30.0) << line;
        ++accepted;
    }
    EXPECT_EQ(accepted, 20);
    // The idle ones are still open: nothing had to give way.
    EXPECT_GE(open_sockets(f.filter->child.pid()), 101u);
}

}  // namespace
