// Signature updates in the service: the thread `updates` that asks the
// update server at a fixed period, the check itself (also run on demand by
// `update_now` and the console), the install into the signature folder and
// the nudge that makes the mail filter reload its signatures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/red/agent.hpp"
#include "vorlandmere/service/modules.hpp"
#include "vorlandmere/service/state.hpp"

namespace vorlandmere::updates {

inline constexpr std::string_view kLogTarget = "vorlandmere_dova::updates";

inline constexpr std::size_t kManifestLimit = std::size_t{1} << 20;
inline constexpr std::size_t kBundleLimit = std::size_t{512} << 20;
inline constexpr std::string_view kInstalledName = "vorlandmere-signatures.esig";
inline constexpr std::string_view kTemporaryName = ".vorlandmere-signatures.esig.tmp";

struct UpToDate {
    bool operator==(const UpToDate&) const = default;
};
struct Updated {
    uint32_t serial = 0;
    bool operator==(const Updated&) const = default;
};
struct Failed {
    bool transient = false;
    std::string message;  // already translated
    bool operator==(const Failed&) const = default;
};
using UpdateResult = std::variant<UpToDate, Updated, Failed>;

// What every check of one service shares: the one lock around download and
// install, and the serial this process installed last (a check that waited
// for the lock compares against it too, so concurrent checks install once
// and ask for one reload).
struct Updater {
    std::timed_mutex install_mu;
    uint32_t installed_here = 0;  // under install_mu
    // Runs the mail filter's reload; replaced by tests. Empty: `avisar_milter`.
    std::function<void()> nudge_mail_filter;
};

// The agent's three durations for the update server.
red::PlazosAgente update_plazos();

// One check. `stop` is the caller's flag: set, the check ends as a
// transient failure within about 250 ms.
UpdateResult check_updates(service::ServiceState& state, Updater& updater, const red::StopFlag& stop);

// Writes `bytes` as the installed bundle of `dir`: an exclusive temporary
// file, fsynced, renamed over the installed one; then every other bundle
// file of the folder goes. The error is the text to show.
Result<void, std::string> install_bundle(const std::string& dir, std::string_view bytes);

// Starts the detached thread `avisar-milter` running `reload_mail_filter`.
void avisar_milter();
// `systemctl --no-block try-reload-or-restart vorlandmere-anv-milter.service`
// from the search path, stdio on the null device, 30 s at most; every
// failure is silent.
void reload_mail_filter();

// How the thread waits and what it runs; tests drive both.
struct ThreadOptions {
    Clock clock = system_clock();
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the real sleep
    std::function<UpdateResult(const red::StopFlag&)> check;  // empty: check_updates
};

// The body of the thread `updates`: the first check after `first_delay`,
// then every max(interval, 15) minutes, sooner after passing failures.
void updates_thread(const red::StopFlag& stop, const service::StatePtr& state, Updater& updater,
                    std::chrono::milliseconds first_delay, const ThreadOptions& options = {});

// When the thread's first check comes: 20 s after start with
// `check_on_start`, else one configured period.
std::chrono::milliseconds first_delay(const config::Updates& settings);

// The module's start: no thread when updates are off.
service::ModuleHandle updates_start(const service::StatePtr& state, const std::shared_ptr<Updater>& updater);

// Fills the core's update hooks: the start and the control socket's check.
void install_update_hooks(service::ModuleHooks& hooks);

}  // namespace vorlandmere::updates
