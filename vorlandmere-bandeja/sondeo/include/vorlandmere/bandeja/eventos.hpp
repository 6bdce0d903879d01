// Recent events: the strict reader of the `recent_events` reply's data.
//
// The tray reads the reply packet's own text with the records' token reader
// rather than the clients' generic value, which would quietly keep the later
// of two repeated keys. `RecentEvents` and each `RecentEvent` are an object
// by key (other keys skipped, a repeated or absent key an error) or an array
// of exactly two values; sequence numbers are integers from 0 to 2^64-1; an
// event is an object only. The first error rejects the whole reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/records/json_read.hpp"
#include "vorlandmere/records/recent_events.hpp"
#include "vorlandmere/records/security_event.hpp"

namespace vorlandmere::bandeja {

using records::RecentEvent;
using records::RecentEvents;
using records::SecurityEvent;

// The reader stands on the value; on success it ends right after it.
Result<RecentEvents, records::json::Error> leer_eventos_recientes(records::json::Reader& r);
// The `events` list.
Result<std::vector<RecentEvent>, records::json::Error> leer_eventos(records::json::Reader& r);
// One `event`.
Result<SecurityEvent, records::json::Error> leer_evento_seguridad(records::json::Reader& r);

// The `data` of a whole reply packet (an envelope object or array whose own
// members the client library's read_response has already checked), read as
// `RecentEvents`.
Result<RecentEvents, records::json::Error> leer_respuesta_eventos(std::string_view paquete);

}  // namespace vorlandmere::bandeja
