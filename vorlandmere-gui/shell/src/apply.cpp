#include "vorlandmere/gui/apply.hpp"
#include "vorlandmere/gui/desfase.hpp"
#include "vorlandmere/gui/worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <type_traits>
#include <utility>

#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/accion_texto.hpp"
#include "vorlandmere/client/hallazgo_texto.hpp"
#include "vorlandmere/client/regla_texto.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::gui {

namespace {

using i18n::Lang;

constexpr std::size_t kEstadoTag = 0;  // index of peticion::Estado
static_assert(std::is_same_v<std::variant_alternative_t<kEstadoTag, PeticionTrabajador>, peticion::Estado>);
constexpr std::size_t kAnalizarTag = 1;
static_assert(std::is_same_v<std::variant_alternative_t<kAnalizarTag, PeticionTrabajador>, peticion::Analizar>);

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
    if (w.status_stale || w.status_unknown) {
        // The service is back: what was said of its loss no longer holds.
        w.status_stale = false;
        w.status_unknown = false;
        if (w.message_text == i18n::tr(lang, "gui.no_backend") || w.message_text == i18n::tr(lang, "gui.no_service")) {
            w.message_text.clear();
            w.message_is_error = false;
        }
    }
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
                                   {"folder", std::string(folder_part(r.ruta))}});
}

// The name shown for a file: its most severe detection, the last of equals.
std::string threat_name(const records::ScanReport& report, Lang lang) {
    const records::Detection* best = nullptr;
    for (const records::Detection& d : report.detections)
        if (!best || d.severity >= best->severity) best = &d;
    return best ? best->name : i18n::tr(lang, "gui.scan.unnamed_threat");
}

bool scanned_in_part(const records::ScanReport& report) { return !report.incomplete.empty() || report.timed_out; }

// What could not be scanned of a file, as the engine noted it, on one line.
std::string partial_notes(const records::ScanReport& report) {
    std::string out;
    for (const std::string& note : report.incomplete) {
        if (!out.empty()) out += "; ";
        out += note;
    }
    return out;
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
    // Scanned only in part is not clean: said beside the totals, as the
    // command line does.
    if (!r.parciales.empty())
        problems.push_back(i18n::tr_args(lang, "cli.scan.partial_total", {{"n", std::to_string(r.parciales.size())}}));

    const i18n::Args totals = {{"files", plural(lang, "count.files", r.analizados)},
                               {"threats", plural(lang, "threats.count", r.con_amenaza)}};
    std::string status = i18n::tr_args(lang, "gui.scan.result", totals);
    // A stopped scan says so first: the totals are of part of the files.
    if (r.detenido) status += "\n" + i18n::tr(lang, "gui.scan.stopped_line");
    for (const std::string& p : problems) status += "\n" + p;
    w.scan_status = std::move(status);

    std::vector<ScanThreatRow> rows;
    rows.reserve(r.amenazas.size() + r.parciales.size());
    for (respuesta::Amenaza& a : r.amenazas) {
        std::string outcome = client::texto_accion(a.resultado.action, lang);
        if (scanned_in_part(a.resultado.report)) outcome += " \u00B7 " + i18n::tr(lang, "gui.scan.partial_row");
        rows.push_back({threat_name(a.resultado.report, lang), std::move(a.ruta), std::move(outcome), false});
    }
    for (respuesta::Amenaza& a : r.parciales)
        rows.push_back({i18n::tr(lang, "gui.scan.partial_row"), std::move(a.ruta), partial_notes(a.resultado.report), true});
    w.scan_threats = std::move(rows);

    std::string message = i18n::tr_args(lang, r.detenido ? "gui.scan.stopped" : "gui.scan.done", totals);
    for (const std::string& p : problems) message += " \u00B7 " + p;
    w.message_text = std::move(message);
    // A file scanned only in part is not clean either.
    w.message_is_error = r.con_amenaza > 0 || !r.parciales.empty();
    out.reply_ended(w);

    // The scan may have quarantined files: refresh the counters and the list.
    if (r.con_amenaza > 0) {
        out.send(w, peticion::Estado{});
        out.send(w, peticion::ListarCuarentena{});
    }
}

// The service writes findings in its own language; the rows are the
// window's.
std::vector<FindingRow> finding_rows(std::vector<records::Finding>& findings, Lang lang) {
    std::vector<FindingRow> rows;
    rows.reserve(findings.size());
    for (records::Finding& f : findings) {
        records::Finding shown = client::traducir_hallazgo(std::move(f), lang);
        rows.push_back({std::move(shown.detail), std::move(shown.title)});
    }
    return rows;
}

