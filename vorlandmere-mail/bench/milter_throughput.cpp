// Mail filter throughput: the listener in a child process, driven by a load
// program of its own that plays the mail server, against the same engine and
// messages analysed in process.
//
//   bench_milter_throughput [--work DIR] [--messages N] [--warmup N]
//
// Signatures: the generated set of the scan benchmark (500 rules, 100,000
// hashes and EICAR) in DIR/signatures. Messages are made once with
// Python's email package in DIR/messages: plain text 2 KiB; HTML 60 KiB with
// a 150 KiB inline image; a 1 MiB binary attachment; a 300 KiB zip of text
// files; a zip holding EICAR; an attached message holding a zip. The mix
// sends them 40/15/15/15/10/5 %.
//
// Over the protocol, at 1, 16 and 64 connections (each from its own SMTP
// client address), and at 16 with 200 more connections open that negotiated
// and then send nothing: each connection sends
// O (version 6, actions 0x1FF), C and H once, then per message M R T, one L
// per header, N, B chunks of 65,535 bytes and E, and reads every reply, the
// way a mail server does. Latency runs from M to the last reply of E.
//
// In process, same engine and messages: analyze_message on 1, 16 and 64
// threads, and scan_bytes of each raw message alone.
//
// Memory: the child's VmRSS idle with the engine, its VmHWM while 64
// connections each send a 4 MiB message, and VmRSS 10 s after they closed.
//
// The bench runs itself as the listening child: --child SOCKET.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_signatures.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/mail/analyze.hpp"
#include "vorlandmere/mail/listener.hpp"
#include "vorlandmere/mail/mime.hpp"

using namespace vorlandmere;
using namespace vorlandmere::mail;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// The generator is seeded, so the words and random bytes come out in the same sequence on each run
// with the same Python. The script is a raw string, so the doubled backslash in the EICAR line
// reaches Python unchanged and becomes one there. as_bytes writes bare LF line ends, which
// split_message relies on. The zip kind collects 40 KiB texts until they reach 1000 KiB, which
// takes 25 files. The big message carries 2,940,928 random bytes, and base64 with its line ends
// makes about 3.97 million of them.
const char* kMakeMessages = R"PY(
import io, os, random, sys, zipfile
from email.message import EmailMessage
out = sys.argv[1]
rng = random.Random(5)
eicar = b'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
words = 'el la de que y en un ser se no haber por con su para como estar tener le lo todo pero mas hacer o poder decir este ir otro ese si me ya ver porque dar cuando muy sin vez mucho saber'.split()
def text(n):
    s = []
    size = 0
    while size < n:
        w = rng.choice(words); s.append(w); size += len(w) + 1
    lines = []
    for i in range(0, len(s), 12): lines.append(' '.join(s[i:i+12]))
    return '\n'.join(lines)[:n] + '\n'
def base(subject):
    m = EmailMessage()
    m['From'] = 'Remitente <remitente@example.org>'; m['To'] = 'destino@example.net'
    m['Subject'] = subject; m['Message-ID'] = '<%d@example.org>' % rng.randrange(10**12)
    m['Date'] = 'Fri, 18 Dec 2026 04:00:00 +0000'
    return m
def zipped(files):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in files: z.writestr(name, data)
    return b.getvalue()
def save(name, m):
    with open(os.path.join(out, name), 'wb') as f: f.write(m.as_bytes())

m = base('texto'); m.set_content(text(2048)); save('plain.eml', m)

m = base('html'); m.set_content(text(1024))
html = '<html><body>' + ''.join('<p>%s</p>' % text(400) for _ in range(150)) + '<img src="cid:img1"></body></html>'
m.add_alternative(html[:60 * 1024], subtype='html')
m.get_payload()[1].add_related(rng.randbytes(150 * 1024), 'image', 'png', cid='<img1>')
save('html.eml', m)

