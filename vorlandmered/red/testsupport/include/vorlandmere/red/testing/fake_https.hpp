// A fake web server for tests of anything that speaks HTTPS: a child
// process (Debian's Python, http.server and ssl) with a certificate of the
// build's throw-away test authority, replying per path as the test sets it
// and recording every connection and request.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlandmere::red::testing {

// The build's test authorities. "ca" is in the roots of test builds only;
// "other-ca" is trusted by nothing.
std::string test_ca_dir();
std::string test_ca_pem();        // the trusted test authority
std::string other_ca_pem();       // an authority nobody trusts

struct Route {
    int status = 0;  // 0: 302 with a redirect, else 200
    std::string body{};
    std::map<std::string, std::string> headers{};
    double delay_secs = 0;                     // before the reply
    std::optional<std::pair<int, double>> trickle{};  // bytes of "x" spread over seconds
    std::optional<std::string> redirect{};     // Location; status 302 unless set
    bool echo = false;                         // reply with the request's body
};

struct FakeOptions {
    bool tls = true;
    bool other_ca = false;       // certificate issued by "other-ca"
    bool silent = false;         // accept connections, never speak
    std::string bind = "127.0.0.1";
    std::size_t body_keep = 65536;  // bytes of each request body recorded
};

struct RecordedRequest {
    std::string method, path, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t body_len = 0;
    std::string body_sha256;
    std::string body;  // the first `body_keep` bytes

    // The first header of that name (any case), if present.
    std::optional<std::string> header(std::string_view name) const;
};

class FakeHttps {
public:
    explicit FakeHttps(FakeOptions options = {});
    ~FakeHttps();
    FakeHttps(const FakeHttps&) = delete;
    FakeHttps& operator=(const FakeHttps&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port><path>" (http for a plain server).
    std::string url(std::string_view path) const;

    // Routes take effect for the next request; "*" matches unlisted paths.
    void set_route(const std::string& path, const Route& route);

    std::vector<RecordedRequest> requests() const;
    int connections() const;  // TCP connections accepted so far

private:
    void write_routes() const;
    std::string dir_;
    std::string routes_file_, log_file_;
    std::map<std::string, Route> routes_;
    FakeOptions options_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vorlandmere::red::testing
