// JSON output (salida: output) of reply records for scripts (`--json`).
//
// Each record is written through its own JSON writer, so scripts see the
// members and value forms the control socket carries, then printed with
// two-space indentation, ": " after keys, "{}" and "[]" for empty ones, raw
// UTF-8 and no final line feed (the caller adds one).
#pragma once

#include <string>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/records/firewall_estado.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "vorlandmere/records/rootkit_report.hpp"
#include "vorlandmere/records/status.hpp"
#include "vorlandmere/records/telemetry.hpp"

namespace vorlandmere::client {

// The status with one member more, last: `service_running`, whether the
// service answered (false when the client read the status itself).
Result<std::string, ClientError> a_json(const records::Status& status, bool service_running);
// The quarantine list. An item whose time cannot be written as RFC 3339 or
// whose original path is not UTF-8 fails the whole list: no partial text.
Result<std::string, ClientError> a_json(const std::vector<records::Item>& items);
Result<std::string, ClientError> a_json(const records::Report& report);
// The integrity check's findings.
Result<std::string, ClientError> a_json(const std::vector<records::Finding>& findings);
Result<std::string, ClientError> a_json(const records::Vista& vista);
Result<std::string, ClientError> a_json(const records::Entrega& entrega);
Result<std::string, ClientError> a_json(const records::FirewallEstado& estado);

}  // namespace vorlandmere::client
