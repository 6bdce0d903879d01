// The protection service `vorlandmere-dova`: its command line, the one-shot
// jobs (`--migrar`, `--check`), the start-up in its fixed order, readiness,
// reload and stop, and quarantine maintenance.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/version.hpp"
#include "vorlandmere/cli/cli.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/service/error.hpp"
#include "vorlandmere/service/modules.hpp"

namespace vorlandmere::service {

inline constexpr std::string_view kProgram = "vorlandmere-dova";
inline constexpr std::string_view kDisplayName = "VorlandMere Antivirus";
inline constexpr std::string_view kVersion = kProductVersion;
inline constexpr std::string_view kDefaultConfigPath = config::kDefaultConfigPath;

struct Args {
    std::string config{kDefaultConfigPath};
    bool check = false;
    bool migrar = false;
    bool firewall_restaurar = false;
};

// The command description in the current language, before localisation.
cli::Command service_command();
Args args_from_matches(const cli::Matches& m);

// The program entry: parses the command line (help and version exit 0, a
// refused line exits 2), runs the service with `hooks` and ends the process
// with the exit status of its outcome: 0, or 1 with the error on standard
// error as "vorlandmere-dova: <error>: <cause>...". It does not return:
// threads that are never joined may still run, so the process ends without
// static destructors (standard output and error flushed first).
int daemon_main(int argc, char** argv, const ModuleHooks& hooks);

// Everything from the signal mask to the end of the stop (the signal loop:
// reload on SIGHUP, stop on SIGINT or SIGTERM). Called once, on
// the main thread, before any other thread exists.
Result<void, ServiceError> run_daemon(const Args& args, const ModuleHooks& hooks);

struct Loaded {
    std::shared_ptr<const config::Config> config;
    std::shared_ptr<const core::ScanEngine> engine;
};
// The configuration file and the engine built from its `[engine]` section;
// an engine error comes wrapped in "cargando firmas de {dir}". Bundles are
// verified with `keys`.
Result<Loaded, ServiceError> load_signatures(const std::string& config_path,
                                             std::span<const core::Ed25519PublicKey> keys);
// The same with the built-in bundle key.
Result<Loaded, ServiceError> load_signatures(const std::string& config_path);

// The quarantine store of the configuration: folder, key and size cap.
Result<quarantine::QuarantineStore, ServiceError> open_quarantine(const config::Config& c);

// One maintenance pass: expired items, then the size cap; failures are
// logged, never passed on.
void quarantine_maintenance(const quarantine::QuarantineStore& store, uint32_t retention_days);
// A pass every `interval` (6 hours in the service) with the retention of
// the configuration in force; each sleep runs to an absolute instant on the
// monotonic clock, so no signal shortens it.
[[noreturn]] void quarantine_maintenance_thread(std::shared_ptr<ServiceState> state,
                                                std::chrono::seconds interval = kQuarantineInterval);

// Whether two mount-namespace links name different namespaces; none when
// either cannot be read.
std::optional<bool> mount_namespaces_differ(const std::string& self_link, const std::string& init_link);

// Raises the soft open-file limit to the hard one; failures are ignored.
void raise_open_file_limit();

}  // namespace vorlandmere::service
