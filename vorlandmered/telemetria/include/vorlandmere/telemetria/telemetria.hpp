// Telemetry: the service's optional, anonymous report of what it detected.
//
// A collection reads up to 500 new lines of the events file from the
// module's own saved position and turns each detection event into one small
// record (hash, threat name, category, severity, version, signature serial,
// day); a quarantined file detected by a signature or a rule may also become
// a sample. Collection only notes each sample's digest, item id and recorded
// size: a delivery decrypts one sample right before its upload and frees it
// after, so memory holds at most one sample at a time. A delivery uploads
// the samples, posts the batch, and only then saves the position, so a stop
// or a failed batch sends the same events again next time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/cursor/cursor.hpp"
#include "vorlandmere/records/security_event.hpp"
#include "vorlandmere/records/telemetry.hpp"
#include "vorlandmere/red/agent.hpp"
#include "vorlandmere/service/modules.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::telemetria {

inline constexpr std::string_view kStateDir = config::kStateDir;
inline constexpr std::string_view kOffsetFile = "telemetria/eventos.offset";
inline constexpr uint64_t kMiB = 1048576;

// The system certificate bundles, in the order they are looked for.
inline constexpr std::string_view kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// A sample as collection notes it; the content is read at upload.
struct SampleRef {
    std::string sha256;   // the record's digest, 64 hex digits
    std::string item_id;  // the quarantine item
    uint64_t bytes = 0;   // the item's recorded size
    std::string path;     // the event's path, for the content class
    bool operator==(const SampleRef&) const = default;
};

struct PendingTelemetry {
    std::vector<records::DatoDeteccion> detecciones;
    std::vector<SampleRef> samples;
    cursor::EventsCursor cursor;
    uint64_t unreadable = 0;  // event lines that were not valid events
};

struct TelemetrySetup {
    std::string state_dir = std::string(kStateDir);
    // The periodic thread's time: the monotonic clock and the sleep of one
    // slice. Tests drive both.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the real sleep

    std::string offset_file() const { return state_dir + "/" + std::string(kOffsetFile); }
};

// The record of one event: none without detections or without a digest.
// The chosen detection is the gravest, the last of equals.
std::optional<records::DatoDeteccion> telemetry_record_from_event(const records::SecurityEvent& event,
                                                                  std::string_view version, uint32_t serial);

// Reads and never writes. The error is the events file's, as text.
Result<PendingTelemetry, std::string> telemetry_collect(service::ServiceState& state,
                                                        const TelemetrySetup& setup = {});

// One complete delivery; the error is the text the caller shows.
Result<records::Entrega, std::string> send_telemetry(service::ServiceState& state, const TelemetrySetup& setup,
                                                     const red::StopFlag& stop);

// The agent's durations: 30 s, 60 s, 300 s + 120 s per megabyte of the
// sample bound (the bound taken up to 1,048,576).
red::PlazosAgente telemetry_plazos(uint64_t max_muestra_mb);

// The trust roots of a delivery from `ca_file`, logging what goes wrong:
// none for an empty, unreadable or certificate-less file; otherwise the
// first system bundle's certificates followed by the file's first one.
std::optional<red::Trust> telemetry_trust(const std::string& ca_file);

// `url` without its trailing '/' characters.
std::string base_address(std::string_view url);

// The certificate sections of a PEM text that decode, each as PEM text.
std::vector<std::string> pem_certificates(std::string_view pem);

// The period between deliveries: interval_minutes kept within 15 and 1440.
std::chrono::minutes delivery_period(uint64_t interval_minutes);

// The thread's loop: waits one period (read anew each time from `period`)
// in slices of at most 0.5 s, looking at `stop` between them, then runs
// `deliver`; ends once `stop` is set.
void run_periodic(const std::function<std::chrono::minutes()>& period, const TelemetrySetup& setup,
                  const std::atomic<bool>& stop, const std::function<void()>& deliver);

// Starts the thread "telemetria" when records or samples are switched on
// and `url` is set; otherwise a handle without a thread.
service::ModuleHandle telemetria_start(const service::StatePtr& state, const TelemetrySetup& setup = {});

// Fills the start hook and the collection and delivery operations.
void install_telemetry_hooks(service::ModuleHooks& hooks, TelemetrySetup setup = {});

}  // namespace vorlandmere::telemetria
