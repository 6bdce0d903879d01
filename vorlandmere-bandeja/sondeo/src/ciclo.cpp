// The cycle's decisions: tray state, notifications and the snapshot.
#include <algorithm>

#include "vorlandmere/bandeja/sondeo.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::bandeja {

using records::ActionKind;

namespace {

bool es_alerta(const RecentEvent& e) { return e.event.action.kind == ActionKind::Alerted; }
bool en_cuarentena(const RecentEvent& e) { return e.event.action.kind == ActionKind::Quarantined; }

// The event is appended before the trim, so the list briefly holds kMaxPendientes + 1 entries.
// After 103 events with nothing sent, num_pendientes is 103, the list holds the newest 100, and
// the three dropped ones survive only in the count and the two flags.
void agregar_pendiente(EstadoSondeo& st, const RecentEvent& e) {
    st.pendientes.push_back(e);
    ++st.num_pendientes;
    if (st.pendientes.size() <= kMaxPendientes) return;
    // The oldest goes; what it was still decides the page and the title.
    const RecentEvent& viejo = st.pendientes.front();
    // Both flags must be taken before the erase below, because `viejo` refers to the element that
    // goes. They only ever turn on here; vaciar_pendientes turns them off.
    st.descartado_cuarentena = st.descartado_cuarentena || en_cuarentena(viejo);
    st.descartado_no_alerta = st.descartado_no_alerta || !es_alerta(viejo);
    st.pendientes.erase(st.pendientes.begin());
}

// List, count and flags describe one batch and are reset together: a flag left on would give the
// next batch the wrong page or title.
void vaciar_pendientes(EstadoSondeo& st) {
    st.pendientes.clear();
    st.num_pendientes = 0;
    st.descartado_cuarentena = false;
    st.descartado_no_alerta = false;
}

// A time never set counts as outside the window. The bound is strict: with a window of 600 s, an
// age of 599 s is inside and 600 s is not.
bool antes_de(const std::optional<Instante>& t, Instante now, std::chrono::seconds ventana) {
    return t && now - *t < ventana;
}

// Needs at least one waiting event. One event is told by name; more are told by their count alone.
AvisoEscritorio aviso_de_eventos(const EstadoSondeo& st) {
    AvisoEscritorio a;
    const bool cuarentena =
        st.descartado_cuarentena || std::any_of(st.pendientes.begin(), st.pendientes.end(), en_cuarentena);
    a.pagina = cuarentena ? "cuarentena" : "eventos";
    // Tests the count, not the list size. A count of 1 also guarantees that front() exists, since
    // nothing is dropped before the 101st event.
    if (st.num_pendientes == 1) {
        const SecurityEvent& e = st.pendientes.front().event;
        a.titulo = i18n::t(e.action.kind == ActionKind::Quarantined ? "bandeja.aviso.cuarentena"
                           : e.action.kind == ActionKind::Alerted   ? "bandeja.aviso.alerta"
                                                                    : "bandeja.aviso.bloqueado");
        a.cuerpo = nombre_de_archivo(e.path) + "\n";
        for (std::size_t i = 0; i < e.detections.size(); ++i) {
            if (i > 0) a.cuerpo += ", ";
            a.cuerpo += e.detections[i].name;
        }
        return a;
    }
    // One dropped event that was more than an alert is enough for the stronger title, even when
    // the 100 events still listed are all alerts.
    const bool solo_alertas =
        !st.descartado_no_alerta && std::all_of(st.pendientes.begin(), st.pendientes.end(), es_alerta);
    a.titulo = i18n::t(solo_alertas ? "bandeja.aviso.alerta" : "bandeja.aviso.bloqueado");
    a.cuerpo = i18n::t("bandeja.aviso.varias", {{"cantidad", std::to_string(st.num_pendientes)}});
    return a;
}

}  // namespace

// Relies on the numeric order of the enum, so Alerta and Amenaza are protected too and moving to
// them raises no protection notice.
bool es_protegido(EstadoBandeja e) { return static_cast<uint8_t>(e) < static_cast<uint8_t>(EstadoBandeja::SinProteccion); }

std::string_view clave_estado(EstadoBandeja e) {
    switch (e) {
        case EstadoBandeja::Protegido: return "bandeja.estado.protegido";
        case EstadoBandeja::Alerta: return "bandeja.estado.alerta";
        case EstadoBandeja::Amenaza: return "bandeja.estado.amenaza";
        case EstadoBandeja::SinProteccion: return "bandeja.estado.sin_proteccion";
        case EstadoBandeja::SinServicio: break;
    }
    return "bandeja.estado.sin_servicio";
}