m = base('binario'); m.set_content(text(512))
m.add_attachment(rng.randbytes(1024 * 1024), maintype='application', subtype='octet-stream', filename='datos.bin')
save('binary.eml', m)

m = base('zip'); m.set_content(text(512))
files = []
while sum(len(d) for _, d in files) < 1000 * 1024:
    files.append(('doc%d.txt' % len(files), text(40 * 1024)))
z = zipped(files)
m.add_attachment(z, maintype='application', subtype='zip', filename='documentos.zip')
save('zip.eml', m)

m = base('eicar'); m.set_content(text(512))
m.add_attachment(zipped([('eicar.com', eicar)]), maintype='application', subtype='zip', filename='eicar.zip')
save('eicar_zip.eml', m)

inner = base('reenviado'); inner.set_content(text(1024))
inner.add_attachment(zipped([('nota.txt', text(8192))]), maintype='application', subtype='zip', filename='nota.zip')
m = base('adjunto'); m.set_content(text(512)); m.add_attachment(inner)
save('attached.eml', m)

m = base('grande'); m.set_content(text(512))
m.add_attachment(rng.randbytes(3 * 1024 * 1024 - 200 * 1024), maintype='application', subtype='octet-stream', filename='grande.bin')
save('big.eml', m)
)PY";

struct Kind {
    const char* name;
    const char* file;
    int weight;
};
// The weights must add up to 100: the weighted means at the end of main are divided by that
// number. The order matters too, because main fills its kinds vector in step with this table and
// uses one index for both.
const Kind kKinds[] = {
    {"plain 2 KiB", "plain.eml", 40},        {"html+image", "html.eml", 15},
    {"1 MiB binary", "binary.eml", 15},      {"300 KiB zip", "zip.eml", 15},
    {"zip with EICAR", "eicar_zip.eml", 10}, {"attached msg+zip", "attached.eml", 5},
};

// One message in both forms the bench needs: raw for the in-process calls and the byte counts,
// headers and body for the separate protocol commands.
struct Message {
    std::string raw;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

Message split_message(std::string raw) {
    Message m;
    // The head keeps the first of the two newlines, so its last header line also ends in one and
    // the loop finds an end for each line. For "A: 1\nB: 2\n\nxyz" split is 9, the head is the
    // first 10 bytes and the body starts at 11 with "xyz".
    std::size_t split = raw.find("\n\n");
    const std::string head = raw.substr(0, split + 1);
    m.body = raw.substr(split + 2);
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t eol = head.find('\n', pos);
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 1;
        // A line that starts with a blank or tab continues the header before it. It is appended
        // with its newline and leading blank, so a folded header travels as one L command with its
        // folding kept.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            m.headers.back().second += "\n" + line;
            continue;
        }
        std::size_t colon = line.find(':');
        // Skips the colon and the one space after it, which the Python generator writes between
        // name and value.
        m.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    m.raw = std::move(raw);
    return m;
}

// Most significant byte first, the order milter frames use for their lengths and integers: 25
// becomes 00 00 00 19 in hex.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Used by the listening child and by the in-process cases, so both sides of the comparison run the
// same rules, hashes and settings. Unsigned signatures have to be allowed because main writes the
// generated rule and hash files without signing them.
Result<core::ScanEngine, records::EngineError> load(const std::string& work) {
    config::Engine settings;
    settings.signatures_dir = work + "/signatures";
    settings.local_rules_dir = work + "/no-local-rules";
    settings.allow_unsigned_signatures = true;
    return core::load_engine(settings);
}

