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

using Campo = std::function<Result<void, std::string>(Reader&)>;

// A record of two members: an object read by key, or an array of exactly the
// two values in order. `nombre` heads every error ("struct RecentEvent").
Result<void, std::string> leer_par(Reader& r, std::string_view nombre, const std::array<std::string_view, 2>& claves,
                                   const std::array<Campo, 2>& campos) {
    auto fallo = [&](const std::string& por_que) { return err(json::in_context(nombre, por_que)); };
    const TokenKind tipo = r.peek().kind;
    if (tipo == TokenKind::BeginArray) {
        r.take();
        for (std::size_t i = 0; i < 2; ++i) {
            if (r.peek().kind == TokenKind::EndArray)
                return fallo("invalid length " + std::to_string(i) + ", expected an array of 2 elements");
            if (auto leido = campos[i](r); leido.is_err()) return fallo(leido.error());
        }
        if (r.peek().kind != TokenKind::EndArray) {
            std::size_t largo = 2;
            for (; !r.done() && r.peek().kind != TokenKind::EndArray; ++largo) r.skip_value();
            return fallo("invalid length " + std::to_string(largo) + ", expected an array of 2 elements");
        }
        r.take();
        return ok();
    }
    if (tipo != TokenKind::BeginObject) return fallo("expected an object or an array, found " + json::describe(r.peek()));
    r.take();
    std::array<bool, 2> visto{};
    while (r.peek().kind == TokenKind::Key) {
        const std::string_view clave = r.text(r.take());
        std::size_t i = 0;
        while (i < 2 && claves[i] != clave) ++i;
        if (i == 2) {
            // Another member: a newer service may send more than this tray knows.
            r.skip_value();
            continue;
        }
        if (visto[i]) return fallo("duplicate field " + json::quoted(clave));
        visto[i] = true;
        if (auto leido = campos[i](r); leido.is_err()) return fallo(leido.error());
    }
    r.take();  // EndObject: the parser saw the text well formed
    for (std::size_t i = 0; i < 2; ++i)
        if (!visto[i]) return fallo("missing field " + json::quoted(claves[i]));
    return ok();
}

Result<void, std::string> leer_secuencia(Reader& r, std::string_view campo, uint64_t& en) {
    VL_TRY(en, json::read_unsigned(r, campo, kMaxSeq));
    return ok();
}

Result<RecentEvent, std::string> leer_evento_reciente(Reader& r) {
    RecentEvent e;
    VL_TRY_VOID(leer_par(r, "struct RecentEvent", {"seq", "event"},
                         {[&](Reader& rr) { return leer_secuencia(rr, "`seq`", e.seq); },
                          [&](Reader& rr) -> Result<void, std::string> {
                              VL_TRY(e.event, leer_evento_seguridad(rr));
                              return ok();
                          }}));
    return e;
}

}  // namespace

Result<SecurityEvent, std::string> leer_evento_seguridad(Reader& r) {
    // The event log's own reader, in its strict form, which takes an object only.
    if (r.peek().kind != TokenKind::BeginObject)
        return err("struct SecurityEvent: expected an object, found " + json::describe(r.peek()));
    auto e = records::read_security_event(r);
    if (e.is_err()) return err(json::in_context("struct SecurityEvent", e.error()));
    return e;
}

Result<std::vector<RecentEvent>, std::string> leer_eventos(Reader& r) {
    std::vector<RecentEvent> eventos;
    VL_TRY_VOID(json::read_array(r, "`events`", [&](std::size_t i) -> Result<void, std::string> {
        auto e = leer_evento_reciente(r);
        if (e.is_err()) return err(json::in_context("`events`[" + std::to_string(i) + "]", e.error()));
        eventos.push_back(std::move(e).value());
        return ok();
    }));
    return eventos;
}

Result<RecentEvents, std::string> leer_eventos_recientes(Reader& r) {
    RecentEvents rec;
    VL_TRY_VOID(leer_par(r, "struct RecentEvents", {"last", "events"},
                         {[&](Reader& rr) { return leer_secuencia(rr, "`last`", rec.last); },
                          [&](Reader& rr) -> Result<void, std::string> {
                              VL_TRY(rec.events, leer_eventos(rr));
                              return ok();
                          }}));
    return rec;
}

Result<RecentEvents, std::string> leer_respuesta_eventos(std::string_view paquete) {
    VL_TRY(Reader r, Reader::parse(paquete));
    // Find `data`: a member of the envelope object, or its third value.
    std::optional<std::size_t> datos;
    if (r.peek().kind == TokenKind::BeginObject) {
        r.take();
        while (r.peek().kind == TokenKind::Key) {
            const bool es_datos = r.text(r.take()) == "data";
            if (es_datos && datos) return err(std::string("duplicate field `data` in the reply"));
            if (es_datos) datos = r.position();
            r.skip_value();
        }
    } else if (r.peek().kind == TokenKind::BeginArray) {
        r.take();
        for (std::size_t i = 0; i < 2 && r.peek().kind != TokenKind::EndArray; ++i) r.skip_value();
        if (r.peek().kind != TokenKind::EndArray) datos = r.position();
    }
    if (!datos) return err(std::string("the reply has no data"));
    r.seek(*datos);
    return leer_eventos_recientes(r);
}

}  // namespace vorlandmere::bandeja