// "/srv/a/./" gives the parts "", "srv", "a", "." and "", hence "a". For "a/.." the last part is
// "..", so the whole path comes back.
std::string nombre_de_archivo(std::string_view path) {
    std::string_view ultimo;
    bool alguno = false;
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t fin = path.find('/', i);
        if (fin == std::string_view::npos) fin = path.size();
        const std::string_view parte = path.substr(i, fin - i);
        if (!parte.empty() && parte != ".") {
            ultimo = parte;
            alguno = true;
        }
        i = fin + 1;
    }
    if (!alguno || ultimo == "..") return std::string(path);
    return std::string(ultimo);
}

ResultadoCiclo ciclo(EstadoSondeo& st, Instante now, const std::optional<records::Status>& status,
                     const std::optional<RecentEvents>& eventos, Banderas banderas) {
    ResultadoCiclo out;

    // Events count only beside a status. Without a cursor (the first good
    // cycle) they were there before the tray and are not news; a `last`
    // below the cursor means the service started its numbers again.
    if (status && eventos) {
        // With the cursor at 7, a `last` of 9 queues the reply's events; a `last` of 3 queues none
        // and only moves the cursor down to 3.
        if (st.cursor && eventos->last >= *st.cursor) {
            for (const RecentEvent& e : eventos->events) {
                agregar_pendiente(st, e);
                (es_alerta(e) ? st.ultima_alerta : st.ultima_amenaza) = now;
            }
        }
        st.cursor = eventos->last;
    }

    // The first match wins. With a threat seen at 0 s and an alert at 300 s, the state is Amenaza
    // until 600 s, Alerta until 900 s, then Protegido. The marks were set above, so a new event
    // shows in its own cycle.
    if (!status)
        out.estado = EstadoBandeja::SinServicio;
    else if (!status->realtime_enabled)
        out.estado = EstadoBandeja::SinProteccion;
    else if (antes_de(st.ultima_amenaza, now, kVentanaAviso))
        out.estado = EstadoBandeja::Amenaza;
    else if (antes_de(st.ultima_alerta, now, kVentanaAviso))
        out.estado = EstadoBandeja::Alerta;
    else
        out.estado = EstadoBandeja::Protegido;
    const std::string texto = i18n::t(clave_estado(out.estado));
    const bool protegido = es_protegido(out.estado);

    // Switched off, waiting events are discarded and never told later. Merely unavailable, they
    // stay queued until a notification can be sent.
    if (!banderas.avisos_activos) {
        vaciar_pendientes(st);
    } else if (banderas.avisos_disponibles) {
        // Events arriving within the 30 s wait together and go out as one notification with their
        // total.
        if (!antes_de(st.ultimo_aviso, now, kEspacioAvisos) && st.num_pendientes > 0) {
            out.avisos.push_back(aviso_de_eventos(st));
            vaciar_pendientes(st);
            st.ultimo_aviso = now;
        }
        // Protection changes ignore the 30 s spacing and leave ultimo_aviso alone. A change that
        // happens while notifications are off or unavailable is not told afterwards, because
        // estado_anterior moves on regardless.
        if (st.proteccion_vista) {
            const bool antes = es_protegido(st.estado_anterior);
            if (antes && !protegido)
                out.avisos.push_back({i18n::t("bandeja.aviso.sin_proteccion"), texto, std::nullopt});
            else if (!antes && protegido)
                out.avisos.push_back({i18n::t("bandeja.aviso.proteccion_ok"), std::string(), std::nullopt});
        }
    }
    // Set after the comparison above: estado_anterior starts as SinServicio, so setting it earlier
    // would announce restored protection on the first protected cycle.
    if (protegido) st.proteccion_vista = true;

    ActualizacionBandeja snap{out.estado, texto, std::string(kVersionPropia), 0, 0};
    if (status) {
        snap.version = status->version;
        snap.num_reglas = status->rules;
        snap.num_cuarentena = status->quarantine_items;
    } else if (st.ultima_enviada) {
        snap.version = st.ultima_enviada->version;
        snap.num_reglas = st.ultima_enviada->num_reglas;
        snap.num_cuarentena = st.ultima_enviada->num_cuarentena;
    }
    // Compares every field, so a new rule count alone is enough to send a snapshot.
    if (!st.ultima_enviada || *st.ultima_enviada != snap) {
        out.instantanea = snap;
        st.ultima_enviada = std::move(snap);
    }
    st.estado_anterior = out.estado;
    return out;
}

}  // namespace vorlandmere::bandeja
