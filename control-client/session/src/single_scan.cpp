#include "vorlandmere/client/single_scan.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/quarantine/respond.hpp"

namespace vorlandmere::client {

namespace {

ClientError open_failed(const std::string& path, int code) {
    return ClientError::message("client.open_failed", {{"path", utf8::decode_lossy(path)}}).because(ClientError::os(code));
}

Result<records::ScanResult, ClientError> scan_locally(const LocalBackend& l, int fd, const std::string& path, bool act) {
    auto scanned = core::scan_file(l.engine, fd, path, l.engine.limits.timeout, l.engine.limits);
    if (scanned.is_err()) {
        const records::EngineError& e = scanned.error();
        return err(ClientError{{ErrorLink{{}, core::engine_error_text(e), e.os_error}}, false});
    }
    records::ScanResult result{std::move(scanned).value(), std::nullopt};
    // Content declared legitimate is no threat here either, as for the
    // service's scans.
    if (config::is_excepted_sha256(l.config, result.report.sha256)) result.report.detections.clear();
    // Held-back detections are not in `detections`: they never call for a
    // response.
    if (!act || result.report.detections.empty()) return result;
    const config::ResponseMode mode =
        quarantine::decide_response_mode(l.config, path, result.report.detections, fd, false);
    quarantine::ResponseContext context;
    context.pid = static_cast<int32_t>(::getpid());
    // The client opened the file before the scan: it cannot be blocked any
    // more, so a block becomes an alert.
    const LocalBackend::Responses& to = l.responses();
    result.action = quarantine::apply_response(to.store ? &*to.store : nullptr, *to.event_log, l.config, mode, fd, path,
                                               result.report, records::Source::OnDemand, context, false,
                                               &result.event_unrecorded);
    return result;
}

}  // namespace

Result<records::ScanResult, ClientError> analizar_fd(const Backend& backend, const std::string& path, bool act) {
    if (std::memchr(path.data(), '\0', path.size()) != nullptr) return err(open_failed(path, EINVAL));
    const UniqueFd fd(::open(path.c_str(), kScanOpenFlags));
    if (!fd.valid()) return err(open_failed(path, errno));
    // The descriptor closes when `fd` goes, on every path below.
    if (const Daemon* d = std::get_if<Daemon>(&backend))
        return call_service(d->conn.get(), ipc::ScanFdRequest{path, act}, read_scan_result, fd.get());
    return scan_locally(*std::get<Local>(backend).state, fd.get(), path, act);
}

}  // namespace vorlandmere::client
