// One call per service request on a session. On a `Daemon` backend each call
// is one exchange whose refusal is passed on and whose `data` is read as the
// call's result (its `aviso` dropped, except by `events`); on a `Local`
// backend the call does the work in the client's own process, or refuses
// the work only the service can do.
//
// A `Daemon` backend must not run two calls at the same time; a `Local` one
// may.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/version.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/replies.hpp"
#include "vorlandmere/records/firewall_estado.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "vorlandmere/records/rootkit_report.hpp"
#include "vorlandmere/records/status.hpp"
#include "vorlandmere/records/telemetry.hpp"
#include "vorlandmere/rootkit/integrity.hpp"

namespace vorlandmere::client {

// The version a local session reports as its own.
inline constexpr const char* kLocalVersion = kProductVersion;

// Local: built from the local state (the engine's counts, bundles and
// warnings; every item of the store, whoever owns it; nothing of the
// service's own modules).
Result<records::Status, ClientError> status(const Backend& backend);
// The service's reply text. Local: `client.update_needs_daemon`.
Result<std::string, ClientError> update_now(const Backend& backend);
// The reply must still carry a text. Local: `client.no_daemon`.
Result<void, ClientError> reload(const Backend& backend);
// Local: the checks of `rootkit.checks` in this process (all eight when the
// list is empty); no event is recorded.
Result<records::Report, ClientError> rootkit_scan(const Backend& backend);
// Local: the package manager's verification, limited to 600 seconds, with
// `progress` told the packages verified so far (from the checking thread).
// The service's reply is one message at the end, so a `Daemon` backend
// never calls it.
Result<std::vector<records::Finding>, ClientError> integrity_check(const Backend& backend,
                                                                   const rootkit::IntegrityProgress& progress = {});
// The package that installed each path, asked of this system's package
// manager in this process (dpkg only); empty when it cannot say.
std::map<std::string, std::string> package_owners(const std::vector<std::string>& paths);
// Local: the store's items, only the caller's own unless the effective user
// is root; `client.no_quarantine` without a store.
Result<std::vector<records::Item>, ClientError> quarantine_list(const Backend& backend);
// The destination is made absolute first (an empty one is refused with
// EINVAL before anything is sent). The path the file was restored to.
// Local: through the store, with the file system's permissions as the only
// check.
Result<std::string, ClientError> quarantine_restore(const Backend& backend, const std::string& id,
                                                    const std::optional<std::string>& destination, bool overwrite);
// The reply must still carry a text. Local: through the store.
Result<void, ClientError> quarantine_delete(const Backend& backend, const std::string& id);

struct EventList {
    std::vector<JsonValue> events;  // oldest first, each as it was written
    std::optional<std::string> aviso;  // shown beside the list
};
// The newest `last` events. Local: read from `logging.events_file`.
Result<EventList, ClientError> events(const Backend& backend, uint64_t last);

// Service-only calls; `client.no_daemon` in a local session.
Result<records::Vista, ClientError> telemetry_preview(const Backend& backend);
Result<records::Entrega, ClientError> telemetry_send(const Backend& backend);
Result<records::FirewallEstado, ClientError> firewall_status(const Backend& backend);
Result<records::FirewallEstado, ClientError> firewall_apply(const Backend& backend);
Result<records::FirewallEstado, ClientError> firewall_confirm(const Backend& backend);
Result<records::FirewallEstado, ClientError> firewall_revert(const Backend& backend);
// Whether the address was on the block list.
Result<bool, ClientError> firewall_c2_remove(const Backend& backend, const std::string& ip);

// The account's name, or the id in decimal when there is none or the lookup
// fails.
std::string nombre_usuario(uid_t uid);

// Helpers of the local calls, exposed for their tests.

// The path as the working folder makes it absolute: joined to `cwd` when
// relative, `.` and repeated separators dropped, `..` and symbolic links
// left alone, a trailing separator kept. Empty: EINVAL.
Result<std::string, ClientError> absolute_path(const std::string& path, const std::string& cwd);

// The newest `last` events of an events file's text: lines at LF (a CR
// before it dropped), blank ones skipped, each any JSON value; lines that are
// not count into the warning. Text that is not UTF-8 gives nothing.
EventList events_from_text(std::string_view text, uint64_t last);

}  // namespace vorlandmere::client