void apply(RootState& w, Requests& out, respuesta::Rootkits& r, Lang lang) {
    const uint64_t n = r.report.findings.size();
    w.security_findings = finding_rows(r.report.findings, lang);
    w.message_text = n > 0 ? i18n::tr_args(lang, "gui.rootkit.found", {{"findings", plural(lang, "count.findings", n)}})
                           : i18n::tr(lang, "gui.rootkit.none");
    w.message_is_error = n > 0;
    out.reply_ended(w);
}

void apply(RootState& w, Requests& out, respuesta::Integridad& r, Lang lang) {
    const uint64_t n = r.findings.size();
    w.security_findings = finding_rows(r.findings, lang);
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

void apply(RootState& w, Requests& out, respuesta::Eventos& r, Lang lang) {
    std::vector<EventRow> rows;
    rows.reserve(r.eventos.size());
    // The reply lists events oldest first; the page shows the newest on top.
    for (auto e = r.eventos.rbegin(); e != r.eventos.rend(); ++e) rows.push_back(event_row(*e, lang));
    w.event_rows = std::move(rows);
    ++w.event_replies;
    out.reply_ended(w);
}

// Everything the window needs to know beyond the reply itself.
struct Context {
    const std::string& config_path;
    config::Config* config_ventana;
};

std::string firewall_detail(const records::FirewallEstado& e, Lang lang) {
    if (!e.activo) return {};
    std::string line = i18n::tr(lang, "fw.mode") + ": " +
                       i18n::tr(lang, e.modo == "principal" ? "fw.mode.main" : "fw.mode.complementary");
    if (!e.otros.empty()) {
        line += " \u2014 " + i18n::tr(lang, "fw.others") + ": ";
        for (std::size_t i = 0; i < e.otros.size(); ++i) line += (i ? ", " : "") + e.otros[i];
    }
    return line + "\n" + plural(lang, "fw.count.rules", e.reglas) + " \u00B7 " +
           plural(lang, "fw.count.exceptions", e.excepciones) + " \u00B7 " + plural(lang, "fw.count.c2", e.c2);
}

std::string firewall_notes(const records::FirewallEstado& e, Lang lang) {
    std::vector<std::string> notes;
    // A reverted change is told by its own card, with the entries and the
    // button that applies them again.
    if (e.error) notes.push_back(i18n::tr(lang, "fw.error") + ": " + *e.error);
    if (!e.nft_disponible) notes.push_back(i18n::tr(lang, "fw.no_nft"));
    std::string out;
    for (std::size_t i = 0; i < notes.size(); ++i) out += (i ? "\n" : "") + notes[i];
    return out;
}

// The saved entries the lists in force lack, each as its list shows it,
// rules first, then exceptions, then blocked addresses.
template <class Shown>
std::vector<std::string> not_in_force(const RootState::FirewallLists& saved, const RootState::FirewallLists& in_force,
                                      const Shown& shown_rule) {
    std::vector<std::string> out;
    const auto missing = [&](const std::vector<std::string>& list, const std::vector<std::string>& from, bool rule) {
        for (const std::string& entry : list)
            if (std::find(from.begin(), from.end(), entry) == from.end()) out.push_back(rule ? shown_rule(entry) : entry);
    };
    missing(saved.reglas, in_force.reglas, true);
    missing(saved.excepciones, in_force.excepciones, false);
    missing(saved.bloqueadas, in_force.bloqueadas, false);
    return out;
}

// The firewall section of the file as it is now, so lists changed
// elsewhere show too; the window's working copy follows it. An unreadable
// file gives nothing rather than the factory defaults, which would look
// like rules that are in force.
std::optional<config::Firewall> firewall_file(const Context& ctx) {
    auto section = seccion_cortafuegos(ctx.config_path);
    if (section && ctx.config_ventana) ctx.config_ventana->firewall = *section;
    return section;
}

// The three lists the page edits, rules in display words.
void show_lists(RootState& w, config::Firewall section, Lang lang) {
    std::vector<std::string> rules;
    rules.reserve(section.reglas.size());
    for (const std::string& rule : section.reglas) rules.push_back(client::describir_regla(rule, lang == Lang::Es));
    w.fw_rules = std::move(rules);
    w.fw_exceptions = std::move(section.excepciones);
    w.fw_blocked = std::move(section.bloqueadas);
}

void apply(RootState& w, Requests& out, respuesta::Cortafuegos& r, Lang lang, const Context& ctx) {
    const records::FirewallEstado& e = r.estado;
    // The notice line still holds the pending request only while nothing
    // else was written there since.
    if (w.fw_notice_pending && w.message_text != w.fw_pending_text) w.fw_notice_pending = false;
    // The file as the worker read it with the state, not as it is now: a
    // revert since then puts it back, and the change seen pending would be
    // lost.
    const std::optional<config::Firewall> file = std::move(r.archivo);
    if (file && ctx.config_ventana) ctx.config_ventana->firewall = *file;
    config::Firewall section = file ? *file : config::Firewall{};  // empty lists, unlike the defaults

    w.fw_enabled = e.habilitado;
    w.fw_active = e.activo;
    w.running_as_root = ::geteuid() == 0;
    // A change reverted for lack of confirmation shows as off.
    const char* state = e.activo                             ? "fw.state.on"
                        : (!e.habilitado || e.sin_confirmar || e.revertido) ? "fw.state.off"
                                                             : "fw.state.on_not_loaded";
    w.fw_state_line = i18n::tr_args(lang, "gui.fw.state_line",
                                    {{"title", i18n::tr(lang, "fw.title")}, {"state", i18n::tr(lang, state)}});
    w.fw_detail = firewall_detail(e, lang);
    w.fw_notes = firewall_notes(e, lang);
    if (e.pendiente_segundos) {
        const uint64_t v = *e.pendiente_segundos;
        w.fw_countdown = v < (uint64_t{1} << 31) ? static_cast<int32_t>(v) : 0;
        w.fw_pending_text = i18n::tr_args(lang, "gui.fw.pending_confirm", {{"secs", std::to_string(v)}});
    } else {
        w.fw_countdown = -1;
    }

    const bool espanol = lang == Lang::Es;
    const auto shown_rule = [espanol](const std::string& rule) { return client::describir_regla(rule, espanol); };
    const RootState::FirewallLists saved{section.reglas, section.excepciones, section.bloqueadas};
    if (e.pendiente_segundos && file.has_value()) w.fw_pending_lists = saved;
    // Reverted: the file still holds the change (a service that leaves it),
    // or the service said it reverted one this window saw pending.
    const bool reverted = !e.pendiente_segundos && (e.sin_confirmar || (e.revertido && w.fw_pending_lists));
    if (file.has_value() && !e.pendiente_segundos && !e.sin_confirmar) w.fw_in_force = saved;
    w.fw_reverted = reverted;
    const RootState::FirewallLists* reverted_lists = e.sin_confirmar ? (file.has_value() ? &saved : nullptr)
                                                   : w.fw_pending_lists ? &*w.fw_pending_lists
                                                                        : nullptr;
    w.fw_not_in_force = reverted && reverted_lists && w.fw_in_force
                            ? not_in_force(*reverted_lists, *w.fw_in_force, shown_rule)
                            : std::vector<std::string>{};
    // Confirmed, or nothing reverted: nothing is left to apply again.
    if (!e.pendiente_segundos && !reverted) w.fw_pending_lists.reset();

    show_lists(w, std::move(section), lang);
    w.fw_throttled = std::move(r.estado.castigados);
    std::vector<C2Row> c2;
    c2.reserve(r.estado.c2_lista.size());
    for (std::string& line : r.estado.c2_lista) c2.push_back(c2_row(std::move(line)));
    w.fw_c2_rows = std::move(c2);

    // A change waiting for confirmation comes to the front, whatever the
    // user was looking at: unconfirmed, it reverts by itself.
    if (e.pendiente_segundos && w.page != kPageFirewall) w.page = kPageFirewall;
    if (r.mensaje) {
        w.message_text = std::move(*r.mensaje);
        w.message_is_error = e.error.has_value();
        // An apply's reply names the seconds left only while the change is
        // pending (an error would come first).
        w.fw_notice_pending = e.pendiente_segundos && !e.error;
    } else if (w.fw_notice_pending) {
        if (e.pendiente_segundos) {
            // The same deadline as the banner's, read from the same reply.
            w.message_text = w.fw_pending_text;
        } else {
            // Ended without this window's confirm or revert: reverted by
            // itself, or confirmed from elsewhere.
            const bool self_reverted = e.sin_confirmar || e.revertido;
            w.message_text = i18n::tr(lang, self_reverted ? "gui.fw.self_reverted" : "fw.confirmed");
            w.message_is_error = self_reverted;
            w.fw_notice_pending = false;
        }
    }
    out.reply_ended(w);
}


void apply(RootState& w, Requests& out, respuesta::Hecho& r, Lang lang, const Context& ctx) {
    w.message_text = std::move(r.texto);
    w.message_is_error = false;
    // Without the service no firewall reply follows a saved edit: the
    // lists show the file as it now is.
    if (w.status_unknown || w.status_stale)
        if (auto file = firewall_file(ctx)) show_lists(w, std::move(*file), lang);
    out.reply_ended(w);
    // A finished restore, delete, save or update changes what home and the
    // quarantine list show.
    out.send(w, peticion::Estado{});
    out.send(w, peticion::ListarCuarentena{});
}

// The notice line says the service is missing (`key`), unless it tells of
// an edit just saved for the service's start, which says as much.
void tell_service_missing(RootState& w, Lang lang, std::string_view key) {
    if (w.message_text == i18n::tr(lang, "gui.saved_service_down")) return;
    w.message_text = i18n::tr(lang, key);
    w.message_is_error = true;
}

void apply(RootState& w, Requests& out, respuesta::Error& r, Lang lang, const Context& ctx) {
    // The worker has already acted on a lost connection. The loss of the
    // service is said in the window's words, not as the system error that
    // showed it, and the home page keeps the last state it had, marked.
    // A service never reached is said to be not running, and home shows
    // no state at all.
    if (r.sin_servicio && (r.conexion_perdida || w.status_stale)) {
        tell_service_missing(w, lang, "gui.no_backend");
        w.status_stale = true;
        w.home_state_detail = i18n::tr(lang, "gui.state.stale");
    } else if (r.sin_servicio) {
        mostrar_sin_servicio(w, lang);
    } else {
        w.message_text = std::move(r.texto);
        w.message_is_error = true;
    }
    // The firewall page without the service: the lists of the file, said
    // to be unverified, and nothing of the machine's state.
    if (r.sin_servicio && r.cortafuegos) {
        if (auto file = firewall_file(ctx)) show_lists(w, std::move(*file), lang);
        w.fw_state_line = i18n::tr_args(lang, "gui.fw.state_line",
                                        {{"title", i18n::tr(lang, "fw.title")}, {"state", i18n::tr(lang, "gui.fw.not_verified")}});
        w.fw_active = false;
        w.fw_detail.clear();
        w.fw_notes.clear();
        w.fw_throttled.clear();
        w.fw_c2_rows.clear();
    }
    // A path scan that could not start ends here: the scan page takes a
    // new one.
    if (out.oldest_is(kAnalizarTag)) w.scanning = false;
    out.reply_ended(w);
}

// Replies that need nothing beyond themselves.
template <class R>
void apply(RootState& w, Requests& out, R& r, Lang lang, const Context&) {
    apply(w, out, r, lang);
}

}  // namespace

