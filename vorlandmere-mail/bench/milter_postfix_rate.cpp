// The mail filter's rate behind a real Postfix: how many messages a private
// Postfix instance takes over SMTP without a filter, with the filter, and
// with the filter while idle SMTP connections hold filter sessions open.
//
//   bench_milter_postfix_rate [--work DIR] [--messages N] [--clients N] [--idle N] [--rounds N]
//
// The three measurements alternate, round after round (3 by default), so
// that a change in the machine's load falls on all three alike; each round
// and the median of the rounds are printed.
// Needs root (Postfix's own start-up) and /usr/sbin/postfix. The filter runs
// in this process on a loopback TCP address with the scan benchmark's
// generated signatures (500 rules, 100,000 hashes and EICAR); Postfix
// discards what it accepts, so the figures are SMTP in, queue and filter.
// Each of the N clients keeps one SMTP connection and sends message after
// message (80 % plain text of 2 KiB, 20 % with a 100 KiB attachment); the
// rate counts messages whose DATA was accepted.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/postfix_instance.hpp"
#include "bench_signatures.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/mail/listener.hpp"
#include "vorlandmere/mail/mime.hpp"

using namespace vorlandmere;
using namespace vorlandmere::mail;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One SMTP connection to 127.0.0.1:port.
class Smtp {
public:
    explicit Smtp(int port) {
        fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && reply() == 220 &&
              command("EHLO bench.test.invalid\r\n") == 250;
    }
    bool ok() const { return ok_; }
    // One message; the reply code to its end of data.
    int send(const std::string& data) {
        if (command("MAIL FROM:<a@test.invalid>\r\n") != 250) return last_;
        if (command("RCPT TO:<b@test.invalid>\r\n") != 250) return last_;
        if (command("DATA\r\n") != 354) return last_;
        return command(data + ".\r\n");
    }
    const std::string& last_text() const { return text_; }

private:
    int command(const std::string& line) {
        if (mail::write_all(fd_.get(), line).is_err()) return last_ = -1;
        return reply();
    }
    // The code of a (possibly multi-line) reply.
    int reply() {
        text_.clear();
        for (;;) {
            const std::size_t eol = in_.find("\r\n");
            if (eol != std::string::npos) {
                const std::string l = in_.substr(0, eol);
                in_.erase(0, eol + 2);
                text_ += l + "\n";
                if (l.size() >= 4 && l[3] == ' ') return last_ = std::atoi(l.substr(0, 3).c_str());
                if (l.size() < 4) return last_ = -1;
                continue;
            }
            char buf[4096];
            const ssize_t r = ::read(fd_.get(), buf, sizeof buf);
            if (r <= 0) return last_ = -1;
            in_.append(buf, std::size_t(r));
        }
    }
    UniqueFd fd_;
    std::string in_, text_;
    int last_ = 0;
    bool ok_ = false;
};

std::string plain_message(std::mt19937_64& rng, std::size_t bytes) {
    static const char* words[] = {"el", "correo", "de", "la", "semana", "que", "viene", "con", "los", "datos", "y"};
    std::string body;
    std::string line;
    while (body.size() < bytes) {
        line += words[rng() % 11];
        line += ' ';
        if (line.size() > 70) {
            body += line + "\r\n";
            line.clear();
        }
    }
    return "From: a@test.invalid\r\nTo: b@test.invalid\r\nSubject: prueba\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

std::string attachment_message(std::mt19937_64& rng, std::size_t bytes) {
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data;
    while (data.size() < bytes * 4 / 3) {
        for (int i = 0; i < 76; ++i) data += b64[rng() % 64];
        data += "\r\n";
    }
    return "From: a@test.invalid\r\nTo: b@test.invalid\r\nSubject: adjunto\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhola\r\n"
           "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"datos.bin\"\r\n\r\n" + data + "--b--\r\n";
}

// The filter's sessions show as sockets of this process (with the load's
// own connections, the listener and the idle clients).
std::size_t open_sockets() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
    }
    return n;
}

