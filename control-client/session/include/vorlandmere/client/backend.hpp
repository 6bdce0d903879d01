// A client's session with the service (`Backend`): either one connection to
// the control socket (`Daemon`), or in local mode the configuration, the scan
// engine, the event log and the quarantine store opened in the client's own
// process (`Local`), shared by every thread of the client.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/quarantine/event_log.hpp"
#include "vorlandmere/quarantine/store.hpp"

namespace vorlandmere::client {

// The in-process state, built once and never replaced: the configuration
// and the engine are read-only, the event log locks its own parts and the
// store keeps no state in memory, so any number of threads may use it.
struct LocalBackend {
    config::Config config;
    core::ScanEngine engine;
    // With a store: on `logging.events_file`. Without: no path and no file,
    // so local work writes nothing to the events file.
    std::unique_ptr<quarantine::EventLog> event_log;
    // The store as it is on disk; none when it is not there yet, since
    // opening local mode only to look creates nothing.
    std::optional<quarantine::QuarantineStore> store;
    // No store there at all yet (its folder or key missing): an empty
    // quarantine, unlike one that is there but cannot be opened.
    bool store_absent = false;

    // What the response to a detection writes to: the store (made when
    // missing) and the event log beside it, opened by the first response
    // that needs them, once, whichever thread asks.
    struct Responses {
        std::optional<quarantine::QuarantineStore> store;
        std::unique_ptr<quarantine::EventLog> event_log;
    };
    const Responses& responses() const;
    // The store there is now: the one found at opening, else the one a
    // response made; none when neither. Never creates one.
    const quarantine::QuarantineStore* current_store() const;

private:
    mutable std::once_flag responses_once_;
    mutable Responses responses_;
    mutable std::atomic<bool> responses_open_{false};
};

// The connection to the service, used by one thread at a time; closed when
// dropped. The service closes a connection left silent past its idle limit
// (a slow edit, a question on the terminal): `get` then first opens a new
// one to the same socket, checked as the first was (`conectar_servicio`), so
// the request goes once more over a live connection. A request that reached
// the service is never sent twice: only a connection the service had
// already closed is replaced.
class ServiceConnection {
public:
    ServiceConnection() = default;
    ServiceConnection(UniqueFd fd) : fd_(std::move(fd)) {}  // NOLINT: a connection is its descriptor
    int get() const;
    bool valid() const { return fd_.valid(); }

private:
    mutable UniqueFd fd_;
};

struct Daemon {
    ServiceConnection conn;
};

// A share of the in-process state; copying it for another thread shares the
// same state, released with the last share.
struct Local {
    std::shared_ptr<const LocalBackend> state;
};

using Backend = std::variant<Daemon, Local>;

// Opens the session. Unless `local` is set, connects to the service's
// socket: a peer that is not root is an error (never a reason to work
// without the service); any other connection failure silently falls back to
// local mode, which then needs the configuration (`config_path`; a missing
// file gives the factory settings, a bad one is returned as its own error)
// and the engine (`client.no_daemon_no_engine` naming the socket and the
// signature folder, the engine's error after it). A store that does not open
// leaves the backend without one, and without event writing.
Result<Backend, ClientError> abrir_backend(bool local, const std::string& config_path);

}  // namespace vorlandmere::client
