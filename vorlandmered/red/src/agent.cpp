/*
 * Carries out one HTTP request from URL to final reply, following redirects itself instead of
 * leaving them to libcurl. The public GET and POST methods fill a `Request` and call `perform`,
 * which parses each URL into a `Hop` and has a single `Runner` take it through proxy choice, name
 * resolution, connect and HTTP exchange. Every hop opens its own connection, while the overall
 * deadline set when the `Runner` is built covers them all. Within an exchange, libcurl's callbacks
 * and the poll loop talk only through the fields of one `Exchange` on the stack. Failures at any
 * stage come back as a `NetError`, to which `perform` adds the shown URL.
 */
#include "vorlandmere/red/agent.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "errors.hpp"
#include "url.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/version.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/red/proxy.hpp"
#include "worker.hpp"

namespace vorlandmere::red {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {
const std::string kUserAgent = std::string("VorlandMere/") + kProductVersion;
// Redirects followed, not requests made: with 10, up to 11 requests go out, and a redirect in the
// eleventh reply is the error.
constexpr int kMaxRedirects = 10;

std::string lower(std::string_view s) { return utf8::ascii_lower(s); }
}  // namespace

StopFlag new_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::string phase_text(Phase phase) {
    switch (phase) {
        case Phase::Resolve: return i18n::t("svc.red.phase.resolve");
        case Phase::Connect: return i18n::t("svc.red.phase.connect");
        case Phase::Tunnel: return i18n::t("svc.red.phase.tunnel");
        case Phase::Handshake: return i18n::t("svc.red.phase.handshake");
        case Phase::Send: return i18n::t("svc.red.phase.send");
        case Phase::Reply: return i18n::t("svc.red.phase.reply");
        case Phase::Body: return i18n::t("svc.red.phase.body");
        case Phase::Total: return i18n::t("svc.red.phase.total");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so that the
    // compiler can warn when a new phase is left out.
    return i18n::t("svc.red.phase.total");
}

std::optional<std::string> Reply::header(std::string_view name) const {
    // Names are compared without regard to ASCII case, and the first match wins when a header is
    // repeated. A header sent with no value gives an empty string, not nothing.
    for (const auto& [k, v] : headers)
        if (utf8::ascii_iequal(k, name)) return v;
    return std::nullopt;
}

namespace detail {

// The kind is Io, as for a broken connection, so `stopped` is what tells a caller that the request
// ended on its own stop flag.
NetError stopped_error() {
    NetError e{ErrorKind::Io, i18n::t("svc.red.stopped")};
    e.stopped = true;
    return e;
}
NetError thread_failed_error() { return NetError{ErrorKind::Io, i18n::t("svc.red.thread_failed")}; }
// `limit` is the configured duration that ran out, not the time actually spent: a connect timeout
// under the default `apertura` reports 30000 ms.
NetError timeout_error(Phase phase, milliseconds limit) {
    NetError e{ErrorKind::Timeout,
               i18n::t("svc.red.timeout", {{"phase", phase_text(phase)}, {"ms", std::to_string(limit.count())}})};
    e.phase = phase;
    return e;
}

}  // namespace detail

// Filled in by `crear_agente` and const from then on: copies of an agent share it, and requests on
// several threads only read it. The atomic behind `parar` is the one part that still changes.
struct Agente::Impl {
    PlazosAgente plazos;
    std::shared_ptr<const std::string> roots;  // empty pointer: built-in list
    StopFlag parar;
    AgentOptions options;
    ProxyEnv env;
};

Agente crear_agente(const PlazosAgente& plazos, std::optional<Trust> trust, StopFlag parar, AgentOptions options) {
    static std::once_flag once;
    // libcurl's global setup must be done before other libcurl use and only once in the process,
    // however many agents are built and from whichever threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto impl = std::make_shared<Agente::Impl>();
    impl->plazos = plazos;
    // The presence of `trust` decides, not its content: once a `Trust` is given, its PEM text is
    // used alone and the built-in list plays no part.
    if (trust) impl->roots = std::make_shared<const std::string>(std::move(trust->roots_pem));
    // A null flag is replaced by a fresh one that nobody else holds, so the request code can load
    // `parar` without testing the pointer.
    impl->parar = parar ? std::move(parar) : new_stop_flag();
    impl->options = options;
    // Read once, as the agent is built: a request never sees the
    // environment change under it.
    std::vector<std::pair<std::string, std::string>> vars;
    // The order here does not matter, since `choose_proxy` asks for variables by name. A name
    // missing from this list would look unset to it, even when the environment has it.
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
        if (const char* v = std::getenv(n)) vars.emplace_back(n, v);
    // The lambda owns a copy of the pairs, so it stays valid after this function returns. A
    // variable that is set but empty is returned as an empty string; only an unset one gives
    // nothing.
    impl->env.get = [vars](const char* name) -> std::optional<std::string> {
        for (const auto& [k, v] : vars)
            if (k == name) return v;
        return std::nullopt;
    };
    return Agente(std::move(impl));
}

namespace {

using detail::Deadline;

// ------------------------------------------------------------ resolve, connect

struct Resolved {
    // Parallel vectors: `lens[i]` is the true length of `addrs[i]`, which `connect` needs because
    // each entry sits in storage large enough for either family.
    std::vector<sockaddr_storage> addrs;
    std::vector<socklen_t> lens;
};

// Blocks for as long as the system resolver takes, with no limit of its own, so it must run inside
// `watched`. Addresses keep the order getaddrinfo gave them, which is the order in which they are
// tried.
Result<Resolved, NetError> resolve_blocking(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once per type, and each would be
    // tried again.
    hints.ai_socktype = SOCK_STREAM;
    // Leaves out a family for which the machine has no configured address, so that no attempts are
    // spent on, say, IPv6 where there is none.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        // The resolver's own texts are English only: worded here by its code.
        if (rc == EAI_SYSTEM)
            return err(NetError{ErrorKind::Io,
                                i18n::t("svc.red.resolve_failed", {{"host", host}, {"error", i18n::os_error_text(errno)}})});
        if (rc == EAI_AGAIN) return err(NetError{ErrorKind::HostNotFound, i18n::t("svc.red.resolve_again", {{"host", host}})});
        // Success with an empty list is treated like an unknown name. The codes not named here
        // fall through to the general text with the number in it.
        if (rc == 0 || rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
            return err(NetError{ErrorKind::HostNotFound, i18n::t("svc.red.host_unknown", {{"host", host}})});
        return err(NetError{ErrorKind::HostNotFound,
                            i18n::t("svc.red.resolve_failed", {{"host", host}, {"error", "getaddrinfo " + std::to_string(rc)}})});
    }
    Resolved r;
    for (addrinfo* a = res; a; a = a->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        r.addrs.push_back(s);
        r.lens.push_back(a->ai_addrlen);
    }
    ::freeaddrinfo(res);
    return r;
}

struct Connected {
    UniqueFd fd;
    std::string address;  // numeric, IPv6 in brackets
};

// Covers the two families a stream lookup gives. The brackets on IPv6 keep its colons apart from
// those of the "host:port:address" entry built in `exchange`.
std::string numeric(const sockaddr_storage& s) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(s).sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]";
    }
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, buf, sizeof buf);
    return buf;
}

