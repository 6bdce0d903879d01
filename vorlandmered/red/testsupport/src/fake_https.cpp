/*
 * Runs the fake server as a child process and talks to it through two files in a private temporary
 * folder. Routes travel to the child as one JSON file, rewritten whole on every change; what the
 * child saw comes back as a log of JSON lines, parsed afresh at each query. The constructor writes
 * both files, spawns the child and waits for its port, so a constructed object already has a
 * usable URL. The destructor ends the child before removing the folder.
 */
#include "vorlandmere/red/testing/fake_https.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/testing/testsupport.hpp"

#ifndef VORLANDMERE_TEST_CA_DIR
#error "VORLANDMERE_TEST_CA_DIR must name the build's test authority folder"
#endif
#ifndef VORLANDMERE_FAKE_HTTPS_PY
#error "VORLANDMERE_FAKE_HTTPS_PY must name the fake server script"
#endif

extern char** environ;

namespace vorlandmere::red::testing {

std::string test_ca_dir() { return VORLANDMERE_TEST_CA_DIR; }
std::string test_ca_pem() { return vorlandmere::testing::read_file(test_ca_dir() + "/ca.pem"); }
std::string other_ca_pem() { return vorlandmere::testing::read_file(test_ca_dir() + "/other-ca.pem"); }

// Headers keep their recorded order, so a repeated name yields its first value; an empty value is
// still distinct from an absent header.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (utf8::ascii_iequal(k, name)) return v;
    return std::nullopt;
}

FakeHttps::FakeHttps(FakeOptions options) : options_(std::move(options)) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vl-fake-https-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    routes_file_ = dir_ + "/routes.json";
    log_file_ = dir_ + "/log.jsonl";
    write_routes();
    vorlandmere::testing::write_file(log_file_, "");

    std::vector<std::string> argv = {vorlandmere::testing::python3(), VORLANDMERE_FAKE_HTTPS_PY,
                                     "--routes", routes_file_, "--log", log_file_, "--bind", options_.bind};
    if (options_.silent) argv.push_back("--silent");
    argv.push_back("--body-keep");
    argv.push_back(std::to_string(options_.body_keep));
    if (options_.tls) {
        std::string prefix = test_ca_dir() + (options_.other_ca ? "/other-server" : "/server");
        argv.insert(argv.end(), {"--cert", prefix + ".pem", "--key", prefix + ".key"});
    }
    int out[2];
    // Close-on-exec keeps both original ends out of the child; the copy made by adddup2 on
    // descriptor 1 lacks that flag and survives as its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> cargv;
    // These pointers refer into the strings of argv, which must stay unchanged until the spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start the fake server");
    }
    // The port is the first line; give the interpreter 10 s to start.
    const std::string line = vorlandmere::testing::read_first_line(out[0], 10000);
    ::close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, so that case lands in the failure branch
    // below.
    port_ = std::atoi(line.c_str());
    // A throwing constructor never reaches the destructor, so the child is killed and reaped here.
    if (port_ <= 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the fake server did not start");
    }
}

FakeHttps::~FakeHttps() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    (void)vorlandmere::testing::run_program({"rm", "-rf", dir_});
}

std::string FakeHttps::url(std::string_view path) const {
    return std::string(options_.tls ? "https://" : "http://") + options_.bind + ":" + std::to_string(port_) +
           std::string(path);
}

// Replaces any earlier route of that path entirely; no field is merged.
void FakeHttps::set_route(const std::string& path, const Route& route) {
    routes_[path] = route;
    write_routes();
}

void FakeHttps::write_routes() const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [path, r] : routes_) {
        nlohmann::json o;
        if (r.status != 0) o["status"] = r.status;
        // Hex lets a body hold any bytes, while a JSON string must be valid UTF-8: "hi" travels as
        // 6869.
        o["body_hex"] = hex_encode(r.body);
        o["headers"] = r.headers;
        o["delay"] = r.delay_secs;
        // Becomes a two-element array: 100 bytes over 2 seconds is [100, 2.0].
        if (r.trickle) o["trickle"] = {r.trickle->first, r.trickle->second};
        if (r.redirect) o["redirect"] = *r.redirect;
        o["echo"] = r.echo;
        j[path] = o;
    }
    // Replace atomically: the server reads the file at every request.
    std::string tmp = routes_file_ + ".tmp";
    // The temporary file sits in the same folder because rename cannot cross filesystems.
    vorlandmere::testing::write_file(tmp, j.dump());
    std::rename(tmp.c_str(), routes_file_.c_str());
}

namespace {
// With exceptions off, a malformed line, such as one still being written, parses to a discarded
// value that the callers' is_object() test skips.
std::vector<nlohmann::json> log_lines(const std::string& file) {
    std::vector<nlohmann::json> out;
    std::istringstream in(vorlandmere::testing::read_file(file));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
}
}  // namespace

std::vector<RecordedRequest> FakeHttps::requests() const {
    std::vector<RecordedRequest> out;
    for (const auto& j : log_lines(log_file_)) {
        if (!j.is_object() || j.value("event", "") != "request") continue;
        RecordedRequest r;
        r.method = j.value("method", "");
        r.path = j.value("path", "");
        r.version = j.value("version", "");
        // Each header is a [name, value] pair, which preserves order and repeats.
        for (const auto& h : j["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        r.body_len = j.value("body_len", std::size_t{0});
        r.body_sha256 = j.value("body_sha256", "");
        r.body = j.value("body", "");
        out.push_back(std::move(r));
    }
    return out;
}

int FakeHttps::connections() const {
    int n = 0;
    for (const auto& j : log_lines(log_file_))
        if (j.is_object() && j.value("event", "") == "connect") ++n;
    return n;
}

}  // namespace vorlandmere::red::testing
