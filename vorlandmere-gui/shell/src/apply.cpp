#include "vorlandmere/gui/apply.hpp"

#include <limits>
#include <type_traits>
#include <utility>

namespace vorlandmere::gui {

namespace {

using i18n::Lang;

constexpr std::size_t kEstadoTag = 0;  // index of peticion::Estado
static_assert(std::is_same_v<std::variant_alternative_t<kEstadoTag, PeticionTrabajador>, peticion::Estado>);

// The plural form chosen for the count; `{n}` shows the exact count even
// past the catalog's signed range.
std::string plural(Lang lang, std::string_view key, uint64_t n, i18n::Args args = {}) {
    constexpr uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    args.emplace_back("n", std::to_string(n));
    return i18n::tr_plural(lang, key, static_cast<int64_t>(n > top ? top : n), args);
}

std::string_view group_separator(Lang lang) {
    switch (lang) {
    case Lang::Es: case Lang::De: case Lang::It: case Lang::Pt: case Lang::Nl: case Lang::Tr: case Lang::Eo:
        return ".";
    case Lang::Fr:
        return "\u202F";
    case Lang::Ru:
        return "\u00A0";
    case Lang::Ja: case Lang::En: case Lang::Ar: case Lang::He: case Lang::Zh: case Lang::Ko: case Lang::Hi:
        break;
    }
    return ",";
}

void apply(RootState& w, Requests& out, respuesta::Estado& r, Lang lang) {
    const records::Status& s = r.status;
    w.realtime_on = s.realtime_enabled;
    w.sensors_on = s.sensors_active;
    w.watched_text = plural(lang, "gui.home.watched", s.watched_filesystems);
    w.signatures_text = grouped_digits(s.hash_signatures, lang);
    w.rule_count = clamp_count(s.rules);
    w.quarantine_count = clamp_count(s.quarantine_items);
    // Without a rootkit run there is no count to show, whatever the record
    // carries; the overall state below still heeds the findings.
    w.rootkit_text = s.rootkit_last_run_secs ? std::to_string(s.rootkit_findings) : "\u2014";

    // First match wins: unreviewed rootkit findings outrank protection
    // being off, and quarantined files never lower "protected".
    if (s.rootkit_findings > 0) {
        w.home_state = kHomeAttention;
        w.home_state_title = i18n::tr(lang, "gui.state.attention");
        w.home_state_detail = i18n::tr_args(lang, "gui.state.unreviewed_rootkits",
                                            {{"findings", plural(lang, "count.findings", s.rootkit_findings)}});
    } else if (!s.realtime_enabled) {
        w.home_state = kHomeProtectionOff;
        w.home_state_title = i18n::tr(lang, "gui.state.protection_off");
        w.home_state_detail = i18n::tr(lang, "gui.state.protection_off_sub");
    } else if (s.quarantine_items > 0) {
        w.home_state = kHomeProtected;
        w.home_state_title = i18n::tr(lang, "gui.state.protected");
        w.home_state_detail = i18n::tr_args(lang, "gui.state.quarantined",
                                            {{"files", plural(lang, "count.files", s.quarantine_items)}});
    } else {
        w.home_state = kHomeProtected;
        w.home_state_title = i18n::tr(lang, "gui.state.protected");
        w.home_state_detail = i18n::tr(lang, "gui.state.no_threats");
    }
    out.reply_ended(w);
}

void apply(RootState& w, Requests&, respuesta::Progreso& r, Lang lang) {
    // The scan request is still running: the counter stays.
    w.scan_status = i18n::tr_args(lang, "gui.scan.progress",
                                  {{"files", plural(lang, "count.files", r.analizados)},
                                   {"threats", plural(lang, "threats.count", r.con_amenaza)},
                                   {"file", std::string(file_part(r.ruta))}});
}

// The name shown for a file: its most severe detection, the last of equals.
std::string threat_name(const records::ScanReport& report, Lang lang) {
    const records::Detection* best = nullptr;
    for (const records::Detection& d : report.detections)
        if (!best || d.severity >= best->severity) best = &d;
    return best ? best->name : i18n::tr(lang, "gui.scan.unnamed_threat");
}

void apply(RootState& w, Requests& out, respuesta::AnalisisTerminado& r, Lang lang) {
    w.scanning = false;
    // Files the scan could not read are reported, not failures of the scan.
    std::vector<std::string> problems;
    const std::pair<uint64_t, std::string_view> counts[] = {
        {r.denegados, "gui.scan.no_permission"},
        {r.sin_permiso, "gui.scan.blocked"},
        {r.fallidos, "gui.scan.failed"},
    };
    for (const auto& [n, key] : counts)
        if (n != 0) problems.push_back(plural(lang, key, n));

    const i18n::Args totals = {{"files", plural(lang, "count.files", r.analizados)},
                               {"threats", plural(lang, "threats.count", r.con_amenaza)}};
    std::string status = i18n::tr_args(lang, "gui.scan.result", totals);
    for (const std::string& p : problems) status += "\n" + p;
    w.scan_status = std::move(status);

    std::vector<ScanThreatRow> rows;
    rows.reserve(r.amenazas.size());
    for (respuesta::Amenaza& a : r.amenazas)
        rows.push_back({threat_name(a.resultado.report, lang), std::move(a.ruta)});
    w.scan_threats = std::move(rows);

    std::string message = i18n::tr_args(lang, "gui.scan.done", totals);
    for (const std::string& p : problems) message += " \u00B7 " + p;
    w.message_text = std::move(message);
    w.message_is_error = r.con_amenaza > 0;
    out.reply_ended(w);

    // The scan may have quarantined files: refresh the counters and the list.
    if (r.con_amenaza > 0) {
        out.send(w, peticion::Estado{});
        out.send(w, peticion::ListarCuarentena{});
    }
}

std::vector<FindingRow> finding_rows(std::vector<records::Finding>& findings) {
    std::vector<FindingRow> rows;
    rows.reserve(findings.size());
    for (records::Finding& f : findings) rows.push_back({std::move(f.detail), std::move(f.title)});
    return rows;
}

void apply(RootState& w, Requests& out, respuesta::Rootkits& r, Lang lang) {
    const uint64_t n = r.report.findings.size();
    w.security_findings = finding_rows(r.report.findings);
    w.message_text = n > 0 ? i18n::tr_args(lang, "gui.rootkit.found", {{"findings", plural(lang, "count.findings", n)}})
                           : i18n::tr(lang, "gui.rootkit.none");
    w.message_is_error = n > 0;
    out.reply_ended(w);
}

void apply(RootState& w, Requests& out, respuesta::Integridad& r, Lang lang) {
    const uint64_t n = r.findings.size();
    w.security_findings = finding_rows(r.findings);
    w.message_text = n > 0
                         ? i18n::tr_args(lang, "gui.integrity.problems", {{"problems", plural(lang, "count.problems", n)}})
                         : i18n::tr(lang, "gui.integrity.ok");
    w.message_is_error = n > 0;
    out.reply_ended(w);
}

void apply(RootState& w, Requests& out, respuesta::Cuarentena& r, Lang) {
    std::vector<QuarantineRow> rows;
    rows.reserve(r.items.size());
    for (records::Item& item : r.items) {
        std::string threat = item.detections.empty() ? std::string("-") : std::move(item.detections.front().name);
        rows.push_back({std::move(item.id), std::move(item.original_path), std::move(threat)});
    }
    w.quarantine_count = clamp_count(rows.size());
    w.quarantine_rows = std::move(rows);
    out.reply_ended(w);
}

// The events page and the firewall page fill their own properties; here
// they end their request like every other reply.
void apply(RootState& w, Requests& out, respuesta::Eventos&, Lang) { out.reply_ended(w); }
void apply(RootState& w, Requests& out, respuesta::Cortafuegos&, Lang) { out.reply_ended(w); }

void apply(RootState& w, Requests& out, respuesta::Hecho& r, Lang) {
    w.message_text = std::move(r.texto);
    w.message_is_error = false;
    out.reply_ended(w);
    // A finished restore, delete, save or update changes what home and the
    // quarantine list show.
    out.send(w, peticion::Estado{});
    out.send(w, peticion::ListarCuarentena{});
}

void apply(RootState& w, Requests& out, respuesta::Error& r, Lang) {
    // The worker has already acted on a lost connection.
    w.message_text = std::move(r.texto);
    w.message_is_error = true;
    out.reply_ended(w);
}

}  // namespace

RequestSink channel_sink(Sender<PeticionTrabajador> tx) {
    return [tx = std::move(tx)](PeticionTrabajador p) mutable { return !tx.try_send(std::move(p)).has_value(); };
}

void raise_busy(RootState& w) {
    if (w.busy_count < std::numeric_limits<int32_t>::max()) ++w.busy_count;
    w.busy = w.busy_count > 0;
}

void lower_busy(RootState& w) {
    w.busy_count = w.busy_count > 0 ? w.busy_count - 1 : 0;
    w.busy = w.busy_count > 0;
}

bool Requests::send(RootState& w, PeticionTrabajador p) {
    const std::size_t tag = p.index();
    if (!sink_ || !sink_(std::move(p))) return false;
    in_flight_.push_back(tag);
    raise_busy(w);
    return true;
}

void Requests::reply_ended(RootState& w) {
    if (!in_flight_.empty()) in_flight_.pop_front();
    lower_busy(w);
}

bool Requests::status_outstanding() const {
    for (std::size_t tag : in_flight_)
        if (tag == kEstadoTag) return true;
    return false;
}

std::string grouped_digits(uint64_t n, Lang lang) {
    const std::string digits = std::to_string(n);
    const std::string_view sep = group_separator(lang);
    std::string out;
    out.reserve(digits.size() + (digits.size() / 3) * sep.size());
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += sep;
        out += digits[i];
    }
    return out;
}