// Tries each address in turn within `limit` in all.
Result<Connected, NetError> connect_blocking(const Resolved& r, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    // Holds the latest failure, the only one the final error mentions. This first text survives
    // only when the address list is empty.
    std::string last = i18n::t("svc.red.no_address");
    for (std::size_t i = 0; i < r.addrs.size(); ++i) {
        // Non-blocking, so that `connect` returns at once and the wait can be bounded by `poll`.
        // The socket stays that way when it passes to libcurl, which also needs it non-blocking.
        UniqueFd fd(::socket(r.addrs[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            last = i18n::os_error_text(errno);
            continue;
        }
        int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&r.addrs[i]), r.lens[i]);
        // EINPROGRESS is the usual start of a non-blocking connect. Other errors rule out this
        // address alone, and the next one is tried.
        if (rc != 0 && errno != EINPROGRESS) {
            last = numeric(r.addrs[i]) + ": " + i18n::os_error_text(errno);
            continue;
        }
        if (rc != 0) {
            for (;;) {
                // Worked out again on every round, so an interrupted `poll` does not restart the
                // limit. The deadline is common to all addresses: with 30 s in all and 12 s spent
                // on the first, the second has 18 s. That is why running out of time returns at
                // once and does not move on.
                auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) return err(detail::timeout_error(Phase::Connect, limit));
                pollfd p{fd.get(), POLLOUT, 0};
                int n = ::poll(&p, 1, static_cast<int>(left));
                if (n < 0 && errno == EINTR) continue;
                if (n == 0) return err(detail::timeout_error(Phase::Connect, limit));
                break;
            }
            // A socket becomes writable when the connect fails as well as when it succeeds; only
            // SO_ERROR tells the two apart. This `continue` is outside the inner loop, so it goes
            // on to the next address.
            int so = 0;
            socklen_t len = sizeof so;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len);
            if (so != 0) {
                last = numeric(r.addrs[i]) + ": " + i18n::os_error_text(so);
                continue;
            }
        }
        return Connected{std::move(fd), numeric(r.addrs[i])};
    }
    return err(NetError{ErrorKind::ConnectFailed, i18n::t("svc.red.connect_failed", {{"error", last}})});
}

