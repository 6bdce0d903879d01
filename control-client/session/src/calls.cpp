/*
 * Answers the client's calls from one of two places, picked by what the Backend variant holds.
 * With a Daemon the request goes over its connection and a reader turns the JSON reply into a
 * record; otherwise the work is done in this process on the LocalBackend's engine, settings and
 * quarantine store, or refused with a message where only the service can do it. Failures of either
 * way come back as ClientError, so callers need not know which one ran. The path and event-text
 * helpers at the end need no backend.
 */
#include "vorlandmere/client/calls.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <type_traits>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/rootkit/integrity.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"

namespace vorlandmere::client {

namespace {

// Null when the variant holds the other alternative, so the pointer doubles as the test for which
// way to go. It points into the backend and lives no longer than it.
const Daemon* daemon_of(const Backend& b) { return std::get_if<Daemon>(&b); }
// std::get throws when the variant holds a Daemon, so this is called only once daemon_of has
// returned null.
const LocalBackend& local_of(const Backend& b) { return *std::get<Local>(b).state; }

ClientError store_error(const quarantine::QuarantineError& e) { return ClientError::text(quarantine::to_string(e)); }

// Null has two meanings, told apart by store_absent: set, the store has not been made yet; clear,
// it exists but cannot be used. Callers must test the pointer before they dereference it.
const quarantine::QuarantineStore* store_of(const LocalBackend& l) { return l.current_store(); }

// A call only the service can answer.
template <class T>
Result<T, ClientError> service_only(const Backend& b, const Request& request, Result<T, ReadError> (*read)(JsonValue)) {
    // T is fixed by the reader passed in, so the record a caller returns and the reader it names
    // have to agree or the call does not compile.
    if (const Daemon* d = daemon_of(b)) return call_service(d->conn.get(), request, read);
    return err(ClientError::message("client.no_daemon"));
}

// The calls whose reply carries a text nobody needs: it must still be there.
Result<void, ClientError> text_dropped(int conn, const Request& request) {
    VL_TRY_VOID(call_service(conn, request, read_text));
    return ok();
}

}  // namespace

// The local way has no error return: trouble with the store is put in the record's
// quarantine_unavailable text, and the engine's figures are still delivered.
Result<records::Status, ClientError> status(const Backend& backend) {
    if (const Daemon* d = daemon_of(backend)) return call_service(d->conn.get(), ipc::StatusRequest{}, read_status);
    const LocalBackend& l = local_of(backend);
    records::Status s;
    s.version = kLocalVersion;
    s.hash_signatures = l.engine.hash_signatures();
    s.rules = l.engine.rule_count();
    for (const auto& b : l.engine.bundles) s.bundles.push_back({b.file, b.serial, b.created});
    s.warnings = l.engine.warnings;
    // Every item counts, whoever owns it; no store yet is an empty one, but
    // one that cannot be opened or listed is said to be unavailable, never
    // shown as empty.
    const quarantine::QuarantineStore* store = store_of(l);
    // A missing store is given a placeholder error so that both cases pass through the same is_ok
    // test. That error's content is never read, and inside the is_ok branch `store` is known not
    // to be null.
    auto items = store ? quarantine::store_list(*store)
                       : Result<std::vector<records::Item>, quarantine::QuarantineError>(err(quarantine::QuarantineError{}));
    if (items.is_ok()) {
        for (const auto& item : items.value()) {
            ++s.quarantine_items;
            // This sum stands only if the folder's size cannot be read below. Items of 100 and 200
            // bytes give 300, which a measured folder size of 350 then replaces.
            s.quarantine_bytes += item.size;
        }
        // The folder's own size: leftovers of interrupted additions take
        // room as well.
        if (auto bytes = quarantine::store_disk_bytes(*store); bytes.is_ok()) s.quarantine_bytes = *bytes;
    } else if (!(l.store_absent && !store)) {
        // Reached when the store is missing without store_absent, or when it opened but could not
        // be listed. A store not made yet skips this and leaves the count at zero with no text.
        s.quarantine_unavailable = client::to_string(ClientError::message("client.no_quarantine"));
    }
    return s;
}

Result<std::string, ClientError> update_now(const Backend& backend) {
    if (const Daemon* d = daemon_of(backend)) return call_service(d->conn.get(), ipc::UpdateNowRequest{}, read_text);
    return err(ClientError::message("client.update_needs_daemon"));
}

Result<void, ClientError> reload(const Backend& backend) {
    if (const Daemon* d = daemon_of(backend)) return text_dropped(d->conn.get(), ipc::ReloadRequest{});
    return err(ClientError::message("client.no_daemon"));
}

Result<records::Report, ClientError> rootkit_scan(const Backend& backend) {
    if (const Daemon* d = daemon_of(backend))
        return call_service(d->conn.get(), ipc::RootkitScanRequest{}, read_rootkit_report);
    const std::vector<std::string>& checks = local_of(backend).config.rootkit.checks;
    const rootkit::RootkitOptions options;
    // An empty list in the settings means every check, not none.
    return checks.empty() ? rootkit::run_all_checks(options) : rootkit::run_checks(options, checks);
}

// `progress` is called only for a local run; the request to the service carries no callback, so
// that way gives no progress until the reply arrives.
Result<std::vector<records::Finding>, ClientError> integrity_check(const Backend& backend,
                                                                   const rootkit::IntegrityProgress& progress) {
    if (const Daemon* d = daemon_of(backend))
        return call_service(d->conn.get(), ipc::IntegrityCheckRequest{}, read_findings);
    auto found = rootkit::run_integrity_check(rootkit::kIntegrityLimit, "/", progress);
    if (found.is_err()) return err(ClientError::text(std::move(found).error()));
    return std::move(found).value();
}

std::map<std::string, std::string> package_owners(const std::vector<std::string>& paths) {
    // Only how the findings are laid out depends on it: a lookup that fails
    // leaves them ungrouped.
    auto owners = rootkit::package_owners(paths, std::chrono::seconds(60));
    return owners.is_ok() ? std::move(owners).value() : std::map<std::string, std::string>{};
}

Result<std::vector<records::Item>, ClientError> quarantine_list(const Backend& backend) {
    if (const Daemon* d = daemon_of(backend))
        return call_service(d->conn.get(), ipc::QuarantineListRequest{}, read_quarantine_list);
    const LocalBackend& l = local_of(backend);
    const quarantine::QuarantineStore* store = store_of(l);
    // A store not made yet holds nothing; one out of this user's reach says so.
    if (!store && l.store_absent) return std::vector<records::Item>{};
    if (!store) return err(ClientError::message("client.no_quarantine"));
    auto listed = quarantine::store_list(*store);
    if (listed.is_err()) return err(store_error(listed.error()));
    std::vector<records::Item> items = std::move(listed).value();
    const uid_t me = ::geteuid();
    // Root sees everything, others only the items stored under their effective uid. Local status
    // counts all owners, so with five items of which two are the user's, it reports 5 while this
    // list has 2.
    if (me != 0) std::erase_if(items, [me](const records::Item& item) { return item.uid != me; });
    return items;
}

Result<std::string, ClientError> quarantine_restore(const Backend& backend, const std::string& id,
                                                    const std::optional<std::string>& destination, bool overwrite) {
    // Made absolute before anything else: the service resolves the path in
    // a working folder of its own.
    std::optional<std::string> dest;
    if (destination) {
        std::string cwd;
        // An empty destination skips getcwd and is refused by absolute_path with EINVAL. An
        // absolute one needs no working folder, so it still works when that folder has been
        // removed.
        if (!destination->empty() && destination->front() != '/') {
            char buf[PATH_MAX];
            if (::getcwd(buf, sizeof buf) == nullptr) return err(ClientError::os(errno));
            cwd = buf;
        }
        VL_TRY(dest, absolute_path(*destination, cwd));
    }
    if (const Daemon* d = daemon_of(backend))
        return call_service(d->conn.get(), ipc::QuarantineRestoreRequest{id, dest, overwrite}, read_text);
    const quarantine::QuarantineStore* store = store_of(local_of(backend));
    // Unlike in the listing, a store not made yet is an error here too, since there is no item to
    // give back.
    if (!store) return err(ClientError::message("client.no_quarantine"));
    auto restored = quarantine::store_restore(*store, id, dest, overwrite);
    if (restored.is_err()) return err(store_error(restored.error()));
    return std::move(restored).value();
}

Result<void, ClientError> quarantine_delete(const Backend& backend, const std::string& id) {
    if (const Daemon* d = daemon_of(backend)) return text_dropped(d->conn.get(), ipc::QuarantineDeleteRequest{id});
    const quarantine::QuarantineStore* store = store_of(local_of(backend));
    if (!store) return err(ClientError::message("client.no_quarantine"));
    if (auto deleted = quarantine::store_delete(*store, id); deleted.is_err()) return err(store_error(deleted.error()));
    return ok();
}

Result<EventList, ClientError> events(const Backend& backend, uint64_t last) {
    if (const Daemon* d = daemon_of(backend)) {
        // Uses the whole response instead of call_service, because the notice in `aviso` travels
        // beside the data and has to reach the caller with the events.
        VL_TRY(Response response, solicitar(d->conn.get(), ipc::EventsRequest{last}));
        if (!response.ok) return err(refusal(response));
        if (!response.data.is_array()) return err(unexpected_response(wrong_kind(response.data, "json.found.array")));
        EventList list;
        list.events.reserve(response.data.size());
        for (JsonValue& e : response.data) list.events.push_back(std::move(e));
        list.aviso = std::move(response.aviso);
        return list;
    }
    // No file yet is an empty log; one this user may not read is said to be
    // unavailable, never shown as "no events".
    auto text = read_file(local_of(backend).config.logging.events_file);
    if (text.is_err() && text.error().code == ENOENT) return EventList{};
    if (text.is_err()) return err(ClientError::message("client.no_events").because(ClientError::os(text.error().code)));
    return events_from_text(*text, last);
}

Result<records::Vista, ClientError> telemetry_preview(const Backend& backend) {
    return service_only(backend, ipc::TelemetryPreviewRequest{}, read_vista);
}
Result<records::Entrega, ClientError> telemetry_send(const Backend& backend) {
    return service_only(backend, ipc::TelemetrySendRequest{}, read_entrega);
}
Result<records::FirewallEstado, ClientError> firewall_status(const Backend& backend) {
    return service_only(backend, ipc::FirewallStatusRequest{}, read_firewall_estado);
}
Result<records::FirewallEstado, ClientError> firewall_apply(const Backend& backend) {
    return service_only(backend, ipc::FirewallApplyRequest{}, read_firewall_estado);
}
Result<records::FirewallEstado, ClientError> firewall_confirm(const Backend& backend) {
    return service_only(backend, ipc::FirewallConfirmRequest{}, read_firewall_estado);
}
Result<records::FirewallEstado, ClientError> firewall_revert(const Backend& backend) {
    return service_only(backend, ipc::FirewallRevertRequest{}, read_firewall_estado);
}
// The reply is a plain flag, so false is a valid answer and distinct from an error.
Result<bool, ClientError> firewall_c2_remove(const Backend& backend, const std::string& ip) {
    return service_only(backend, ipc::FirewallC2RemoveRequest{ip}, read_flag);
}

std::string nombre_usuario(uid_t uid) {
    // sysconf gives -1 when the system sets no fixed size, hence the starting size of 4096.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 4096);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit. From 4096 the buffer doubles up to 1 MiB, where one
        // last attempt is made; a further ERANGE falls through to the number.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A uid without an entry gives rc 0 and a null `found`. The name points into `buf`, and is
        // copied into the returned string before the buffer goes.
        if (rc == 0 && found && found->pw_name && *found->pw_name) return found->pw_name;
        return std::to_string(uid);
    }
}

