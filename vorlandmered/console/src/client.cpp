/*
 * Carries the console client from configuration to its running cycle. console_start copies the
 * settings and starts a thread on console_loop, which first has console_enrol produce a session
 * and then hands it to HeartbeatCycle. An agent id readable from the console folder decides
 * whether an enrolment request is sent. One stop flag is shared by the module handle, the HTTP
 * agent, the waits and the cycle.
 */
#include "vorlandmere/console/client.hpp"

#include <system_error>
#include <thread>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/console/config_file.hpp"
#include "vorlandmere/console/heartbeat.hpp"
#include "vorlandmere/console/host_info.hpp"
#include "vorlandmere/console/log_targets.hpp"
#include "vorlandmere/console/wire.hpp"
#include "vorlandmere/records/wording.hpp"

namespace vorlandmere::console {

// The folder, host root and waiter keep their defaults. The rest is copied, so a running thread
// doesn't see a later configuration.
ConsoleSettings settings_from(const config::Config& config, const std::string& config_path) {
    ConsoleSettings s;
    s.config_path = config_path;
    s.url = config.console.url;
    s.enroll_token = config.console.enroll_token;
    s.interval_secs = config.console.interval_secs;
    return s;
}

namespace {

// One enrolment attempt: the agent id, or the error text of the failure.
Result<std::string, std::string> enrol_once(const ConsoleSettings& s, const SigningKey& key, const red::Agente& agent,
                                            const std::string& base) {
    std::string body = enroll_body(s.enroll_token, key.public_key_hex(), host_info(s.host_root));
    VL_TRY(ConsoleReply reply, console_post(agent, base + "/api/v1/enroll", std::move(body)));
    // console_post returns any status as a reply, so refusals are sorted out here. Only 200
    // passes: a 201 with a valid body would still fail the attempt.
    if (reply.status != 200)
        return err(i18n::t("svc.console.http_status", {{"code", std::to_string(reply.status)}, {"text", reply.text}}));
    auto read = read_enroll_response(reply.text);
    if (read.is_err()) return err(records::word(read.error()));
    EnrollResponse response = std::move(read).value();
    // An id of blanks would not read back as enrolled: every start would
    // enrol again under a new id.
    if (utf8::trim(response.agent_id).empty())
        return err(i18n::t("svc.console.agent_id_empty"));
    return std::move(response.agent_id);
}

}  // namespace

std::optional<ConsoleSession> console_enrol(const ConsoleSettings& s, const red::StopFlag& stop) {
    // The folder has to exist before establish_identity, which keeps the key file in it.
    if (auto made = create_directories(s.dir, 0777); made.is_err()) {
        log_key(log::Level::Error, "svc.console.dir_failed", {{"error", to_string(made.error())}});
        return std::nullopt;
    }
    std::optional<Identity> identity = establish_identity(s.dir);
    if (!identity) return std::nullopt;

    red::Agente agent = console_agent(stop);
    const std::string base = base_url(s.url);
    std::optional<std::string> agent_id = std::move(identity->agent_id);
    for (;;) {
        // Read again on each pass, so an id file that appears during the wait ends the retries
        // without another enrolment.
        if (!agent_id) agent_id = read_agent_id(s.dir);
        if (agent_id) {
            // Catches a token still configured on an enrolled machine, for example when an earlier
            // run stored the id but could not take the token out.
            if (!s.enroll_token.empty()) remove_enroll_token(s.config_path, *stop);
            return ConsoleSession{std::move(identity->key), std::move(*agent_id), std::move(agent), base};
        }
        auto enrolled = enrol_once(s, identity->key, agent, base);
        if (enrolled.is_ok()) {
            const std::string path = s.dir + "/" + std::string(kAgentIdFile);
            // The id is stored before the token is removed. If the write fails, the token stays
            // for enrolling at the next start, while this session goes on with the id in memory.
            if (auto written = config::replace_private_file(path, *enrolled); written.is_err())
                log_key(log::Level::Error, "svc.console.agent_id_failed", {{"error", config::to_string(written.error())}});
            else
                remove_enroll_token(s.config_path, *stop);
            log_key(log::Level::Info, "svc.console.enrolled", {{"consola", red::url_para_mostrar(base)}});
            return ConsoleSession{std::move(identity->key), std::move(enrolled).value(), std::move(agent), base};
        }
        log_key(log::Level::Warn, "svc.console.enroll_failed", {{"error", enrolled.error()}});
        // Any failed attempt is retried after 60 seconds, without a limit on attempts; only the
        // stop flag ends the loop here.
        if (wait_or_stop(*stop, kEnrolRetry, s.waiter)) return std::nullopt;
    }
}

void console_loop(const service::StatePtr& state, const ConsoleSettings& settings, const red::StopFlag& stop) {
    std::optional<ConsoleSession> session = console_enrol(settings, stop);
    if (!session) return;
    HeartbeatEnv env;
    env.console_dir = settings.dir;
    env.host_root = settings.host_root;
    env.waiter = settings.waiter;
    // Must be the same folder as env.console_dir: the commands write policy.applied there and the
    // heartbeat reads it back.
    env.commands.console_dir = settings.dir;
    // The cycle keeps a reference to the session, which stays valid because run returns before
    // this function does.
    HeartbeatCycle(state, *session, settings.interval_secs, std::move(env)).run(*stop);
}

service::ModuleHandle console_start(const service::StatePtr& state) {
    const auto config = state->current_config();
    if (!config->console.enabled || config->console.url.empty()) return service::ModuleHandle{};
    auto stop = red::new_stop_flag();
    ConsoleSettings settings = settings_from(*config, state->config_path);
    try {
        // The thread owns its copies, since it outlives this call.
        std::thread t = spawn_named("consola", [state, settings = std::move(settings), stop] {
            console_loop(state, settings, stop);
        });
        return service::ModuleHandle(stop, std::move(t));
    } catch (const std::system_error& e) {
        log_key(log::Level::Error, "svc.console.thread_failed", {{"error", os_error_text(e.code().value())}});
        return service::ModuleHandle{};
    }
}

}  // namespace vorlandmere::console
