// A private Postfix instance for the mail filter's tests and its rate
// probe: configuration, queue and mailbox in a temporary folder, smtpd on a
// free loopback port without chroot, mail for test.invalid delivered to one
// mailbox file. `postfix -c` on its own folder leaves the system's Postfix
// alone. Needs root.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::mail::test {

using namespace std::chrono_literals;

inline constexpr const char* kPostfix = "/usr/sbin/postfix";

// A Postfix instance of its own, stopped when it goes.
class Postfix {
public:
    // `milter`: the smtpd_milters address; `extra`: further main.cf lines
    // (a later line wins); `smtpd_processes`: how many SMTP sessions run at
    // once.
    explicit Postfix(const std::string& milter = "unix:/run/vorlandmere-anv/milter.sock", const std::string& extra = "",
                     int smtpd_processes = 100)
        : port_(testing::free_loopback_port()) {
        ::chmod(root_.path().c_str(), 0755);
        for (const char* d : {"etc", "spool", "mail"}) ::mkdir((root_ / d).c_str(), 0755);
        // The mailbox is written as nobody (virtual_uid_maps below); where
        // this fails, so does the delivery that is waited for.
        (void)!::chown((root_ / "mail").c_str(), 65534, 65534);
        const std::string r = root_.path();
        testing::write_file(root_ / "etc/main.cf",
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
                       "smtputf8_enable = no\nbiff = no\n" +
                       (milter.empty() ? std::string() : "smtpd_milters = " + milter + "\n") +
                       "milter_default_action = tempfail\n" + extra);
        testing::write_file(root_ / "etc/master.cf",
                       "127.0.0.1:" + std::to_string(port_) + " inet n - n - " + std::to_string(smtpd_processes) +
                           " smtpd\n"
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
        auto r = testing::run_program({kPostfix, "-c", root_ / "etc", "start"}, {}, 60);
        if (r.status != 0) {
            error_ = "postfix start: " + r.out + r.err;
            return false;
        }
        running_ = true;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!testing::loopback_accepts(port_)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    void stop() {
        if (!running_) return;
        running_ = false;
        testing::run_program({kPostfix, "-c", root_ / "etc", "stop"}, {}, 30);
        // The master's stop returns before it has ended; wait, then force.
        const std::string pidfile = root_ / "spool/pid/master.pid";
        const pid_t pid = ::access(pidfile.c_str(), F_OK) == 0 ? std::atoi(testing::read_file(pidfile).c_str()) : 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (pid > 0 && ::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        if (pid > 0 && ::kill(pid, 0) == 0) testing::run_program({kPostfix, "-c", root_ / "etc", "abort"}, {}, 30);
    }

    // Sends `message` from a@test.invalid to b@test.invalid; smtplib's
    // outcome: "ok", or the refusal's code and text.
    std::string send(const std::string& message) const {
        auto r = testing::run_python(R"(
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
        return r.status == 0 ? r.out : "python: " + r.err;
    }

    // The delivered mailbox, once it holds `needle` (up to 20 s).
    std::string mailbox_with(const std::string& needle) const {
        return wait_file(root_ / "mail/inbox", needle);
    }
    std::string maillog_with(const std::string& needle) const { return wait_file(root_ / "maillog", needle); }
    std::string queue() const { return testing::run_program({"/usr/sbin/postqueue", "-c", root_ / "etc", "-p"}).out; }
    // The headers of a queued message.
    std::string queued_headers(const std::string& id) const {
        return testing::run_program({"/usr/sbin/postcat", "-c", root_ / "etc", "-hq", id}).out;
    }
    std::string mailbox() const {
        const std::string p = root_ / "mail/inbox";
        return ::access(p.c_str(), F_OK) == 0 ? testing::read_file(p) : "";
    }
    // The header lines of the delivered message with `subject` (up to 20 s).
    std::vector<std::string> delivered_headers(const std::string& subject) const {
        const std::string box = mailbox_with("Subject: " + subject + "\n");
        const std::size_t at = box.find("Subject: " + subject + "\n");
        if (at == std::string::npos) return {};
        std::size_t start = box.rfind("\nFrom ", at);
        start = start == std::string::npos ? 0 : start + 1;
        const std::size_t end = box.find("\n\n", at);
        std::vector<std::string> lines;
        std::size_t pos = box.find('\n', start) + 1;  // past the "From " line
        while (pos < end) {
            const std::size_t eol = box.find('\n', pos);
            lines.push_back(box.substr(pos, eol - pos));
            pos = eol + 1;
        }
        return lines;
    }
    int port() const { return port_; }
    // Why start() failed.
    const std::string& error() const { return error_; }

private:
    static std::string wait_file(const std::string& path, const std::string& needle) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        std::string text;
        while (std::chrono::steady_clock::now() < end) {
            text = ::access(path.c_str(), F_OK) == 0 ? testing::read_file(path) : "";
            if (text.find(needle) != std::string::npos) break;
            std::this_thread::sleep_for(50ms);
        }
        return text;
    }

    testing::TempDir root_;
    int port_;
    bool running_ = false;
    std::string error_;
};

}  // namespace vorlandmere::mail::test
