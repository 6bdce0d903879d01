#include "vorlandmere/console/config_file.hpp"

#include <chrono>

#include "vorlandmere/console/log_targets.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::console {

namespace {

void log_failed(const std::string& path, const std::string& error) {
    log_key(log::Level::Warn, "svc.console.token_remove_failed",
                   {{"archivo", path}, {"error", error}});
}

}  // namespace

void remove_enroll_token(const std::string& path, const std::atomic<bool>& stop) {
    // The writer holds the lock from the read to the rename, so a client's
    // save waits, and one that came first is the text edited here; the wait
    // is bounded and ends when the service stops.
    auto changed = config::change_config_file(
        path,
        [](config::Config& c) {
            if (c.console.enroll_token.empty()) return false;
            c.console.enroll_token.clear();
            return true;
        },
        config::LockWait{std::chrono::milliseconds(5000), &stop});
    if (changed.is_err()) return log_failed(path, config::to_string(changed.error()));
    if (changed->written) log_key(log::Level::Info, "svc.console.token_removed", {{"archivo", path}});
}

}  // namespace vorlandmere::console