// ------------------------------------------------------------ one exchange

struct Request {
    // `body` is borrowed: it is null for a GET, and for a POST it must point to a string that
    // outlives the whole call, redirects included.
    bool post = false;
    std::string content_type;
    const std::string* body = nullptr;
    std::size_t limit = 0;
};

// State of one transfer, shared by libcurl's callbacks and the loop in `exchange`. libcurl holds
// its address as user data, so it must not be copied or moved once the callbacks are set.
struct Exchange {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers_out = nullptr;
    curl_slist* resolve = nullptr;
    int fd = -1;           // ours until libcurl takes it
    bool handed = false;
    int want = 0;          // CURL_POLL_* libcurl waits for
    std::optional<Clock::time_point> timer;
    std::size_t limit = 0;
    bool too_large = false;
    bool status_seen = false;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The order matters: the easy handle leaves the multi handle before either is freed, and the
    // lists go last because the easy handle refers to them without copying. Cleaning up the
    // handles closes a socket libcurl took, through `on_close`; the last line closes one it never
    // asked for.
    ~Exchange() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(headers_out);
        curl_slist_free_all(resolve);
        if (!handed && fd >= 0) ::close(fd);
    }
};

// One exchange has one socket, so the latest wish is all there is to keep. CURL_POLL_REMOVE and
// CURL_POLL_NONE match neither test in the loop and so mean waiting on no event.
int on_socket(CURL*, curl_socket_t, int what, void* userp, void*) {
    static_cast<Exchange*>(userp)->want = what;
    return 0;
}
int on_timer(CURLM*, long ms, void* userp) {
    auto* x = static_cast<Exchange*>(userp);
    // A negative value is libcurl's way to cancel the timer. Zero sets it to now, so the loop acts
    // on it in its next round instead of calling libcurl from inside this callback, which is not
    // allowed.
    if (ms < 0)
        x->timer.reset();
    else
        x->timer = Clock::now() + milliseconds(ms);
    return 0;
}
// Gives the connected socket away exactly once. A second request for a socket is refused, since a
// new one would be unconnected and outside the loop's single descriptor. From `handed` on, closing
// is up to libcurl.
curl_socket_t on_open(void* userp, curlsocktype, curl_sockaddr*) {
    auto* x = static_cast<Exchange*>(userp);
    if (x->handed || x->fd < 0) return CURL_SOCKET_BAD;
    x->handed = true;
    return x->fd;
}
// Makes libcurl skip its own `connect` on the socket, which `connect_blocking` has already done.
int on_sockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }
int on_close(void*, curl_socket_t fd) { return ::close(fd); }
size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* x = static_cast<Exchange*>(userp);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Every status line starts a new reply, so the headers of an interim one, such as 100, are
    // dropped and only those of the last reply remain.
    if (line.substr(0, 5) == "HTTP/") {
        x->status_seen = true;
        x->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // "Content-Type: text/html" is stored as "Content-Type" and "text/html". Only leading
        // blanks are cut from the value, and a line without a colon, like the blank one that ends
        // the headers, is skipped.
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        x->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    // Returning less than the full count would make libcurl abort the transfer, so lines that are
    // ignored count as taken too.
    return size * n;
}
// A large body is written once from start to end into fresh memory: huge
// pages, where the system grants them, spare most of the page faults that
// cost a third of a download's time.
void advise_huge_pages(char* data, std::size_t size) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    // From 4 MiB on, at least one whole aligned 2 MiB page fits wherever the buffer starts; below
    // that there may be none.
    if (size < 2 * kHuge) return;
    // The start is rounded up and the end down, to stay within the buffer. A buffer of 5 MiB
    // starting 3 MiB past some aligned address gives 4 MiB to 8 MiB: two huge pages. The result of
    // `madvise` is ignored, as it is only a hint.
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
size_t on_write(char* data, size_t size, size_t n, void* userp) {
    auto* x = static_cast<Exchange*>(userp);
    std::size_t len = size * n;
    // Checked before anything is stored, so the body never exceeds the limit. With a limit of 10
    // and 8 bytes held, 2 more are accepted and 3 are refused.
    if (x->body.size() + len > x->limit) {
        x->too_large = true;
        // Taking fewer bytes than offered makes libcurl end with a write error; `too_large` lets
        // `exchange` report the real cause.
        return 0;
    }
    // The body is sized once, instead of growing (and copying) step by step,
    // which for a large body would hold the old and the new copy at once: to
    // a declared length within the limit, else to the limit itself. Either
    // costs nothing but address space when too large, since pages that are
    // never written take no memory.
    if (x->body.empty()) {
        // Stays at -1 when the server declares no length, as with a chunked reply. The declared
        // length only sizes the buffer; the test above counts the bytes that really arrive.
        curl_off_t declared = -1;
        if (curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0)
            x->body.reserve(std::min<std::size_t>(static_cast<std::size_t>(declared), x->limit));
        else
            x->body.reserve(x->limit);
        advise_huge_pages(x->body.data(), x->body.capacity());
    }
    x->body.append(data, len);
    return len;
}

