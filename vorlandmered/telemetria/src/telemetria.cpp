/*
 * Turns detection events into uploads, with telemetry_collect as the common first step of the
 * preview and of the delivery. It builds records and sample references from the lines after the
 * saved position, and send_telemetry then reads each sample again and posts it, followed by the
 * batch of records. The position file ties the runs together: collection only reads it, and a
 * delivery writes it as its last act, so an early return leaves it as it was. Time limits and
 * trust roots are worked out from the configuration for each delivery. run_periodic knows nothing
 * of telemetry and just calls the function it is given.
 */
#include "vorlandmere/telemetria/telemetria.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/content/contenido.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/quarantine/event_log.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/records/json_record.hpp"
#include "vorlandmere/records/wording.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/telemetria/log_targets.hpp"

namespace vorlandmere::telemetria {

namespace {

using log_target::kTelemetria;

// The match is on the whole marker, so PEM sections with another label, such as private keys, are
// passed over.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// From this bound on, a sample's size is not looked at.
constexpr uint64_t kNoSizeTest = uint64_t{1} << 44;
// The preview and the upload must judge the same number of bytes, or they could disagree about
// whether a sample is text.
constexpr std::size_t kClassHead = 4096;

// There is no default case, so a compiler can warn when a new kind is not handled here. Whatever
// is not a hash or a rule counts as heuristic, which also keeps it from becoming a sample.
records::Origen origen_of(records::DetectionKind kind) {
    switch (kind) {
        case records::DetectionKind::Hash: return records::Origen::Firma;
        case records::DetectionKind::Rule: return records::Origen::Regla;
        case records::DetectionKind::Heuristic: break;
    }
    return records::Origen::Heuristica;
}

// Both letter cases pass. The digest becomes part of the upload's URL path without escaping, so
// nothing but hex digits may get through.
bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Whether a PEM certificate section decodes into a certificate.
bool decodes(std::string_view section) {
    // The BIO reads the section in place without copying it, and gets the length because a
    // string_view need not end in a NUL.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(section.data(), static_cast<int>(section.size())),
                                                  BIO_free);
    if (!bio) return false;
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) return false;
    X509_free(cert);
    return true;
}

// The certificate sections of `pem` in order, decoded or not.
std::vector<std::string_view> certificate_sections(std::string_view pem) {
    // The views point into `pem`, so the caller must keep that text alive while using them.
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
        const std::size_t end = pem.find(kEnd, at + kBegin.size());
        // Without another END marker no later section can be complete either, so the search is
        // over.
        if (end == std::string_view::npos) break;
        // A second BEGIN before the END means the first section is cut.
        const std::size_t next = pem.find(kBegin, at + kBegin.size());
        // With BEGIN a, BEGIN b, END b, the first pass finds the second BEGIN before the END and
        // moves on to it; only b is returned.
        if (next != std::string_view::npos && next < end) {
            at = next;
            continue;
        }
        out.push_back(pem.substr(at, end + kEnd.size() - at));
        at = end + kEnd.size();
    }
    return out;
}

// Whether a sample of this content may be sent: text never is. The class
// is told from the content's head.
bool sendable(std::string_view content_head, const SampleRef& sample) {
    return content::classify_content(content_head.substr(0, kClassHead), sample.path) != content::ContentKind::Text;
}

// A sample's content, decrypted and checked against its item; none when it
// may not be sent.
std::optional<std::string> read_sample(service::ServiceState& state, const SampleRef& sample) {
    // The item may have gone or changed since collection, so the content is judged again here, and
    // a failed read just means no sample.
    auto stored = quarantine::store_read(state.quarantine, sample.item_id);
    if (stored.is_err() || !sendable(stored.value().content, sample)) return std::nullopt;
    return std::move(stored.value().content);
}

// Whether read_sample would give the sample, holding only its head: the
// preview lists many samples and uploads none.
bool sample_readable(service::ServiceState& state, const SampleRef& sample) {
    auto head = quarantine::store_read_head(state.quarantine, sample.item_id, kClassHead);
    return head.is_ok() && sendable(head.value().content, sample);
}

void log_key(log::Level level, std::string_view key, const log::Fields& fields = {}) {
    log::event_key(level, kTelemetria, key, fields);
}

}  // namespace

