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
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mail_test_support.hpp"
#include "milter_program_support.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace {

using namespace vorlandmere;
namespace vt = vorlandmere::testing;
using mail::test::MilterSetup;
using mail::test::RunDir;
using mail::test::Serving;
using namespace std::chrono_literals;

constexpr const char* kPostfix = "/usr/sbin/postfix";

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

// A Postfix instance of its own, stopped when it goes.
class Postfix {
public:
    Postfix() : port_(vorlandmere::testing::free_loopback_port()) {
        ::chmod(root_.path().c_str(), 0755);
        for (const char* d : {"etc", "spool", "mail"}) ::mkdir((root_ / d).c_str(), 0755);
        ::chown((root_ / "mail").c_str(), 65534, 65534);
        const std::string r = root_.path();
        vt::write_file(root_ / "etc/main.cf",
                       "compatibility_level = 3.6\n"
                       "queue_directory = " + r + "/spool\n"
                       "data_directory = " + r + "/data\n"
                       "maillog_file = " + r + "/maillog\n"
                       "maillog_file_prefixes = " + r + "\n"
                       "mail_owner = postfix\nsetgid_group = postdrop\n"
                       "myhostname = mx.test.invalid\n"
                       "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmynetworks = 127.0.0.0/8\n"
                       "mydestination =\nrelay_domains =\nalias_maps =\nalias_database =\nlocal_recipient_maps =\n"
                       "smtpd_relay_restrictions = permit_mynetworks, reject\n"
                       "virtual_mailbox_domains = test.invalid\n"
                       "virtual_mailbox_base = " + r + "/mail\n"
                       "virtual_mailbox_maps = static:inbox\n"
                       "virtual_uid_maps = static:65534\nvirtual_gid_maps = static:65534\nvirtual_minimum_uid = 100\n"
                       "smtputf8_enable = no\nbiff = no\n"
                       "smtpd_milters = unix:/run/vorlandmere-anv/milter.sock\n"
                       "milter_default_action = tempfail\n");
        vt::write_file(root_ / "etc/master.cf",
                       "127.0.0.1:" + std::to_string(port_) + " inet n - n - - smtpd\n"
                       "pickup unix n - n 60 1 pickup\n"
                       "cleanup unix n - n - 0 cleanup\n"
                       "qmgr unix n - n 300 1 qmgr\n"
                       "rewrite unix - - n - - trivial-rewrite\n"
                       "bounce unix - - n - 0 bounce\n"
                       "defer unix - - n - 0 bounce\n"
                       "trace unix - - n - 0 bounce\n"
                       "verify unix - - n - 1 verify\n"
                       "flush unix n - n 1000 0 flush\n"
                       "proxymap unix - - n - - proxymap\n"
                       "showq unix n - n - - showq\n"
                       "error unix - - n - - error\n"
                       "retry unix - - n - - error\n"
                       "discard unix - - n - - discard\n"
                       "virtual unix - n n - - virtual\n"
                       "anvil unix - - n - 1 anvil\n"
                       "scache unix - - n - 1 scache\n"
                       "postlog unix-dgram n - n - 1 postlogd\n");
    }
    ~Postfix() { stop(); }

    bool start() {
        auto r = vt::run_program({kPostfix, "-c", root_ / "etc", "start"}, {}, 60);
        if (r.status != 0) {
            ADD_FAILURE() << "postfix start: " << r.out << r.err;
            return false;
        }
        running_ = true;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!vorlandmere::testing::loopback_accepts(port_)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    void stop() {
        if (!running_) return;
        running_ = false;
        vt::run_program({kPostfix, "-c", root_ / "etc", "stop"}, {}, 30);
        // The master's stop returns before it has ended; wait, then force.
        const std::string pidfile = root_ / "spool/pid/master.pid";
        const pid_t pid = ::access(pidfile.c_str(), F_OK) == 0 ? std::atoi(vt::read_file(pidfile).c_str()) : 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (pid > 0 && ::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        if (pid > 0 && ::kill(pid, 0) == 0) vt::run_program({kPostfix, "-c", root_ / "etc", "abort"}, {}, 30);
    }

    // Sends `message` from a@test.invalid to b@test.invalid; smtplib's
    // outcome: "ok", or the refusal's code and text.
    std::string send(const std::string& message) const {
        auto r = vt::run_python(R"(
import smtplib, sys
msg = sys.stdin.buffer.read()
try:
    with smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=30) as s:
        s.sendmail('a@test.invalid', ['b@test.invalid'], msg)
    print('ok')
except smtplib.SMTPDataError as e:
    print(e.smtp_code, e.smtp_error.decode())
except smtplib.SMTPRecipientsRefused as e:
    code, text = list(e.recipients.values())[0]
    print(code, text.decode())
except smtplib.SMTPResponseException as e:
    print(e.smtp_code, e.smtp_error.decode())
)",
                                message, {std::to_string(port_)});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The delivered mailbox, once it holds `needle` (up to 20 s).
    std::string mailbox_with(const std::string& needle) const {
        return wait_file(root_ / "mail/inbox", needle);
    }
    std::string maillog_with(const std::string& needle) const { return wait_file(root_ / "maillog", needle); }
    std::string queue() const { return vt::run_program({"/usr/sbin/postqueue", "-c", root_ / "etc", "-p"}).out; }
    // The headers of a queued message.
    std::string queued_headers(const std::string& id) const {
        return vt::run_program({"/usr/sbin/postcat", "-c", root_ / "etc", "-hq", id}).out;
    }
    std::string mailbox() const {
        const std::string p = root_ / "mail/inbox";
        return ::access(p.c_str(), F_OK) == 0 ? vt::read_file(p) : "";
    }

private:
    static std::string wait_file(const std::string& path, const std::string& needle) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        std::string text;
        while (std::chrono::steady_clock::now() < end) {
            text = ::access(path.c_str(), F_OK) == 0 ? vt::read_file(path) : "";
            if (text.find(needle) != std::string::npos) break;
            std::this_thread::sleep_for(50ms);
        }
        return text;
    }

    vt::TempDir root_;
    int port_;
    bool running_ = false;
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
        ASSERT_TRUE(postfix.start());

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
        ASSERT_TRUE(postfix.start());
        const std::string reply = postfix.send(clean_message());
        EXPECT_TRUE(reply.starts_with("451 4.7.1")) << reply;
        const std::string log = postfix.maillog_with("Permission denied");
        EXPECT_NE(log.find("connect to Milter service unix:/run/vorlandmere-anv/milter.sock: Permission denied"),
                  std::string::npos)
            << log;
    }
}

}  // namespace