struct Rate {
    double msgs_per_s = 0, p50_ms = 0, p99_ms = 0;
    std::size_t accepted = 0, refused = 0;
    std::string first_refusal;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

Rate drive(int port, unsigned clients, const std::vector<const std::string*>& mix, std::size_t warmup) {
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::vector<double> lat;
    Rate out;
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    SteadyClock::time_point start;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < clients; ++t)
        pool.emplace_back([&, t] {
            Smtp s(port);
            for (std::size_t i = 0; s.ok() && i < warmup / clients + 1; ++i) s.send(*mix[(t + i) % mix.size()]);
            if (++ready == clients) {
                start = SteadyClock::now();
                go = true;
            }
            while (!go) std::this_thread::yield();
            std::vector<double> mine;
            std::size_t refused = 0;
            std::string refusal;
            for (std::size_t i; s.ok() && (i = next++) < mix.size();) {
                const auto t0 = SteadyClock::now();
                const int code = s.send(*mix[i]);
                if (code == 250) {
                    mine.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
                } else {
                    ++refused;
                    if (refusal.empty()) refusal = std::to_string(code) + " " + s.last_text();
                }
            }
            std::lock_guard<std::mutex> lock(mu);
            lat.insert(lat.end(), mine.begin(), mine.end());
            out.refused += refused;
            if (out.first_refusal.empty()) out.first_refusal = refusal;
        });
    for (auto& t : pool) t.join();
    const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
    out.accepted = lat.size();
    out.msgs_per_s = double(lat.size()) / secs;
    out.p50_ms = percentile(lat, 0.5);
    out.p99_ms = percentile(lat, 0.99);
    return out;
}