// Works on the text alone, so the path need not exist. Parent steps are kept, not folded, because
// ".." after a symbolic link leads somewhere else than the text suggests: "../b" from "/home/u"
// becomes "/home/u/../b".
Result<std::string, ClientError> absolute_path(const std::string& path, const std::string& cwd) {
    // Must come first: front() and back() below are undefined on an empty string.
    if (path.empty()) return err(ClientError::os(EINVAL));
    std::string out;
    auto add = [&out](std::string_view name) {
        out += '/';
        out += name;
    };
    if (path.front() != '/')
        for (const PathComponent& c : path_components(cwd))
            if (c.kind == PathComponent::Kind::Normal || c.kind == PathComponent::Kind::ParentDir) add(c.text);
    for (const PathComponent& c : path_components(path))
        if (c.kind == PathComponent::Kind::Normal || c.kind == PathComponent::Kind::ParentDir) add(c.text);
    // The components carry no trailing slash, so it is put back: "/tmp/" stays "/tmp/". A path
    // without components, such as "/", leaves `out` empty and becomes "/".
    if (out.empty() || path.back() == '/') out += '/';
    return out;
}

EventList events_from_text(std::string_view text, uint64_t last) {
    EventList list;
    if (last == 0) return list;
    std::vector<std::string_view> lines;
    // Blank lines are dropped before counting, so they use up none of `last`. The views point into
    // `text`, which must outlive the loop below.
    for (std::string_view line : Lines(text))
        if (!utf8::trim(line).empty()) lines.push_back(line);
    // Capped so that the start index cannot wrap below zero: of 10 lines, last = 3 starts at index
    // 7 and last = 50 at index 0. Unreadable lines count towards `last`, so one bad line among
    // those 3 gives two events and a notice for one.
    const std::size_t keep = last < lines.size() ? static_cast<std::size_t>(last) : lines.size();
    uint64_t unreadable = 0;
    for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
        // A line that is not UTF-8 (a write torn inside a character) is as
        // unreadable as bad JSON; it never hides the lines around it.
        if (!utf8::is_valid(lines[i])) {
            ++unreadable;
            continue;
        }
        auto value = parse_reply(lines[i]);
        if (value.is_ok())
            list.events.push_back(std::move(value).value());
        else
            ++unreadable;
    }
    if (unreadable > 0) {
        // The plural choice takes a signed number, hence the cap; the text itself shows the full
        // count.
        const auto n = static_cast<int64_t>(std::min<uint64_t>(unreadable, INT64_MAX));
        list.aviso = i18n::t_plural("client.events_unreadable", n, {{"n", std::to_string(unreadable)}});
    }
    return list;
}

}  // namespace vorlandmere::client