std::optional<records::DatoDeteccion> telemetry_record_from_event(const records::SecurityEvent& event,
                                                                  std::string_view version, uint32_t serial) {
    if (event.detections.empty() || !event.sha256) return std::nullopt;
    // Starting at the first and replacing on >= keeps the last of equals: High, High gives the
    // second, while Critical, Low stays with the first.
    const records::Detection* chosen = &event.detections.front();
    for (const auto& d : event.detections)
        if (d.severity >= chosen->severity) chosen = &d;
    records::DatoDeteccion r;
    r.sha256 = *event.sha256;
    r.nombre = chosen->name;
    r.categoria = chosen->category;
    r.severidad = std::string(records::severity_name(chosen->severity));
    r.version = std::string(version);
    r.serie_firmas = serial;
    // The day as the event wrote it, at its own offset.
    const CivilTime c = to_civil(event.time);
    char day[32];
    std::snprintf(day, sizeof day, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
    r.fecha = day;
    r.origen = origen_of(chosen->kind);
    return r;
}

Result<PendingTelemetry, std::string> telemetry_collect(service::ServiceState& state, const TelemetrySetup& setup) {
    const auto cfg = state.current_config();
    if (!cfg) return err(i18n::t("svc.tel.no_config"));
    const auto engine = state.current_engine();
    // Without an engine the records carry serial 0 and collection still goes on.
    const uint32_t serie = engine ? engine->installed_serial() : 0;
    const config::Telemetria& tel = cfg->telemetria;

    auto read = cursor::cursor_read(setup.offset_file(), cfg->logging.events_file, cursor::kLinesPerRead);
    if (read.is_err()) return err(to_string(read.error()));
    const quarantine::EventsFile file = quarantine::events_file_read(read.value().text);

    PendingTelemetry out;
    // The cursor covers every line read, also those that give neither record nor sample, so a
    // saved position does not bring them back.
    out.cursor = read.value().cursor;
    out.unreadable = file.bad_lines;
    std::size_t taken = 0;
    for (const auto& event : file.events) {
        // The count is of parsed events, whether or not they give a record; the check comes before
        // the work, so exactly kLinesPerRead of them are handled.
        if (taken++ == cursor::kLinesPerRead) break;
        auto record = telemetry_record_from_event(event, service::kVersion, serie);
        if (!record) continue;
        if (event.action.kind == records::ActionKind::Quarantined && !event.action.id.empty() &&
            is_hex64(record->sha256)) {
            auto item = quarantine::store_get(state.quarantine, event.action.id);
            // The multiplication is reached only below 2^44 megabytes: 2^44 * 2^20 would be 2^64
            // and wrap to 0, refusing everything. A bound of 10 allows 10,485,760 bytes, that size
            // included.
            const bool wanted =
                item.is_ok() && record->origen != records::Origen::Heuristica && tel.enviar_muestras &&
                (tel.max_muestra_mb >= kNoSizeTest || item.value().size <= tel.max_muestra_mb * kMiB) &&
                std::none_of(tel.excluir_rutas.begin(), tel.excluir_rutas.end(), [&](const std::string& prefix) {
                    // An empty prefix would match every path and is skipped. The comparison is by
                    // bytes, so "/srv" also excludes "/srvdata/b".
                    return !prefix.empty() && event.path.compare(0, prefix.size(), prefix) == 0;
                });
            // The preview lists exactly what the send uploads: a sample whose
            // content the send would refuse (text) is not pending.
            SampleRef sample{record->sha256, event.action.id, item.is_ok() ? item.value().size : 0, event.path};
            // The order matters for cost: the head is decrypted only for samples that have passed
            // the cheaper tests.
            if (wanted && sample_readable(state, sample)) out.samples.push_back(std::move(sample));
        }
        // This comes last because it moves the record away, and the sample above still needs its
        // digest. The switch governs records only; samples have their own.
        if (tel.enabled) out.detecciones.push_back(std::move(*record));
    }
    return out;
}

red::PlazosAgente telemetry_plazos(uint64_t max_muestra_mb) {
    using namespace std::chrono;
    red::PlazosAgente p;
    p.apertura = seconds(30);
    p.inactividad = seconds(60);
    // The bound is capped before the cast and the multiplication, so a huge setting cannot turn
    // negative. 10 gives 300 + 1200 = 1500 s.
    p.total = seconds(300) + seconds(120) * static_cast<int64_t>(std::min<uint64_t>(max_muestra_mb, kMiB));
    return p;
}

std::vector<std::string> pem_certificates(std::string_view pem) {
    std::vector<std::string> out;
    // A section that does not decode is left out and the others are kept, so one bad entry does
    // not cost the whole bundle.
    for (auto section : certificate_sections(pem))
        if (decodes(section)) out.emplace_back(section);
    return out;
}

std::optional<red::Trust> telemetry_trust(const std::string& ca_file) {
    if (ca_file.empty()) return std::nullopt;
    auto text = read_file(ca_file);
    if (text.is_err()) {
        log_key(log::Level::Error, "svc.tel.ca_read_failed",
                {{"archivo", ca_file}, {"error", os_error_text(text.error().code)}});
        return std::nullopt;
    }
    const auto sections = certificate_sections(text.value());
    // Only the first section counts here, unlike in a system bundle: if it does not decode, a good
    // one after it does not help.
    if (sections.empty() || !decodes(sections.front())) {
        log_key(log::Level::Error, "svc.tel.bad_ca",
                {{"archivo", ca_file},
                 {"error", sections.empty() ? "no certificate section" : "the first certificate does not decode"}});
        return std::nullopt;
    }
    red::Trust trust;
    bool found = false;
    for (auto bundle : kSystemBundles) {
        auto bundle_text = read_file(std::string(bundle));
        if (bundle_text.is_err()) continue;
        const auto certs = pem_certificates(bundle_text.value());
        // A bundle without a single usable certificate is treated like a missing one and the next
        // path is tried. The first usable bundle ends the search; bundles are not merged.
        if (certs.empty()) continue;
        for (const auto& c : certs) trust.roots_pem += c + "\n";
        found = true;
        break;
    }
    // This is only a warning: the configured certificate then stands as the sole root.
    if (!found) log_key(log::Level::Warn, "svc.tel.no_system_roots", {{"archivo", ca_file}});
    // A section ends right at its END marker, so the newline keeps it apart from whatever follows.
    trust.roots_pem += std::string(sections.front()) + "\n";
    return trust;
}

// The paths added later begin with '/', so a trailing one would be doubled. An address of slashes
// alone becomes empty.
std::string base_address(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

Result<records::Entrega, std::string> send_telemetry(service::ServiceState& state, const TelemetrySetup& setup,
                                                     const red::StopFlag& stop) {
    const auto cfg = state.current_config();
    if (!cfg) return err(i18n::t("svc.tel.no_config"));
    const config::Telemetria& tel = cfg->telemetria;
    VL_TRY(PendingTelemetry pending, telemetry_collect(state, setup));

    const red::Agente agent = red::crear_agente(telemetry_plazos(tel.max_muestra_mb), telemetry_trust(tel.ca_file), stop);
    const std::string base = base_address(tel.url);
    records::Entrega sent;

    for (const auto& sample : pending.samples) {
        // Looked at before each sample, so a stop does not have to wait for another decryption and
        // upload.
        if (stop->load()) return err(i18n::t("svc.red.stopped"));
        // One sample in memory at a time: read, judged, sent, freed.
        std::optional<std::string> content = read_sample(state, sample);
        if (!content) continue;
        auto reply = agent.post(base + "/v1/muestras/" + sample.sha256, "application/octet-stream", std::move(*content));
        // One failed sample neither ends the delivery nor holds the position back; the remaining
        // samples and the batch still go out.
        if (reply.is_err()) {
            log_key(log::Level::Debug, "svc.tel.sample_failed",
                    {{"sha256", sample.sha256}, {"error", reply.error().text}});
            continue;
        }
        ++sent.muestras;
        log_key(log::Level::Debug, "svc.tel.sample_sent", {{"sha256", sample.sha256}});
    }
    // A stop during the last upload shows up there as a failed sample and leaves the loop
    // normally. Without this check the delivery would go on to the batch and the position.
    if (stop->load()) return err(i18n::t("svc.red.stopped"));

    if (tel.enabled && !pending.detecciones.empty()) {
        records::Lote lote;
        lote.detecciones = std::move(pending.detecciones);
        auto written = records::json::table_of<records::Lote>().write(lote);
        if (written.is_err()) return err(i18n::t("svc.tel.detections_failed", {{"error", records::word(written.error())}}));
        std::string body = written.value().dump();
        auto reply = agent.post(base + "/v1/detecciones", "application/json", std::move(body));
        if (reply.is_err()) {
            // A stop gets its own text, so the caller does not see it as a failed batch.
            if (reply.error().stopped) return err(i18n::t("svc.red.stopped"));
            return err(i18n::t("svc.tel.detections_failed", {{"error", reply.error().text}}));
        }
        // Counted from lote, since the pending list was moved into it and no longer holds the
        // records.
        sent.detecciones = lote.detecciones.size();
        log_key(log::Level::Debug, "svc.tel.reported", {{"n", std::to_string(sent.detecciones)}});
    }

    // Also reached when there was nothing to post, so lines without detections are not read again
    // at each delivery.
    cursor::cursor_save(setup.offset_file(), pending.cursor);
    // Reported only once the batch is through; earlier, each preview or failed attempt would log
    // the same lines again.
    quarantine::log_unreadable_events(pending.unreadable, cfg->logging.events_file);
    return sent;
}

std::chrono::minutes delivery_period(uint64_t interval_minutes) {
    // Clamped while still unsigned, so a huge value becomes 1440 and cannot turn negative in the
    // cast.
    return std::chrono::minutes(static_cast<int64_t>(std::clamp<uint64_t>(interval_minutes, 15, 1440)));
}

void run_periodic(const std::function<std::chrono::minutes()>& period, const TelemetrySetup& setup,
                  const std::atomic<bool>& stop, const std::function<void()>& deliver) {
    using namespace std::chrono;
    constexpr milliseconds kSlice{500};
    const auto sleep = setup.sleep ? setup.sleep : [](milliseconds d) { std::this_thread::sleep_for(d); };
    for (;;) {
        // The deadline is set after the previous delivery has returned, so the period runs from
        // its end and deliveries never overlap or pile up.
        const auto deadline = setup.now() + period();
        for (auto now = setup.now(); now < deadline; now = setup.now()) {
            if (stop.load()) return;
            // With 1200 ms left the sleeps are 500, 500 and 200 ms. Rounding up matters at the
            // end: 0.4 ms left would otherwise become a sleep of 0 and a busy loop.
            sleep(std::min(kSlice, ceil<milliseconds>(deadline - now)));
        }
        // A stop set during the last slice is not seen by the inner loop, which ends as soon as
        // the deadline has passed.
        if (stop.load()) return;
        deliver();
    }
}

}  // namespace vorlandmere::telemetria
