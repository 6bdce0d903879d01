// The filter's engine and mail settings, shared by every connection, and the
// two ways they are replaced while the filter runs: SIGHUP (the whole
// configuration's `engine` and `mail` sections) and the signature watcher
// (the engine only, when the files of the signature folders changed). A new
// engine is installed only when it loses no signatures the current one has.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/records/scan_report.hpp"

namespace vorlandmere::mail {

// The mail settings a session reads; immutable once built.
struct MailRuntime {
    std::chrono::nanoseconds scan_timeout{0};
    uint64_t max_message_bytes = 0;  // 0: no limit
    bool add_status_header = true;
    config::MailAction action = config::MailAction::Reject;
    bool operator==(const MailRuntime&) const = default;
};

MailRuntime mail_runtime(const config::Mail& mail);

// One regular file (links followed) directly inside a signature folder.
struct SignatureStamp {
    std::string path;  // folder joined with the entry's name
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    uint64_t inode = 0;
    bool operator==(const SignatureStamp&) const = default;
};

using SignatureSnapshot = std::vector<SignatureStamp>;

// The stamps of `signatures_dir` and `local_rules_dir`, not recursive,
// sorted by path component by component. A folder that cannot be listed
// and an entry whose metadata cannot be read add nothing.
SignatureSnapshot signature_folder_snapshot(const config::Engine& settings);

// Why a reload did not happen.
struct MilterReloadError {
    enum class Kind : uint8_t { Config, ConfigMissing, Engine, Rejected, DirUnreadable, NoSignatures };
    Kind kind = Kind::NoSignatures;
    config::ConfigError config;       // Config
    records::EngineError engine;      // Engine
    std::string path;                 // ConfigMissing
    std::vector<std::string> files;   // Rejected
    std::string dir;                  // DirUnreadable
    std::string error;                // DirUnreadable
    bool operator==(const MilterReloadError&) const = default;
};

// The text the logs show, in the process language.
std::string reload_error_text(const MilterReloadError& e);

struct Reloaded {
    std::size_t hashes = 0;
    std::size_t rules = 0;
    bool operator==(const Reloaded&) const = default;
};
using ReloadOutcome = std::variant<Reloaded, MilterReloadError>;
// The watcher's third outcome: the folders are as last recorded.
struct Unchanged {
    bool operator==(const Unchanged&) const = default;
};
using WatchOutcome = std::variant<Unchanged, Reloaded, MilterReloadError>;

using EngineLoader = std::function<Result<core::ScanEngine, records::EngineError>(const config::Engine&)>;

// One per process. Lock order: `report_mu`, then `reload_mu`, then `current_mu`;
// `current_mu` is held only to copy or swap the two references, never while
// an engine loads.
struct milter_engine_holder {
    mutable std::shared_mutex current_mu;
    std::shared_ptr<const core::ScanEngine> engine;
    std::shared_ptr<const MailRuntime> settings;

    // Held by the reloading threads across a reload and its log line, so
    // the log states the reloads in the order the engines were put in
    // place and its last line describes the engine in use.
    std::mutex report_mu;
    std::mutex reload_mu;
    config::Engine engine_settings;  // what the current engine was loaded from
    SignatureSnapshot snapshot;      // the folders as last recorded

    EngineLoader load;  // core::load_engine; tests put their own
};

using EngineHolderPtr = std::shared_ptr<milter_engine_holder>;

// The snapshot, the engine from `engine`, the runtime from `mail`. `load`
// defaults to the engine's own loader.
Result<EngineHolderPtr, records::EngineError> build_engine_holder(const config::Config& c, EngineLoader load = {});

struct CurrentEngine {
    std::shared_ptr<const core::ScanEngine> engine;
    std::shared_ptr<const MailRuntime> settings;
};
// Both references as they are now; a reload later does not change them.
CurrentEngine engine_holder_current(const milter_engine_holder& holder);

// Accepts `next` unless its folder could not be read, it rejected a package
// that `current` had not, or it has no signatures while `current` had some.
Result<void, MilterReloadError> check_reload_request(const core::ScanEngine& next, const core::ScanEngine& current,
                                                     const std::string& signatures_dir);

// The configuration for a SIGHUP reload. A missing file is an error here,
// never the factory defaults.
Result<config::Config, MilterReloadError> read_config_for_reload(const std::string& path);

// Engine and `mail` settings from `next`; `mail.enabled`, `mail.listen` and
// the logging stay as started.
ReloadOutcome reload_engine_holder(milter_engine_holder& holder, const config::Config& next);

// The engine again from the stored settings when the folders changed. The
// new snapshot is stored before loading, so a failed load is not retried
// until the folders change again.
WatchOutcome reload_if_signatures_changed(milter_engine_holder& holder);

// INFO milter.log.reloaded {hashes, reglas} or WARN milter.log.reload_failed
// {error}, on vorlandmere_anv_milter.
void log_milter_reload(ReloadOutcome outcome);

// The body of "milter-senales": waits on `signals` (blocked in every thread)
// and reloads on each SIGHUP; returns only when waiting fails.
void sighup_reload_thread(std::string config_path, EngineHolderPtr holder, sigset_t signals);

inline constexpr std::chrono::seconds kSignatureWatchPeriod{30};

// The body of "milter-firmas": every `period` on `clock`'s monotonic time,
// a reload when the folders changed. A sleep that ends early is continued
// for the rest of the period. Never returns.
[[noreturn]] void signature_watcher_thread(EngineHolderPtr holder,
                                           std::chrono::nanoseconds period = kSignatureWatchPeriod,
                                           Clock clock = system_clock());

}  // namespace vorlandmere::mail