int32_t clamp_count(uint64_t n) {
    constexpr auto top = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(n > top ? top : n);
}

std::string_view file_part(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void aplicar_respuesta(RootState& w, Requests& out, RespuestaTrabajador reply, Lang lang, const std::string&) {
    std::visit([&](auto& r) { apply(w, out, r, lang); }, reply);
}

void aplicar_estado(RootState& w, Requests& out, Receiver<RespuestaTrabajador>& replies, Lang lang,
                    const std::string& config_path) {
    // Only what is already waiting: a closed channel (the worker ended) is
    // as quiet as an empty one.
    while (auto reply = replies.try_recv().value) aplicar_respuesta(w, out, std::move(*reply), lang, config_path);
}

void aplicar_respuestas(RootState& w, Requests& out, Receiver<RespuestaTrabajador>& replies, ReplyTimer& timer) {
    aplicar_estado(w, out, replies, timer.lang, timer.config_path);
    ++timer.ticks;
    // Both tests see the window as the replies just left it.
    if (w.page == kPageFirewall && w.fw_countdown >= 0 && timer.ticks % ReplyTimer::kFirewallEvery == 0)
        out.send(w, peticion::EstadoCortafuegos{});
    // Status requests queued behind a long operation would only pile up.
    if (timer.ticks % ReplyTimer::kStatusEvery == 0 && !out.status_outstanding()) out.send(w, peticion::Estado{});
}

}  // namespace vorlandmere::gui