// Runs in the spawned copy of the program. The engine and the mail settings sit in one shared
// holder that is handed to the server loop together with the bound socket.
int child_listen(const std::string& work, const std::string& socket) {
    init_mime();
    auto engine = load(work);
    if (engine.is_err()) {
        std::fprintf(stderr, "child: engine load failed\n");
        return 1;
    }
    auto holder = std::make_shared<milter_engine_holder>();
    holder->engine = std::make_shared<const core::ScanEngine>(std::move(engine).value());
    config::Mail mail;
    holder->settings = std::make_shared<const MailRuntime>(mail_runtime(mail));
    auto fd = bind_unix_milter_socket(socket);
    if (fd.is_err()) {
        std::fprintf(stderr, "child: %s\n", fd.error().text().c_str());
        return 1;
    }
    // Printed only once the engine is loaded and the socket is bound. The parent blocks on this
    // line and accepts no other text, so changing it here means changing the comparison in main as
    // well.
    std::printf("ready\n");
    std::fflush(stdout);
    serve_milter_connections(std::move(fd).value(), holder);
}

// ------------------------------------------------------------ load client

class Conn {
public:
    // `client`: the SMTP client's address the connection information names
    // (the scan slots are shared out by it).
    explicit Conn(const std::string& path, const std::string& client = "192.0.2.1") {
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The structure is zeroed and at most size minus one bytes are copied, so the path stays
        // null-terminated; a longer path would be cut off.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        // The three numbers are version, actions and protocol flags. With the protocol flags at
        // zero the client offers no skipped steps and no suppressed replies, which is why ask can
        // wait for an answer to each command it sends.
        ask('O', be32(6) + be32(0x1FF) + be32(0));
        // The fields are host name, family, port, address. The explicit length 15 keeps the null
        // byte after the 14 characters of the name, which the plain string constructor would drop.
        // "4" stands for IPv4, and substr(2) cuts the four bytes of 25 down to the 16-bit port 00
        // 19.
        ask('C', std::string("mx.example.org\0", 15) + "4" + be32(25).substr(2) + client + std::string(1, '\0'));
        ask('H', std::string("mx.example.org\0", 15));
    }
    // Sends one command and reads its replies up to a final one; returns the
    // commands of the replies.
    std::string ask(char cmd, std::string_view payload) {
        out_.clear();
        // The length on the wire counts the command byte but not itself, so a full 65,535-byte
        // body chunk is announced as 65,536.
        out_ += be32(uint32_t(payload.size() + 1));
        out_ += cmd;
        out_ += payload;
        if (mail::write_all(fd_.get(), out_).is_err()) fail("write");
        if (cmd == 'E' || cmd == 'O' || cmd == 'C' || cmd == 'H' || cmd == 'M' || cmd == 'R' || cmd == 'T' ||
            cmd == 'L' || cmd == 'N' || cmd == 'B') {
            std::string cmds;
            for (;;) {
                char c = read_frame();
                cmds += c;
                // Only E can be answered by several frames: modifications such as h come first and
                // a verdict ends the list. An added header followed by accept therefore returns
                // "ha". The other commands return after their first frame, whatever it holds.
                if (cmd != 'E' || std::strchr("acyrtdO", c)) return cmds;
            }
        }
        return {};
    }
    // One message; the reply commands of E.
    std::string send(const Message& m) {
        // Envelope addresses end in a null byte, so the lengths are the visible text plus one: 23
        // + 1 here and 21 + 1 for the recipient.
        ask('M', std::string("<remitente@example.org>\0", 24));
        ask('R', std::string("<destino@example.net>\0", 22));
        ask('T', {});
        for (auto& [n, v] : m.headers) ask('L', n + std::string(1, '\0') + v + std::string(1, '\0'));
        ask('N', {});
        // An empty body sends no B at all. A body of 70,000 bytes goes out as 65,535 and then
        // 4,465, each answered before the next is sent.
        for (std::size_t off = 0; off < m.body.size(); off += 65535)
            ask('B', std::string_view(m.body).substr(off, 65535));
        return ask('E', {});
    }

private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "load client: %s failed\n", what);
        std::exit(1);
    }
    // Loops because a stream socket may deliver a frame in pieces. A signal only restarts the
    // read, while end of stream counts as a failure, since this is called only when more bytes are
    // due.
    void read_n(char* p, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::read(fd_.get(), p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) fail("read");
            p += r;
            n -= std::size_t(r);
        }
    }
    char read_frame() {
        char h[4];
        read_n(h, 4);
        // Each byte goes through uint8_t first: where char is signed, a byte of 0x80 or more would
        // otherwise be sign-extended and spoil the higher bits of the length.
        uint32_t len = uint32_t(uint8_t(h[0])) << 24 | uint32_t(uint8_t(h[1])) << 16 | uint32_t(uint8_t(h[2])) << 8 |
                       uint8_t(h[3]);
        // A frame has to hold at least its command byte, which is what gets returned; the rest
        // stays in in_ unread until the next frame overwrites it.
        if (len == 0) fail("frame");
        in_.resize(len);
        read_n(in_.data(), len);
        return in_[0];
    }
    UniqueFd fd_;
    std::string out_, in_;
};