ErrorKind kind_of(CURLcode rc) {
    // Codes not listed become Io, which suits broken connections and failed sends or receives. A
    // new TLS or protocol code has to be added here, or it is reported as an I/O failure.
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return ErrorKind::Url;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::HostNotFound;
        case CURLE_COULDNT_CONNECT: return ErrorKind::ConnectFailed;
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_USE_SSL_FAILED: return ErrorKind::Tls;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_RANGE_ERROR: return ErrorKind::Protocol;
        case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::Redirect;
        default: return ErrorKind::Io;
    }
}

// What a libcurl failure of that kind means, where the request was.
std::string failure_text(ErrorKind kind, Phase phase) {
    // Kinds without words of their own share the general I/O text, which names the phase.
    switch (kind) {
        case ErrorKind::Url: return i18n::t("svc.red.url_invalid");
        case ErrorKind::HostNotFound: return i18n::t("svc.red.curl.resolve");
        case ErrorKind::ConnectFailed: return i18n::t("svc.red.curl.connect");
        case ErrorKind::Timeout: return i18n::t("svc.red.curl.timeout", {{"phase", phase_text(phase)}});
        case ErrorKind::Tls: return i18n::t("svc.red.curl.tls");
        case ErrorKind::Protocol: return i18n::t("svc.red.curl.protocol");
        default: return i18n::t("svc.red.curl.io", {{"phase", phase_text(phase)}});
    }
}

struct Hop {
    std::string url;
    std::string scheme, host;  // host as libcurl sees it (IPv6 in brackets)
    int port = 0;
};

struct ExchangeResult {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class Runner {
public:
    // Keeps a reference to the agent's settings, so it must not outlive the call that made it. The
    // total deadline is fixed here once, which is what makes `total` cover all hops together.
    Runner(const Agente::Impl& a, Clock::time_point start) : a_(a), total_deadline_(start + a.plazos.total) {}

    Result<ExchangeResult, NetError> hop(const Hop& h, const Request& req) {
        // The proxy, when one applies, is whom we resolve and connect to.
        auto proxy = choose_proxy(a_.env, h.scheme, h.host);
        // A proxy value that cannot be used fails the request; it does not fall back to a direct
        // connection.
        if (proxy.is_err()) return err(NetError{ErrorKind::Url, proxy.error()});
        std::string host = proxy.value() ? proxy.value()->host : h.host;
        int port = proxy.value() ? proxy.value()->port : h.port;
        std::string bare = host;
        // getaddrinfo takes an IPv6 literal without the brackets a URL puts round it. `host` keeps
        // them for the entry handed to libcurl.
        if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);

        // The lambda takes copies, not references: a worker that is abandoned goes on running
        // after this call, and its stack, are gone. The same holds for the addresses moved into
        // the next one.
        VL_TRY(auto resolved, watched<Resolved>("resolver", [bare, port] { return resolve_blocking(bare, port); }));
        milliseconds apertura = a_.plazos.apertura;
        VL_TRY(auto conn, watched<Connected>("conectar", [resolved = std::move(resolved), apertura] {
                   return connect_blocking(resolved, apertura);
               }));
        return exchange(h, req, proxy.value(), host, port, std::move(conn));
    }

