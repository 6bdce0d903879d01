#include "vorlandmere/client/backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/config/load.hpp"

namespace vorlandmere::client {

namespace {

ClientError no_engine(const config::Config& c, ClientError cause) {
    return ClientError::message("client.no_daemon_no_engine",
                                {{"socket", kSocketPath}, {"dir", utf8::decode_lossy(c.engine.signatures_dir)}})
        .because(std::move(cause));
}

// Scanning with nothing loaded would look like a clean result: a signature
// folder that exists but cannot be listed stops local mode. A missing one
// loads no signatures and the heuristics still run.
Result<void, ClientError> check_signature_dir(const config::Config& c, const core::ScanEngine& engine) {
    if (!engine.dir_error) return ok();
    struct stat st {};
    if (::stat(c.engine.signatures_dir.c_str(), &st) != 0 && errno == ENOENT) return ok();
    // The listing's own error number, for callers that sort failures by it.
    int code = 0;
    const int fd = ::open(c.engine.signatures_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        code = errno;
    else
        ::close(fd);
    return err(no_engine(c, ClientError{{ErrorLink{{}, *engine.dir_error, code}}, false}));
}

Result<Local, ClientError> open_local(const std::string& config_path) {
    auto loaded = config::load_config(config_path);
    if (loaded.is_err()) return err(ClientError::text(config::config_error_fmt(loaded.error())));
    auto state = std::make_shared<LocalBackend>();
    state->config = std::move(loaded).value();
    const config::Config& c = state->config;

    auto engine = core::load_engine(c.engine);
    if (engine.is_err()) {
        const records::EngineError& e = engine.error();
        return err(no_engine(c, ClientError{{ErrorLink{{}, core::engine_error_text(e), e.os_error}}, false}));
    }
    VL_TRY_VOID(check_signature_dir(c, *engine));
    state->engine = std::move(engine).value();

    // Without a store the client still scans; the quarantine calls say so.
    // Opening creates nothing: a configuration only looked at must not get
    // a quarantine folder, key or events file of its own.
    struct stat st {};
    if (::stat((c.quarantine.dir + "/" + std::string(quarantine::kKeyFile)).c_str(), &st) == 0) {
        auto store = quarantine::store_open(c.quarantine.dir, c.response.extra_protected_paths, c.quarantine.max_size_mb);
        if (store.is_ok()) state->store = std::move(store).value();
    } else {
        state->store_absent = errno == ENOENT;
    }
    const bool have_events = state->store && ::stat(c.logging.events_file.c_str(), &st) == 0;
    state->event_log = std::make_unique<quarantine::EventLog>(have_events ? c.logging.events_file : std::string());
    return Local{std::move(state)};
}

}  // namespace

const LocalBackend::Responses& LocalBackend::responses() const {
    std::call_once(responses_once_, [this] {
        auto opened = quarantine::store_open(config.quarantine.dir, config.response.extra_protected_paths,
                                             config.quarantine.max_size_mb);
        if (opened.is_ok()) responses_.store = std::move(opened).value();
        responses_.event_log =
            std::make_unique<quarantine::EventLog>(responses_.store ? config.logging.events_file : std::string());
        responses_open_.store(true, std::memory_order_release);
    });
    return responses_;
}

const quarantine::QuarantineStore* LocalBackend::current_store() const {
    if (store) return &*store;
    if (responses_open_.load(std::memory_order_acquire) && responses_.store) return &*responses_.store;
    return nullptr;
}

int ServiceConnection::get() const {
    if (!fd_.valid()) return -1;
    pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0) return fd_.get();
    // A record still waiting to be read (the service's "busy" refusal before
    // it hung up) is the answer: it is read, not replaced.
    int waiting = 0;
    if ((p.revents & POLLIN) != 0 && ::ioctl(fd_.get(), FIONREAD, &waiting) == 0 && waiting > 0) return fd_.get();
    // Closed by the service: reconnect to the address it is bound to.
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX ||
        len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') {
        return fd_.get();
    }
    const std::string path(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
    if (auto again = conectar_servicio(path); again.is_ok()) fd_ = std::move(again).value();
    return fd_.get();
}

Result<Backend, ClientError> abrir_backend(bool local, const std::string& config_path) {
    if (!local) {
        auto conn = conectar_servicio(kSocketPath);
        if (conn.is_ok()) return Backend{Daemon{std::move(conn).value()}};
        if (conn.error().not_the_service) return err(std::move(conn).error());
        // The service is not there: work without it, saying nothing.
    }
    VL_TRY(Local l, open_local(config_path));
    return Backend{std::move(l)};
}

}  // namespace vorlandmere::client
