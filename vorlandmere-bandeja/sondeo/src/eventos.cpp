// Reading the recent-event reply strictly from its own text.
#include "vorlandmere/bandeja/eventos.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace vorlandmere::bandeja {

namespace json = records::json;
using json::Reader;
using json::TokenKind;

namespace {

constexpr uint64_t kMaxSeq = std::numeric_limits<uint64_t>::max();

using Error = json::Error;
using Campo = std::function<Result<void, Error>(Reader&)>;

// A record of two members: an object read by key, or an array of exactly the
// two values in order. Every error sits under the record's type `tipo`
// ("RecentEvent"), a member's also under its key.
Result<void, Error> leer_par(Reader& r, std::string_view tipo, const std::array<std::string_view, 2>& claves,
                             const std::array<Campo, 2>& campos) {
    // Puts the record's type around any failure, so nested records build up a path to the faulty
    // value.
    auto fallo = [&](Error por_que) { return err(json::at_record(tipo, std::move(por_que))); };
    // Reads member i with its own reader. A bad sequence number is reported under "seq", and that
    // under "RecentEvent".
    auto leer = [&](std::size_t i) -> Result<void, Error> {
        if (auto leido = campos[i](r); leido.is_err()) return fallo(json::at_key(claves[i], leido.error()));
        return ok();
    };
    auto largo_malo = [&](std::size_t largo) {
        return fallo(json::error("json.read.values_exactly", {{"count", "2"}, {"length", std::to_string(largo)}}));
    };
    const TokenKind forma = r.peek().kind;
    if (forma == TokenKind::BeginArray) {
        r.take();
        // The end is checked before each value, so an empty array reports length 0 and a single
        // value reports length 1, instead of a type error from the member's reader.
        for (std::size_t i = 0; i < 2; ++i) {
            if (r.peek().kind == TokenKind::EndArray) return largo_malo(i);
            VL_TRY_VOID(leer(i));
        }
        if (r.peek().kind != TokenKind::EndArray) {
            // Two values are already read, so counting starts at 2 and goes on to the end of the
            // array to report its true length: [1, [], 5, 6] gives 4.
            std::size_t largo = 2;
            for (; !r.done() && r.peek().kind != TokenKind::EndArray; ++largo) r.skip_value();
            return largo_malo(largo);
        }
        r.take();
        return ok();
    }
    if (forma != TokenKind::BeginObject) return fallo(json::expected("json.want.record", r, {{"type", std::string(tipo)}}));
    r.take();
    std::array<bool, 2> visto{};
    while (r.peek().kind == TokenKind::Key) {
        const std::string_view clave = r.text(r.take());
        // Ends as the index of the matching key, or as 2 when neither matches; the same index
        // selects the reader in `campos` and the mark in `visto`.
        std::size_t i = 0;
        while (i < 2 && claves[i] != clave) ++i;
        if (i == 2) {
            // Another member: a newer service may send more than this tray knows.
            r.skip_value();
            continue;
        }
        // Checked before the value is read, so a second "seq" fails even if it repeats the same
        // number.
        if (visto[i]) return fallo(json::duplicate_key(clave));
        visto[i] = true;
        VL_TRY_VOID(leer(i));
    }
    r.take();  // EndObject: the parser saw the text well formed
    // Absent keys are looked for in the order of `claves`: an empty object is reported as missing
    // the first one.
    for (std::size_t i = 0; i < 2; ++i)
        if (!visto[i]) return fallo(json::missing_key(claves[i]));
    return ok();
}

Result<void, Error> leer_secuencia(Reader& r, uint64_t& en) {
    VL_TRY(en, json::read_unsigned(r, kMaxSeq));
    return ok();
}

Result<RecentEvent, Error> leer_evento_reciente(Reader& r) {
    RecentEvent e;
    // Keys and readers are paired by position, and that position is also the order of the array
    // form: sequence number first, event second. Reordering one list without the other would read
    // values into the wrong member.
    VL_TRY_VOID(leer_par(r, "RecentEvent", {"seq", "event"},
                         {[&](Reader& rr) { return leer_secuencia(rr, e.seq); },
                          [&](Reader& rr) -> Result<void, Error> {
                              VL_TRY(e.event, leer_evento_seguridad(rr));
                              return ok();
                          }}));
    return e;
}

}  // namespace

// The token is only peeked at, so the event reader still finds the opening brace. Both kinds of
// failure are placed under "SecurityEvent"; the caller adds "event" and its own record.
Result<SecurityEvent, Error> leer_evento_seguridad(Reader& r) {
    // The event log's own reader, in its strict form, which takes an object only.
    if (r.peek().kind != TokenKind::BeginObject)
        return err(json::at_record("SecurityEvent", json::expected("json.found.object", r)));
    auto e = records::read_security_event(r);
    if (e.is_err()) return err(json::at_record("SecurityEvent", e.error()));
    return e;
}

Result<std::vector<RecentEvent>, Error> leer_eventos(Reader& r) {
    std::vector<RecentEvent> eventos;
    VL_TRY_VOID(json::read_array(r, [&](std::size_t) -> Result<void, Error> {
        VL_TRY(RecentEvent e, leer_evento_reciente(r));
        eventos.push_back(std::move(e));
        return ok();
    }));
    return eventos;
}

// Same shape as a single event, one level up: `last` first, then the list. `rec` is filled through
// the captured references and returned only once both members have been read.
Result<RecentEvents, Error> leer_eventos_recientes(Reader& r) {
    RecentEvents rec;
    VL_TRY_VOID(leer_par(r, "RecentEvents", {"last", "events"},
                         {[&](Reader& rr) { return leer_secuencia(rr, rec.last); },
                          [&](Reader& rr) -> Result<void, Error> {
                              VL_TRY(rec.events, leer_eventos(rr));
                              return ok();
                          }}));
    return rec;
}

// Works in two passes: it notes where `data` starts while walking the envelope, then seeks back to
// read it. The walk runs to the end of an envelope object first, so a repeated `data` is rejected
// before any of it is read.
Result<RecentEvents, Error> leer_respuesta_eventos(std::string_view paquete) {
    VL_TRY(Reader r, Reader::parse(paquete));
    // Find `data`: a member of the envelope object, or its third value.
    std::optional<std::size_t> datos;
    if (r.peek().kind == TokenKind::BeginObject) {
        r.take();
        while (r.peek().kind == TokenKind::Key) {
            const bool es_datos = r.text(r.take()) == "data";
            if (es_datos && datos) return err(json::duplicate_key("data"));
            // Taken after the key and before the skip, so the position is that of the value
            // itself.
            if (es_datos) datos = r.position();
            r.skip_value();
        }
    } else if (r.peek().kind == TokenKind::BeginArray) {
        r.take();
        // Skips the first two values, stopping early in a shorter array. An array of two leaves
        // `datos` empty and is reported as a missing "data" key.
        for (std::size_t i = 0; i < 2 && r.peek().kind != TokenKind::EndArray; ++i) r.skip_value();
        if (r.peek().kind != TokenKind::EndArray) datos = r.position();
    }
    // Also reached when the packet is neither an object nor an array.
    if (!datos) return err(json::missing_key("data"));
    r.seek(*datos);
    return leer_eventos_recientes(r);
}

}  // namespace vorlandmere::bandeja