    Clock::time_point total_deadline() const { return total_deadline_; }

private:
    // Runs `op` on a worker under the opening limit or what is left of the total, whichever ends
    // first, and blames the one that applied. With 30 s for opening and 300 s in all, a step begun
    // at 280 s gets 20 s, and its timeout names Phase::Total and 300000 ms.
    template <class T, class F>
    Result<T, NetError> watched(const char* name, F op) {
        auto deadline = Clock::now() + a_.plazos.apertura;
        // The phase hangs on the thread's name: renaming "resolver" in `hop` without changing it
        // here would report resolution timeouts as connect ones.
        Phase phase = std::string_view(name) == "resolver" ? Phase::Resolve : Phase::Connect;
        milliseconds limit = a_.plazos.apertura;
        if (total_deadline_ < deadline) deadline = total_deadline_, phase = Phase::Total, limit = a_.plazos.total;
        return detail::run_watched<T>(name, a_.parar, deadline, phase, limit, std::function<Result<T, NetError>()>(op));
    }

    // Works out the current phase from what libcurl has finished so far, in the order things
    // happen: tunnel, handshake, sending, reply, body. The first unfinished step is the answer, so
    // the tests must keep that order.
    Phase phase_of(const Exchange& x, const Hop& h, bool proxied, const Request& req) const {
        if (proxied) {
            long code = 0;
            curl_easy_getinfo(x.easy, CURLINFO_HTTP_CONNECTCODE, &code);
            // Zero until the proxy has answered the CONNECT request.
            if (code == 0) return Phase::Tunnel;
        }
        if (lower(h.scheme) == "https") {
            curl_off_t t = 0;
            curl_easy_getinfo(x.easy, CURLINFO_APPCONNECT_TIME_T, &t);
            // The handshake time stays at zero until TLS is established.
            if (t == 0) return Phase::Handshake;
        }
        // Tested before the upload count, because a server may answer before it has read the whole
        // request body.
        if (x.status_seen) return Phase::Body;
        curl_off_t up = 0;
        curl_easy_getinfo(x.easy, CURLINFO_SIZE_UPLOAD_T, &up);
        if (req.body && static_cast<std::size_t>(up) < req.body->size()) return Phase::Send;
        return Phase::Reply;
    }