// Takes its own copy, so sorting leaves the caller's samples in order. The index is p times the
// count, rounded down and capped at the last element: 50 samples at 0.5 give index 25, and 5,000
// at 0.99 give 4,950. No samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

struct CaseResult {
    double msgs_per_s = 0, mb_per_s = 0, p50_ms = 0, p99_ms = 0;
    std::map<std::string, uint64_t> verdicts;
};

void print(const char* what, unsigned n, const CaseResult& r) {
    std::printf("  %-22s %2u: %8.1f msg/s %8.1f MB/s  p50 %7.3f ms  p99 %7.3f ms", what, n, r.msgs_per_s,
                r.mb_per_s, r.p50_ms, r.p99_ms);
    for (auto& [k, v] : r.verdicts) std::printf("  %s=%llu", k.c_str(), (unsigned long long)v);
    std::printf("\n");
}

// Runs `one(i)` for messages 0..total-1 (the mix's order) on `threads`
// threads, each with its own state from `make`; the first `warmup` are not
// measured.
template <typename Make, typename One>
CaseResult drive(unsigned threads, const std::vector<const Message*>& mix, std::size_t warmup, Make make, One one) {
    // Shared work counter: each thread takes the next index when it is free, so a thread stuck on
    // a large message does not hold up the others.
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::vector<double> lat;
    std::map<std::string, uint64_t> verdicts;
    uint64_t bytes = 0;
    std::atomic<unsigned> warmed{0};
    SteadyClock::time_point start;
    std::atomic<bool> started{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            auto state = make();
            std::vector<double> my_lat;
            std::map<std::string, uint64_t> my_v;
            uint64_t my_bytes = 0;
            // The warm-up is split over the threads and rounded up, so each thread runs at least
            // one message: 200 gives 201 runs on one thread, 13 each on 16 and 4 each on 64. These
            // runs leave the shared counter alone, and the measured loop still covers the whole
            // mix.
            for (std::size_t i = 0; i < warmup / threads + 1; ++i) one(state, *mix[i % mix.size()]);
            // Everyone warmed up before the clock starts.
            if (++warmed == threads) {
                // The time must be written before the flag. start is a plain variable, and the
                // atomic store to started is what makes it visible to the waiting threads and to
                // the main thread.
                start = SteadyClock::now();
                started = true;
            }
            while (!started) std::this_thread::yield();
            // Each thread stops on its first index past the end, so every message is measured
            // exactly once even though the counter runs beyond the size.
            for (std::size_t i; (i = next++) < mix.size();) {
                const Message& m = *mix[i];
                auto t0 = SteadyClock::now();
                std::string v = one(state, m);
                my_lat.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
                ++my_v[v];
                my_bytes += m.raw.size();
            }
            // Samples are gathered in per-thread containers and merged once at the end, so the
            // threads do not compete for the lock while messages are being timed.
            std::lock_guard<std::mutex> lock(mu);
            lat.insert(lat.end(), my_lat.begin(), my_lat.end());
            for (auto& [k, v] : my_v) verdicts[k] += v;
            bytes += my_bytes;
        });
    for (auto& t : pool) t.join();
    // Read after all threads have joined, so the rate covers the slowest thread and also the
    // merging and the release of each thread's state.
    const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
    CaseResult r;
    r.msgs_per_s = double(lat.size()) / secs;
    r.mb_per_s = double(bytes) / secs / 1e6;
    r.p50_ms = percentile(lat, 0.50);
    r.p99_ms = percentile(lat, 0.99);
    r.verdicts = std::move(verdicts);
    return r;
}

