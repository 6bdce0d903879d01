// The console client: the thread "consola" that makes or loads this
// machine's identity, enrols it with the management console once, and then
// runs the console cycle until its stop flag is set.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/console/exchange.hpp"
#include "vorlandmere/console/identity.hpp"
#include "vorlandmere/red/agent.hpp"
#include "vorlandmere/service/modules.hpp"

namespace vorlandmere::console {

// Time between two enrolment attempts.
inline constexpr std::chrono::seconds kEnrolRetry{60};

// What the thread reads once, from the configuration current at its start.
struct ConsoleSettings {
    std::string dir = std::string(kConsoleDir);
    std::string config_path;  // where remove_enroll_token takes the token out
    std::string url;          // console.url as configured
    std::string enroll_token;
    uint64_t interval_secs = 60;
    std::string host_root = "/";  // tests describe a host of their own
    Waiter waiter;
};
ConsoleSettings settings_from(const config::Config& config, const std::string& config_path);

// An enrolled client, what the console cycle works with.
struct ConsoleSession {
    SigningKey key;
    std::string agent_id;
    red::Agente agent;
    std::string base;  // console.url without trailing "/"
};

// The identity and enrolment steps; nothing when the thread is to end
// (stopped, or an identity failure already logged).
std::optional<ConsoleSession> console_enrol(const ConsoleSettings& settings, const red::StopFlag& stop);

// The thread's body: enrolment, then the cycle until the stop flag is set.
void console_loop(const service::StatePtr& state, const ConsoleSettings& settings, const red::StopFlag& stop);

// The service core's hook: no thread (and nothing logged) when the console
// is off or has no URL.
service::ModuleHandle console_start(const service::StatePtr& state);

}  // namespace vorlandmere::console