    Result<ExchangeResult, NetError> exchange(const Hop& h, const Request& req, const std::optional<ProxyChoice>& proxy,
                                              const std::string& conn_host, int conn_port, Connected conn) {
        Exchange x;
        // Ownership passes from the `UniqueFd` to `x`, whose destructor closes the socket on every
        // early return before `on_open` has given it out.
        x.fd = conn.fd.release();
        x.limit = req.limit;
        x.easy = curl_easy_init();
        x.multi = curl_multi_init();
        if (!x.easy || !x.multi) return err(NetError{ErrorKind::Io, i18n::t("svc.red.setup_failed")});
        CURL* e = x.easy;
        curl_easy_setopt(e, CURLOPT_URL, h.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // `perform` follows redirects, because each target needs its own checks, proxy choice and
        // connection.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent.c_str());
        // Keeps libcurl from using signals for its timeouts, which would be wrong in a process
        // with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
        // Our loop keeps time; libcurl's own limit only backs it up.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(a_.plazos.total.count() + 1000));
        // A header name with nothing after the colon removes the one libcurl would add. Without
        // "Expect:" a larger POST could first wait for a 100 reply before sending its body.
        x.headers_out = curl_slist_append(x.headers_out, "Accept:");
        x.headers_out = curl_slist_append(x.headers_out, "Expect:");
        if (req.post) {
            std::string ct = "Content-Type: " + req.content_type;
            x.headers_out = curl_slist_append(x.headers_out, ct.c_str());
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            // The explicit size lets a body hold zero bytes; otherwise libcurl would measure it as
            // a C string. POSTFIELDS keeps the pointer without copying, so the body must stay in
            // place until the exchange ends.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers_out);
        // Trust: the given roots or the built-in list, never a system file.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        std::string_view roots = a_.roots ? std::string_view(*a_.roots) : builtin_roots_pem();
        // NOCOPY means the PEM bytes must outlive the handle. They do: they belong either to the
        // agent's settings or to the program's own data.
        curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 requires the certificate to match the host name; VERIFYPEER alone checks
        // only the chain up to a root.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // Proxy: ours, never libcurl's reading of the environment.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        std::string proxy_url;
        if (proxy) {
            proxy_url = "http://" + (proxy->userinfo.empty() ? "" : proxy->userinfo + "@") + proxy->host + ":" +
                        std::to_string(proxy->port);
            curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());
            curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
            // Sends CONNECT for plain http targets too, so the proxy only passes bytes on and the
            // exchange is the same for both schemes.
            curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
            // Keeps the proxy's CONNECT reply away from `on_header`. Otherwise its status line
            // would set `status_seen`, and `phase_of` would report Body too early.
            curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        } else {
            // An empty string turns proxies off; leaving the option unset would let libcurl look
            // at the environment variables.
            curl_easy_setopt(e, CURLOPT_PROXY, "");
        }
        // The connected socket is handed over; libcurl never resolves.
        std::string pin = conn_host + ":" + std::to_string(conn_port) + ":" + conn.address;
        // The entry has the form "host:port:address" and names whichever end the socket leads to:
        // the proxy if there is one, else the server. libcurl finds the name in its cache and goes
        // straight to `on_open`.
        x.resolve = curl_slist_append(x.resolve, pin.c_str());
        curl_easy_setopt(e, CURLOPT_RESOLVE, x.resolve);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
        curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_sockopt);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
        // Larger reads: fewer trips through the poll loop on a long body.
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
        curl_multi_setopt(x.multi, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(x.multi, CURLMOPT_SOCKETDATA, &x);
        curl_multi_setopt(x.multi, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(x.multi, CURLMOPT_TIMERDATA, &x);
        curl_multi_add_handle(x.multi, e);

        int fd = x.fd;
        int running = 1;
        auto last = Clock::now();
        // Starts the transfer: libcurl does nothing until it is told that a timeout has passed.
        // `on_socket` and `on_timer` then say what to wait for.
        curl_multi_socket_action(x.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        std::optional<CURLcode> done;
        for (;;) {
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(x.multi, &left))
                if (m->msg == CURLMSG_DONE) done = m->data.result;
            // A finished transfer is noticed before the stop flag and the deadlines, so a reply
            // that is already complete is not thrown away.
            if (done || running == 0) break;
            if (a_.parar->load()) return err(detail::stopped_error());
            auto now = Clock::now();
            if (now >= total_deadline_) return err(detail::timeout_error(Phase::Total, a_.plazos.total));
            // Counted from the last time `poll` reported the socket ready. A slow but steady body
            // can go on until the total deadline, while a silent connection ends after
            // `inactividad`.
            auto idle_deadline = last + a_.plazos.inactividad;
            if (now >= idle_deadline)
                return err(detail::timeout_error(phase_of(x, h, proxy.has_value(), req), a_.plazos.inactividad));
            if (x.timer && now >= *x.timer) {
                // Cleared before the call, because libcurl may set a new timer through `on_timer`
                // during it, and clearing afterwards would lose that one.
                x.timer.reset();
                curl_multi_socket_action(x.multi, CURL_SOCKET_TIMEOUT, 0, &running);
                continue;
            }
            // The slice bounds how long a set stop flag goes unnoticed; the two deadlines keep the
            // wait from running past them.
            auto until = std::min({idle_deadline, total_deadline_, now + detail::kSlice});
            if (x.timer) until = std::min(until, *x.timer);
            // The cast drops the fraction, so one is added: with 0.4 ms left the wait is 1 ms
            // instead of 0, which would spin until the moment came.
            auto wait = std::chrono::duration_cast<milliseconds>(until - now).count() + 1;
            short events = 0;
            if (x.want == CURL_POLL_IN || x.want == CURL_POLL_INOUT) events |= POLLIN;
            if (x.want == CURL_POLL_OUT || x.want == CURL_POLL_INOUT) events |= POLLOUT;
            pollfd p{fd, events, 0};
            // With nothing to wait for, the descriptor is left out altogether, since `poll`
            // reports errors and hang-ups even when no event is asked for and would return at once
            // every time.
            int n = ::poll(events ? &p : nullptr, events ? 1 : 0, static_cast<int>(wait));
            // An interrupted wait is no failure: the loop goes round and works out its deadlines
            // again.
            if (n < 0 && errno != EINTR) return err(NetError{ErrorKind::Io, "poll: " + i18n::os_error_text(errno)});
            if (n > 0) {
                last = Clock::now();
                int flags = 0;
                if (p.revents & POLLIN) flags |= CURL_CSELECT_IN;
                if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
                // Passed on to libcurl instead of ending the loop, as data that came before the
                // hang-up may still be waiting to be read.
                if (p.revents & (POLLERR | POLLHUP)) flags |= CURL_CSELECT_ERR;
                curl_multi_socket_action(x.multi, fd, flags, &running);
            }
        }
        // Comes before the result code, which for this case is just a write error and would be
        // reported as Io.
        if (x.too_large)
            return err(NetError{ErrorKind::BodyTooLarge,
                                i18n::t("svc.red.body_too_large", {{"limit", std::to_string(x.limit)}})});
        CURLcode rc = done.value_or(CURLE_OK);
        if (rc != CURLE_OK) {
            // libcurl words its failures in English only: the kind in the
            // catalog's words, libcurl's code for whoever looks it up.
            const ErrorKind kind = kind_of(rc);
            const Phase phase = phase_of(x, h, proxy.has_value(), req);
            return err(NetError{kind, i18n::t("svc.red.curl_failed", {{"reason", failure_text(kind, phase)},
                                                                      {"code", std::to_string(static_cast<int>(rc))}})});
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        return ExchangeResult{static_cast<int>(status), std::move(x.headers), std::move(x.body)};
    }

    const Agente::Impl& a_;
    Clock::time_point total_deadline_;
};

// Owns a libcurl URL handle and frees it once; copying the struct would free it twice, so it is
// only used as a local. `get` copies the text and releases libcurl's own string, and gives nothing
// when the part is missing.
struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// Accepts absolute http and https URLs only. It serves for the caller's URL and for redirect
// targets, so both meet the same conditions.
Result<Hop, NetError> parse_hop(const std::string& url) {
    CurlUrl u;
    if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return err(NetError{ErrorKind::Url, i18n::t("svc.red.url_invalid")});
    Hop h;
    h.url = u.get(CURLUPART_URL).value_or(url);
    h.scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
    h.host = u.get(CURLUPART_HOST).value_or("");
    // With this flag a URL that names no port gives its scheme's default, 443 for https, so `port`
    // is empty only when libcurl cannot supply one.
    auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (h.scheme != "http" && h.scheme != "https")
        return err(NetError{ErrorKind::Url, i18n::t("svc.red.url_scheme", {{"scheme", h.scheme}})});
    if (h.host.empty() || !port) return err(NetError{ErrorKind::Url, i18n::t("svc.red.url_no_host")});
    // libcurl has already checked that the port is a number in range, so `atoi` needs no error
    // handling here.
    h.port = std::atoi(port->c_str());
    return h;
}

// Resolves a Location against the URL that sent it.
Result<std::string, NetError> redirect_target(const std::string& base, const std::string& location) {
    // Setting a URL on a handle that already holds one resolves it as relative to that one: "c"
    // against the path /a/b gives /a/c, while an absolute Location replaces everything.
    CurlUrl u;
    if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return err(NetError{ErrorKind::Redirect, i18n::t("svc.red.redirect_bad_location")});
    auto out = u.get(CURLUPART_URL);
    if (!out) return err(NetError{ErrorKind::Redirect, i18n::t("svc.red.redirect_bad_location")});
    return *out;
}

bool is_redirect(int status) {
    // 300 and 304 are left out on purpose of the list: they come back as ordinary replies, even
    // with a Location.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

enum class BodyAs { Text, Bytes };

// Takes `req` by value, because a redirect may turn a POST into a GET for the hops that follow.
Result<Reply, NetError> perform(const Agente::Impl& a, std::string_view url_in, Request req, BodyAs as,
                                bool every_status) {
    std::string shown = url_para_mostrar(url_in);
    // Captures `shown` by reference, so an error carries the URL of the hop in progress rather
    // than the first one. A URL already set is kept.
    auto with_url = [&shown](NetError e) {
        if (e.url.empty()) e.url = shown;
        return e;
    };
    // Tested before any parsing or thread, so an agent already stopped does no network work.
    if (a.parar->load()) return err(with_url(detail::stopped_error()));
    Runner runner(a, Clock::now());
    auto first = parse_hop(std::string(url_in));
    if (first.is_err()) return err(with_url(std::move(first).error()));
    Hop hop = std::move(first).value();
    // Taken from the first URL and never updated, so with `same_host_redirects` a chain cannot
    // drift away from its starting host step by step.
    const std::string start_host = lower(hop.host);
    for (int redirects = 0;; ++redirects) {
        shown = url_para_mostrar(hop.url);
        auto r = runner.hop(hop, req);
        if (r.is_err()) return err(with_url(std::move(r).error()));
        ExchangeResult x = std::move(r).value();
        Reply reply{x.status, std::move(x.headers), std::move(x.body), shown};
        auto location = reply.header("location");
        // A redirect status without a Location is not followed; it goes on below and is returned
        // as a normal reply.
        if (is_redirect(reply.status) && location) {
            if (redirects == kMaxRedirects)
                return err(with_url(NetError{ErrorKind::Redirect, i18n::t("svc.red.redirect_too_many", {{"n", std::to_string(kMaxRedirects)}})}));
            auto target = redirect_target(hop.url, *location);
            if (target.is_err()) return err(with_url(std::move(target).error()));
            auto next = parse_hop(target.value());
            if (next.is_err()) {
                auto e = std::move(next).error();
                // The target failed the same parsing as a caller's URL, but the kind is changed so
                // that the caller does not take its own URL for the bad one.
                e.kind = ErrorKind::Redirect;
                e.text = i18n::t("svc.red.redirect_refused", {{"error", e.text}});
                return err(with_url(std::move(e)));
            }
            // A request that has reached https never goes back to http. The test looks at the
            // current hop, so http to https is allowed, and from then on only https.
            if (hop.scheme == "https" && next->scheme != "https")
                return err(with_url(NetError{ErrorKind::Redirect,
                                             i18n::t("svc.red.redirect_to_http", {{"url", url_para_mostrar(next->url)}})}));
            if (a.options.same_host_redirects && lower(next->host) != start_host)
                return err(with_url(NetError{ErrorKind::Redirect,
                                             i18n::t("svc.red.redirect_other_host", {{"url", url_para_mostrar(next->url)}})}));
            // As browsers do: 303, and 301/302 after a POST, go on as GET.
            if (reply.status == 303 || (req.post && (reply.status == 301 || reply.status == 302))) {
                // The body goes with the method, and later hops stay GET. 307 and 308 do not come
                // here, so they repeat the POST with the same body.
                req.post = false;
                req.body = nullptr;
            }
            hop = std::move(next).value();
            continue;
        }
        // Comes before the UTF-8 check, so an error reply keeps its status and body whatever bytes
        // it holds.
        if (reply.status >= 400 && !every_status) {
            NetError e{ErrorKind::Status, i18n::t("svc.red.http_status", {{"code", std::to_string(reply.status)}})};
            e.status = reply.status;
            e.body = std::move(reply.body);
            return err(with_url(std::move(e)));
        }
        // Applied to the final reply only; the bodies of redirects passed on the way are dropped
        // unchecked.
        if (as == BodyAs::Text && !utf8::is_valid(reply.body))
            return err(with_url(NetError{ErrorKind::Io, i18n::t("svc.red.body_not_utf8")}));
        return reply;
    }
}

}  // namespace

// `body_limit` applies to each hop's body separately, so a redirect reply with an oversized body
// fails the request too.
Result<Reply, NetError> Agente::get_text(std::string_view url, std::size_t body_limit) const {
    Request req;
    req.limit = body_limit;
    return perform(*impl_, url, req, BodyAs::Text, false);
}

Result<Reply, NetError> Agente::get_bytes(std::string_view url, std::size_t body_limit) const {
    Request req;
    req.limit = body_limit;
    return perform(*impl_, url, req, BodyAs::Bytes, false);
}

Result<Reply, NetError> Agente::post(std::string_view url, std::string_view content_type, std::string body,
                                     const PostOptions& options) const {
    Request req;
    req.post = true;
    req.content_type = std::string(content_type);
    // Points at this function's own parameter, which lives until `perform` returns and so through
    // every hop that sends it again.
    req.body = &body;
    req.limit = options.body_limit;
    return perform(*impl_, url, req, BodyAs::Bytes, options.every_status);
}

}  // namespace vorlandmere::red