// Finds a line such as "VmRSS:   1234 kB" and returns the 1234; strtoull skips the blanks after
// the colon. A process that is gone or a field that is absent gives 0.
uint64_t status_kib(pid_t pid, const char* field) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    std::size_t p = s.find(std::string(field) + ":");
    if (p == std::string::npos) return 0;
    return std::strtoull(s.c_str() + p + std::strlen(field) + 1, nullptr, 10);
}

// Ends the listening child when main returns, on the early error returns too, and reaps it. The
// pid check matters because kill with -1 would signal every process the user may signal.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string work = "/var/tmp/vorlandmere-milter-bench";
    std::size_t messages = 5000, warmup = 200;
    std::string child;
    // Line buffering makes each line leave at once even when stdout is a pipe, as it is in the
    // child.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last without its value fails the i + 1 check in each branch and ends up
        // at the usage message.
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--messages" && i + 1 < argc) messages = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--warmup" && i + 1 < argc) warmup = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--child" && i + 1 < argc) child = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--work DIR] [--messages N] [--warmup N]\n", argv[0]);
            return 2;
        }
    }
    // The child leaves here, before any files are made: the parent has written the signatures by
    // the time it spawns it.
    if (!child.empty()) return child_listen(work, child);
    ::signal(SIGPIPE, SIG_IGN);

    fs::create_directories(work + "/signatures");
    fs::create_directories(work + "/messages");
    for (const auto& [path, text] : {std::pair{work + "/signatures/bench.yar", bench::make_rules(500)},
                                    std::pair{work + "/signatures/bench.hdb", bench::make_hash_list(100000)}})
        if (write_file_atomic(path, text).is_err()) {
            std::fprintf(stderr, "writing %s failed\n", path.c_str());
            return 1;
        }
    {
        const std::string script = work + "/make_messages.py";
        if (write_file_atomic(script, kMakeMessages).is_err() ||
            std::system(("/usr/bin/python3 '" + script + "' '" + work + "/messages'").c_str()) != 0) {
            std::fprintf(stderr, "making the messages failed\n");
            return 1;
        }
    }
    std::vector<Message> kinds;
    for (const Kind& k : kKinds) {
        auto raw = read_file(work + "/messages/" + k.file);
        if (raw.is_err()) return 1;
        kinds.push_back(split_message(std::move(raw).value()));
        std::printf("message %-18s %8zu bytes\n", k.name, kinds.back().raw.size());
    }
    // Kept out of kinds, so the mix never contains it; only the memory measurement sends it.
    Message big = split_message(read_file(work + "/messages/big.eml").value_or(""));
    // The mix: a fixed shuffle of the weights, repeated.
    std::vector<const Message*> cycle;
    // The cycle holds 100 pointers into kinds, so kinds must not grow or move from here on.
    for (std::size_t k = 0; k < kinds.size(); ++k)
        for (int w = 0; w < kKinds[k].weight; ++w) cycle.push_back(&kinds[k]);
    // The fixed seed repeats the same order on each run with the same standard library. The
    // default 5,000 messages are 50 full cycles and match the weights exactly; a count that is not
    // a multiple of 100 ends in a partial cycle.
    std::mt19937_64 rng(11);
    std::shuffle(cycle.begin(), cycle.end(), rng);
    std::vector<const Message*> mix;
    while (mix.size() < messages) mix.push_back(cycle[mix.size() % cycle.size()]);

    double load1[3];
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load1[0], &load1[1], &load1[2]) != 3) load1[0] = -1;
        std::fclose(f);
    }
    std::printf("load average at start: %.2f %.2f %.2f; %u cores\n", load1[0], load1[1], load1[2],
                std::thread::hardware_concurrency());

    // The child.
    const std::string socket = work + "/milter.sock";
    int out[2];
    // Both pipe ends close on exec, but the copy that the file action puts on descriptor 1 does
    // not inherit that flag, so the child keeps the pipe only as its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Resolved through /proc so that the same binary is started whatever argv[0] says or the
    // working directory is.
    std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<std::string> args = {self, "--work", work, "--child", socket};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // Declared before the spawn, so each return after it stops the child.
    Child c;
    auto t_load = SteadyClock::now();
    if (posix_spawn(&c.pid, self.c_str(), &fa, nullptr, cargs.data(), environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    {
        char buf[16] = {};
        // Blocks until the child prints or exits. The parent closed its own write end just above;
        // without that, a child that died early would leave this read waiting forever instead of
        // returning 0.
        if (::read(out[0], buf, sizeof buf - 1) <= 0 || std::string(buf) != "ready\n") {
            std::fprintf(stderr, "the child did not start\n");
            return 1;
        }
    }
    std::printf("child ready after %.2f s (engine load)\n", std::chrono::duration<double>(SteadyClock::now() - t_load).count());

    // Memory: idle, 64 connections with 4 MiB each, 10 s after.
    const uint64_t idle = status_kib(c.pid, "VmRSS");
    {
        std::vector<std::thread> pool;
        for (int i = 0; i < 64; ++i)
            pool.emplace_back([&] {
                // The connection lives only as long as its thread's function, so after the joins
                // all 64 are closed and the ten seconds of waiting start from there.
                Conn conn(socket);
                conn.send(big);
            });
        for (auto& t : pool) t.join();
    }
    // VmHWM is the peak since the child started, so it has to be read before the protocol cases,
    // whose load could raise it.
    const uint64_t hwm = status_kib(c.pid, "VmHWM");
    std::this_thread::sleep_for(10s);
    const uint64_t after = status_kib(c.pid, "VmRSS");
    // The proc figures are in KiB, hence the division by 1024. The last difference is taken in
    // double because memory may end up below idle, where unsigned subtraction would wrap around.
    std::printf("memory: idle VmRSS %.1f MiB; VmHWM with 64 x %.1f MiB %.1f MiB (growth %.1f MiB, target <= 768);"
                " VmRSS 10 s after %.1f MiB (%+.1f MiB from idle, target within 16)\n",
                idle / 1024.0, big.raw.size() / 1048576.0, hwm / 1024.0, (hwm - idle) / 1024.0, after / 1024.0,
                (double(after) - double(idle)) / 1024.0);

    // Over the protocol.
    const unsigned counts[] = {1, 16, 64};
    CaseResult proto[3], inproc[3];
    std::printf("over the protocol (%zu messages per case after %zu of warm-up):\n", messages, warmup);
    std::atomic<unsigned> client_no{0};
    auto connect = [&] {
        const unsigned n = client_no++;
        return std::make_unique<Conn>(socket, "192.0.2." + std::to_string(n % 250 + 1));
    };
    // Turns the reply letters of E into the label counted in the results. Anything unexpected
    // keeps its letters after "other:", so it shows up in the printed line. Taking the last letter
    // is valid because ask returns at least one for E.
    auto verdict_of = [](std::unique_ptr<Conn>& conn, const Message& m) {
        std::string v = conn->send(m);
        return v == "a" ? std::string("accept") : v == "ha" ? std::string("header+accept")
                                              : v.back() == 'y' ? std::string("reject")
                                                                : "other:" + v;
    };
    for (int i = 0; i < 3; ++i) {
        proto[i] = drive(
            counts[i], mix, warmup, connect,
            verdict_of);
        print("connections", counts[i], proto[i]);
    }
    CaseResult with_idle;
    {
        // Idle sessions hold no scan slot: the busy ones go on as before.
        std::vector<std::unique_ptr<Conn>> idle;
        // Each has completed O, C and H before the load starts and stays open until the block
        // ends, after drive has returned. They share one address that none of the busy connections
        // uses.
        for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Conn>(socket, "198.51.100.7"));
        with_idle = drive(16, mix, warmup, connect, verdict_of);
        print("with 200 idle, busy", 16, with_idle);
    }

    // In process.
    init_mime();
    auto engine = load(work);
    if (engine.is_err()) return 1;
    const core::ScanEngine& e = engine.value();
    std::printf("in process, analyze_message:\n");
    for (int i = 0; i < 3; ++i) {
        // analyze_message needs no state per thread, so make returns a dummy integer just to fit
        // drive.
        inproc[i] = drive(
            counts[i], mix, warmup, [] { return 0; },
            [&](int&, const Message& m) {
                MailFindings f = analyze_message(e, m.raw, 30s);
                return std::string(f.detections.empty() ? "clean" : "threat");
            });
        print("threads", counts[i], inproc[i]);
    }

    std::printf("per message kind, one thread (median of 50): analyze_message vs scan_bytes of the raw message:\n");
    double mix_analyze = 0, mix_scan = 0;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        // The two calls alternate within one loop, so a change in the machine's load during the 50
        // rounds affects both medians alike.
        std::vector<double> a, s;
        for (int r = 0; r < 50; ++r) {
            auto t0 = SteadyClock::now();
            (void)analyze_message(e, kinds[k].raw, 30s);
            a.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
            t0 = SteadyClock::now();
            (void)core::scan_bytes(e, kinds[k].raw, core::instant_after(core::monotonic_now(), 30, 0), e.limits);
            s.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        }
        const double am = percentile(a, 0.5), sm = percentile(s, 0.5);
        // Weighted by the share in the mix: a median of 2 ms at weight 40 adds 80, which is 0.8 ms
        // once the sum is divided by 100. The ratio of the two sums needs no such division.
        mix_analyze += am * kKinds[k].weight;
        mix_scan += sm * kKinds[k].weight;
        std::printf("  %-18s analyze %8.3f ms  scan_bytes %8.3f ms  ratio %.2f\n", kKinds[k].name, am, sm, am / sm);
    }
    std::printf("  mix (weighted)     analyze %8.3f ms  scan_bytes %8.3f ms  ratio %.2f (target <= 3)\n",
                mix_analyze / 100, mix_scan / 100, mix_analyze / mix_scan);

    std::printf("targets:\n");
    // Starts at 1 to compare the 16 and 64 cases by throughput; the single connection is compared
    // by its latency further down.
    for (int i = 1; i < 3; ++i)
        std::printf("  %2u: protocol %.1f %% of in-process messages/s (target >= 85 %%)\n", counts[i],
                    100 * proto[i].msgs_per_s / inproc[i].msgs_per_s);
    // Index 1 is the in-process run on 16 threads, the same number as the busy connections here.
    std::printf("  16 beside 200 idle: protocol %.1f %% of in-process messages/s (target >= 85 %%)\n",
                100 * with_idle.msgs_per_s / inproc[1].msgs_per_s);
    std::printf("   1: p50 %.3f ms vs in-process %.3f + 0.5; p99 %.3f ms vs in-process %.3f + 2\n", proto[0].p50_ms,
                inproc[0].p50_ms, proto[0].p99_ms, inproc[0].p99_ms);
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load1[0], &load1[1], &load1[2]) == 3)
            std::printf("load average at the end: %.2f %.2f %.2f\n", load1[0], load1[1], load1[2]);
        std::fclose(f);
    }
    return 0;
}
