// The scan of one file for a client: the client always opens the file
// itself, then passes the descriptor to the service with `scan_fd`, or in a
// local session scans it with its own engine and, when asked to act, applies
// the response in process.
#pragma once

#include <fcntl.h>

#include <string>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/records/scan_result.hpp"

namespace vorlandmere::client {

// How the file is opened: never through a final symbolic link, never
// waiting on a pipe or a device, never taking a terminal.
inline constexpr int kScanOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Scans `path` (bytes as given). An open failure is `client.open_failed`
// with the system error as cause. The descriptor is closed before
// returning, whatever happened. Several threads may scan at once, each on
// its own `Daemon` backend or all on one `Local` backend.
Result<records::ScanResult, ClientError> analizar_fd(const Backend& backend, const std::string& path, bool act);

}  // namespace vorlandmere::client