void print(const char* what, const Rate& r) {
    std::printf("  %-44s %8.1f msg/s  p50 %7.2f ms  p99 %7.2f ms  accepted %zu refused %zu%s%s", what, r.msgs_per_s,
                r.p50_ms, r.p99_ms, r.accepted, r.refused, r.first_refusal.empty() ? "" : "  first: ",
                r.first_refusal.c_str());
    if (r.first_refusal.empty()) std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string work = "/var/tmp/vorlandmere-milter-postfix-bench";
    std::size_t messages = 3000;
    unsigned clients = 16, idle = 100, rounds = 3;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--messages" && i + 1 < argc) messages = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--clients" && i + 1 < argc) clients = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--idle" && i + 1 < argc) idle = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1u, unsigned(std::strtoul(argv[++i], nullptr, 10)));
        else {
            std::fprintf(stderr, "usage: %s [--work DIR] [--messages N] [--clients N] [--idle N] [--rounds N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (::geteuid() != 0 || ::access(mail::test::kPostfix, X_OK) != 0) {
        std::fprintf(stderr, "needs root and %s\n", mail::test::kPostfix);
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    init_mime();

    std::filesystem::create_directories(work + "/signatures");
    for (const auto& [path, text] : {std::pair{work + "/signatures/bench.yar", bench::make_rules(500)},
                                    std::pair{work + "/signatures/bench.hdb", bench::make_hash_list(100000)}})
        if (write_file_atomic(path, text).is_err()) {
            std::fprintf(stderr, "writing %s failed\n", path.c_str());
            return 1;
        }
    config::Engine settings;
    settings.signatures_dir = work + "/signatures";
    settings.local_rules_dir = work + "/no-local-rules";
    settings.allow_unsigned_signatures = true;
    auto engine = core::load_engine(settings);
    if (engine.is_err()) {
        std::fprintf(stderr, "engine load failed\n");
        return 1;
    }
    auto holder = std::make_shared<milter_engine_holder>();
    holder->engine = std::make_shared<const core::ScanEngine>(std::move(engine).value());
    holder->settings = std::make_shared<const MailRuntime>(mail_runtime(config::Mail{}));
    const int milter_port = testing::free_loopback_port();
    const std::string milter_addr = "127.0.0.1:" + std::to_string(milter_port);
    auto fd = bind_tcp_milter_socket(milter_addr);
    if (fd.is_err()) {
        std::fprintf(stderr, "%s\n", fd.error().text().c_str());
        return 1;
    }
    std::thread([fd = std::move(fd).value(), holder]() mutable { serve_milter_connections(std::move(fd), holder); })
        .detach();

    std::mt19937_64 rng(7);
    const std::string plain = plain_message(rng, 2048), attached = attachment_message(rng, 100 * 1024);
    std::vector<const std::string*> mix;
    for (std::size_t i = 0; i < messages; ++i) mix.push_back(i % 5 == 4 ? &attached : &plain);
    std::printf("%zu messages (80 %% %zu bytes, 20 %% %zu bytes), %u clients, %u cores\n", messages, plain.size(),
                attached.size(), clients, std::thread::hardware_concurrency());

    // Discarded once accepted: delivery plays no part.
    const std::string discard = "virtual_transport = discard\n";
    const int processes = int(clients + idle + 20);
    mail::test::Postfix alone("", discard, processes);
    mail::test::Postfix behind("inet:" + milter_addr, discard, processes);
    for (mail::test::Postfix* p : {&alone, &behind})
        if (!p->start()) {
            std::fprintf(stderr, "%s\n", p->error().c_str());
            return 1;
        }
    const std::size_t base_sockets = open_sockets();
    std::vector<double> bare_rates, filtered_rates, idle_rates;
    const std::string idle_label = "Postfix with the filter, " + std::to_string(idle) + " idle connections";
    for (unsigned round = 1; round <= rounds; ++round) {
        std::printf("round %u\n", round);
        const Rate bare = drive(alone.port(), clients, mix, 100);
        print("Postfix alone", bare);
        const Rate filtered = drive(behind.port(), clients, mix, 100);
        print("Postfix with the filter", filtered);
        // Idle SMTP sessions, each holding a filter session, then the same load.
        std::vector<std::unique_ptr<Smtp>> held;
        for (unsigned i = 0; i < idle; ++i) {
            held.push_back(std::make_unique<Smtp>(behind.port()));
            if (!held.back()->ok()) {
                std::fprintf(stderr, "idle connection %u failed\n", i);
                return 1;
            }
        }
        // Until Postfix has a filter session open for each (20 s at most).
        auto until = SteadyClock::now() + 20s;
        while (open_sockets() < base_sockets + 2 * std::size_t(idle) && SteadyClock::now() < until)
            std::this_thread::sleep_for(50ms);
        std::printf("  sockets in this process with %u idle SMTP connections: %zu (listener, idle clients, filter "
                    "sessions)\n",
                    idle, open_sockets());
        const Rate with_idle = drive(behind.port(), clients, mix, 100);
        print(idle_label.c_str(), with_idle);
        // The idle sessions go before the next round; so do their filter sessions.
        held.clear();
        until = SteadyClock::now() + 20s;
        while (open_sockets() > base_sockets && SteadyClock::now() < until) std::this_thread::sleep_for(50ms);
        std::printf("  with the filter: %.1f %% of Postfix alone; with %u idle connections: %.1f %% of without\n",
                    100 * filtered.msgs_per_s / bare.msgs_per_s, idle, 100 * with_idle.msgs_per_s / filtered.msgs_per_s);
        bare_rates.push_back(bare.msgs_per_s);
        filtered_rates.push_back(filtered.msgs_per_s);
        idle_rates.push_back(with_idle.msgs_per_s);
    }
    const double bare_m = percentile(bare_rates, 0.5), filtered_m = percentile(filtered_rates, 0.5),
                 idle_m = percentile(idle_rates, 0.5);
    std::printf("median of %u rounds: Postfix alone %.1f msg/s, with the filter %.1f msg/s (%.1f %%), with %u idle "
                "connections %.1f msg/s (%.1f %% of Postfix alone)\n",
                rounds, bare_m, filtered_m, 100 * filtered_m / bare_m, idle, idle_m, 100 * idle_m / bare_m);
    alone.stop();
    behind.stop();
    std::fflush(stdout);
    // The listener's thread never ends.
    std::_Exit(0);
}