void mostrar_sin_servicio(RootState& w, Lang lang) {
    tell_service_missing(w, lang, "gui.no_service");
    w.status_unknown = true;
    w.home_state = kHomeAttention;
    w.home_state_title = i18n::tr(lang, "gui.state.unknown");
    w.home_state_detail = i18n::tr(lang, "gui.no_service");
    w.realtime_on = false;
    w.sensors_on = false;
    w.watched_text.clear();
    w.signatures_text = "\u2014";
    w.rootkit_text = "\u2014";
    w.rule_count = 0;
    w.quarantine_count = 0;
}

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

std::string_view folder_part(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

C2Row c2_row(std::string line) {
    const std::vector<std::string_view> words = utf8::split_whitespace(line);
    std::string address = words.empty() ? std::string() : std::string(words.front());
    return {std::move(address), std::move(line)};
}

namespace {

const std::string& text_at(const nlohmann::ordered_json& obj, const char* key) {
    static const std::string empty;
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
}

bool starts_with_prefix(std::string_view r, std::string_view head) {
    return r.size() >= head.size() + 2 && r.substr(0, head.size()) == head && r.substr(head.size(), 2) == ": ";
}

}  // namespace

std::string event_time_text(std::string_view time) {
    auto parsed = parse_rfc3339(time);
    if (!parsed.is_ok()) return std::string(time);
    int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::tm tm{};
    const auto secs = static_cast<std::time_t>(parsed->unix_seconds);
    if (localtime_r(&secs, &tm)) {
        year = int64_t{tm.tm_year} + 1900;
        month = static_cast<unsigned>(tm.tm_mon + 1);
        day = static_cast<unsigned>(tm.tm_mday);
        hour = static_cast<unsigned>(tm.tm_hour);
        minute = static_cast<unsigned>(tm.tm_min);
        second = static_cast<unsigned>(tm.tm_sec);
    } else {
        const CivilTime c = to_civil(parsed->with_offset(desfase_local()));
        year = c.year;
        month = c.month, day = c.day, hour = c.hour, minute = c.minute, second = c.second;
    }
    if (year < -9999 || year > 9999) return std::string(time);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u/%02u %02u:%02u:%02u", day, month, hour, minute, second);
    return buf;
}

EventRow event_row(const nlohmann::ordered_json& event, Lang lang) {
    EventRow row;
    static constexpr std::pair<std::string_view, std::pair<const char*, int32_t>> kActions[] = {
        {"alerted", {"gui.event.alerted", 0}},
        {"blocked", {"gui.event.blocked", 1}},
        {"quarantined", {"gui.event.quarantined", 1}},
        {"killed_process", {"gui.event.killed_process", 1}},
        {"protected_blocked", {"gui.event.protected_blocked", 1}},
        {"quarantine_failed", {"gui.event.quarantine_failed", 2}},
    };
    const std::string& action = text_at(event, "action");
    // An action word this window does not know is shown as it came, and it
    // comes from outside like the path: its control characters escaped.
    row.action_text = log::escape_control(action);
    for (const auto& [name, shown] : kActions)
        if (action == name) {
            row.action_text = i18n::tr(lang, shown.first);
            row.level = shown.second;
        }

    const std::string& path = text_at(event, "path");
    std::string_view file = path, folder;
    const std::size_t slash = path.rfind('/');
    // A check's process line names a process, not a file: it is shown
    // whole, with no folder cut from it.
    if (slash != std::string::npos && slash + 1 < path.size() && !client::es_linea_de_proceso(path)) {
        folder = slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
        file = std::string_view(path).substr(slash + 1);
    }
    row.file_name = log::escape_control(file);
    row.folder = log::escape_control(folder);

    std::vector<std::string_view> names;
    if (event.is_object())
        if (auto d = event.find("detections"); d != event.end() && d->is_array())
            for (const auto& det : *d) {
                if (!det.is_object()) continue;
                auto n = det.find("name");
                if (n == det.end() || !n->is_string()) continue;
                const std::string& name = n->get_ref<const std::string&>();
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            }
    for (std::size_t i = 0; i < names.size(); ++i)
        row.threat_names += (i ? ", " : "") + log::escape_control(client::nombre_deteccion(names[i], lang));

    std::string_view reason = text_at(event, "reason");
    if (starts_with_prefix(reason, path))
        reason.remove_prefix(path.size() + 2);
    else if (starts_with_prefix(reason, folder))
        reason.remove_prefix(folder.size() + 2);
    if (reason.find("(os error 2)") != std::string_view::npos)
        row.reason_text = i18n::tr(lang, "gui.event.motivo_no_existe");
    else if (reason.find("(os error 13)") != std::string_view::npos || reason.find("(os error 1)") != std::string_view::npos)
        row.reason_text = i18n::tr(lang, "gui.event.motivo_permiso");
    else
        row.reason_text = log::escape_control(reason);

    row.time_text = log::escape_control(event_time_text(text_at(event, "time")));
    return row;
}

void aplicar_respuesta(RootState& w, Requests& out, RespuestaTrabajador reply, Lang lang,
                       const std::string& config_path, config::Config* config_ventana) {
    const Context ctx{config_path, config_ventana};
    std::visit([&](auto& r) { apply(w, out, r, lang, ctx); }, reply);
}

void aplicar_estado(RootState& w, Requests& out, Receiver<RespuestaTrabajador>& replies, Lang lang,
                    const std::string& config_path, config::Config* config_ventana) {
    // Only what is already waiting: a closed channel (the worker ended) is
    // as quiet as an empty one.
    while (auto reply = replies.try_recv().value)
        aplicar_respuesta(w, out, std::move(*reply), lang, config_path, config_ventana);
}

void aplicar_respuestas(RootState& w, Requests& out, Receiver<RespuestaTrabajador>& replies, ReplyTimer& timer) {
    aplicar_estado(w, out, replies, timer.lang, timer.config_path, timer.config_ventana);
    ++timer.ticks;
    // Both tests see the window as the replies just left it.
    if (w.page == kPageFirewall && w.fw_countdown >= 0 && timer.ticks % ReplyTimer::kFirewallEvery == 0)
        out.send(w, peticion::EstadoCortafuegos{});
    // Status requests queued behind a long operation would only pile up.
    if (timer.ticks % ReplyTimer::kStatusEvery == 0 && !out.status_outstanding()) out.send(w, peticion::Estado{});
}

}  // namespace vorlandmere::gui
