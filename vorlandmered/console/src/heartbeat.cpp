#include "vorlandmere/console/heartbeat.hpp"

#include <algorithm>

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/console/host_info.hpp"
#include "vorlandmere/console/log_targets.hpp"
#include "vorlandmere/records/status.hpp"
#include "vorlandmere/records/wording.hpp"
#include "vorlandmere/service/status.hpp"

namespace vorlandmere::console {

std::chrono::seconds heartbeat_interval(uint64_t interval_secs) {
    const auto floor = static_cast<uint64_t>(kMinInterval.count());
    // Far beyond any useful interval, and short of what the clock can add.
    constexpr uint64_t kLongest = uint64_t{1} << 40;
    return std::chrono::seconds(static_cast<int64_t>(std::clamp(interval_secs, floor, kLongest)));
}

std::optional<PolicyRef> parse_policy_applied(std::string_view text) {
    const std::vector<std::string_view> words = utf8::split_whitespace(text);
    if (words.size() < 2) return std::nullopt;
    DecimalRules<uint64_t> rules;
    rules.plus = true;
    const std::optional<uint64_t> version = parse_decimal<uint64_t>(words[1], rules);
    if (!version) return std::nullopt;
    // The file is written as the id, a space and the version, so a third
    // word that is a version too means an id with white space in it
    // ("pol 7" version 12): reading "pol" version 7 would report another
    // policy than the one applied.
    if (words.size() > 2 && parse_decimal<uint64_t>(words[2], rules)) return std::nullopt;
    return PolicyRef{std::string(words[0]), *version};
}

std::optional<PolicyRef> read_policy_applied(const std::string& console_dir) {
    auto text = read_file(console_dir + "/" + std::string(kPolicyAppliedFile));
    if (text.is_err()) return std::nullopt;
    return parse_policy_applied(*text);
}

HeartbeatCycle::HeartbeatCycle(service::StatePtr state, const ConsoleSession& session, uint64_t interval_secs,
                               HeartbeatEnv env)
    : state_(std::move(state)),
      session_(session),
      interval_(heartbeat_interval(interval_secs)),
      env_(std::move(env)),
      shipper_(env_.waiter.clock),
      deadline_(env_.waiter.clock.monotonic()) {}

std::string HeartbeatCycle::payload() const {
    const records::Status status = service::collect_status(*state_);
    const HostInfo host = host_info(env_.host_root);
    const int64_t now = std::max<int64_t>(0, env_.waiter.clock.wall().unix_seconds);
    const std::optional<PolicyRef> applied = read_policy_applied(env_.console_dir);

    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    // Every member of the status writes without fail; the error branch is
    // only the type's.
    auto written = records::json::table_of<records::Status>().write(status);
    p["status"] = written.is_ok() ? std::move(written).value() : nlohmann::ordered_json(nullptr);
    p["host"] = host_json(host);
    p["ts"] = now;
    if (applied) {
        nlohmann::ordered_json policy = nlohmann::ordered_json::object();
        policy["id"] = applied->id;
        policy["version"] = applied->version;
        p["applied_policy"] = std::move(policy);
    } else {
        p["applied_policy"] = nullptr;
    }
    return compact_json(p);
}

Result<HeartbeatResponse, std::string> HeartbeatCycle::send() {
    std::string body = sign_console_request(session_.agent_id, payload(), session_.key);
    VL_TRY(ConsoleReply reply, console_post(session_.agent, session_.base + "/api/v1/heartbeat", std::move(body)));
    if (reply.status != 200)
        return err(i18n::t("svc.console.http_status", {{"code", std::to_string(reply.status)}, {"text", reply.text}}));
    auto read = read_heartbeat_response(reply.text);
    if (read.is_err()) return err(records::word(read.error()));
    return std::move(read).value();
}

bool HeartbeatCycle::cycle(const std::atomic<bool>& stop) {
    const bool confirm = policy_changed_firewall.exchange(false);
    auto outcome = send();
    if (outcome.is_ok()) {
        // Every command is handed over even once the stop flag is up: each
        // ends early on it by itself.
        for (const Command& command : outcome->commands)
            execute_console_command(state_, command, stop, env_.commands);
    }
    if (stop.load()) return false;

    if (outcome.is_ok())
        succeeded(confirm);
    else
        failed(outcome.error(), confirm);

    const auto config = state_->current_config();
    if (config && config->console.ship_events) shipper_.ship(session_, env_.console_dir, *config);

    // A command of this cycle changed the firewall: the next heartbeat
    // confirms it soon, before the firewall's own countdown reverts it.
    const auto now = env_.waiter.clock.monotonic();
    deadline_ = now + (policy_changed_firewall.load() ? std::chrono::seconds(kConfirmSoon) : interval_);
    return true;
}

void HeartbeatCycle::run(const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load()) return;
        if (env_.waiter.clock.monotonic() < deadline_) {
            if (wait_or_stop(stop, kIdleCheck, env_.waiter)) return;
            continue;
        }
        if (!cycle(stop)) return;
    }
}

void HeartbeatCycle::succeeded(bool confirm) {
    if (beat_.failing) log_key(log::Level::Info, "svc.console.heartbeat_recovered");
    beat_ = HeartbeatState{};
    if (!confirm) return;
    auto confirmed = state_->operations.confirm_firewall_change(*state_);
    if (confirmed.is_ok())
        log_key(log::Level::Info, "svc.console.fw_confirmed");
    else
        log_key(log::Level::Warn, "svc.console.fw_confirm_failed", {{"error", confirmed.error()}});
}

void HeartbeatCycle::failed(const std::string& error, bool confirm) {
    if (beat_.failures < UINT32_MAX) ++beat_.failures;
    const auto now = env_.waiter.clock.monotonic();
    if (beat_.failures >= 3 && (!beat_.next_warning || now >= *beat_.next_warning)) {
        beat_.next_warning = now + kHeartbeatWarnEvery;
        beat_.failing = true;
        log_text(log::Level::Warn, "svc.console.heartbeat_failing", {{"n", std::to_string(beat_.failures)}},
                 {{"error", error}});
    }
    // The change is left to the firewall's countdown: the flag stays taken,
    // so no later heartbeat confirms it.
    if (confirm)
        log_key(log::Level::Warn, "svc.console.fw_cut", {{"error", error}});
    else
        log_key(log::Level::Debug, "svc.console.heartbeat_failed", {{"error", error}});
}

}  // namespace vorlandmere::console
