/*
 * Starts the sensors in steps and stops them again. sensors_start checks the settings and the
 * kernel's type information, loads the programs with the sending end of a channel, and gives the
 * receiving end to the policy thread. A step that fails returns an instance without a handle, so
 * callers get an object either way and ask running(). The hooks at the end wrap the same start and
 * stop for the service core.
 */
#include "vorlandmere/sensors/start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/sensors/log_targets.hpp"

namespace vorlandmere::sensors {

namespace {
std::string yes_no(bool b) { return b ? "true" : "false"; }
}  // namespace

void SensorsInstance::stop() {
    // Marked before the work, so the destructor's call after an explicit stop returns here. The
    // flag is a plain bool: two threads must not call this at once.
    if (std::exchange(stopped_, true)) return;
    // The reader goes first: its end closes the channel, so the policy
    // thread drains what is queued and returns.
    if (handle_) {
        ebpf::stop_sensors(std::move(*handle_));
        handle_.reset();
    }
    if (policy_) {
        if (policy_->joinable()) policy_->join();
        policy_.reset();
    }
    // Cleared even by an instance that never ran, so an old instance must be stopped before its
    // successor starts.
    if (state_) state_->sensors_active.store(false);
}

std::unique_ptr<SensorsInstance> sensors_start(const service::StatePtr& state, StartSetup setup) {
    auto instance = std::make_unique<SensorsInstance>(state);
    const std::shared_ptr<const config::Config> cfg = state->current_config();
    // Without a configuration the built-in defaults decide.
    const config::Sensors s = cfg ? cfg->sensors : config::Sensors{};
    const auto say = [](log::Level level, std::string_view key, const log::Fields& fields = {}) {
        log::event_key(level, log_target::kSensors, key, fields);
    };

    if (!s.enabled) {
        say(log::Level::Info, "svc.sens.disabled");
        return instance;
    }
    struct stat st {};
    if (::stat(setup.btf_path.c_str(), &st) != 0) {
        say(log::Level::Warn, "svc.sens.no_btf");
        return instance;
    }
    // monitor_pipes and monitor_inline do not count here: they are no part of the selection and
    // only work on events the loaded programs send.
    if (!s.monitor_exec && !s.monitor_modules && !s.monitor_ptrace) {
        say(log::Level::Info, "svc.sens.none_enabled");
        return instance;
    }
    // Settled before the selection is made, so the loaded programs and the policy, which never
    // kills this pid, work with the same number.
    if (setup.policy.own_pid == 0) setup.policy.own_pid = static_cast<uint32_t>(::getpid());
    ebpf::SensorSelection selection;
    selection.own_pid = setup.policy.own_pid;
    selection.exec = s.monitor_exec;
    selection.modules = s.monitor_modules;
    selection.ptrace = s.monitor_ptrace;

    auto [sender, receiver] = ebpf::make_sensor_channel();
    auto loaded = setup.load ? setup.load(selection, std::move(sender))
                             : ebpf::ebpf_sensors_load(selection, std::move(sender));
    if (loaded.is_err()) {
        say(log::Level::Warn, "svc.sens.load_failed",
            {{"error", loaded.error().display()},
             {"ayuda", i18n::t("svc.main.setting_off", {{"setting", "sensors.enabled"}})}});
        return instance;
    }
    ebpf::SensorHandle handle = std::move(loaded).value();
    state->sensors_active.store(true);

    // Shared between this function and the thread's closure, so the receiver can still be released
    // here if the thread does not start. The thread moves both parts out, so the body serves one
    // run only.
    auto body = std::make_shared<std::pair<Receiver<SensorEvent>, PolicySetup>>(std::move(receiver),
                                                                                std::move(setup.policy));
    try {
        instance->policy_ = spawn_named("sensores-politica", [state, body] {
            sensor_loop(state, std::move(body->first), std::move(body->second));
        });
    } catch (const std::system_error& e) {
        say(log::Level::Error, "svc.sens.thread_failed", {{"error", i18n::os_error_text(e.code().value())}});
        // Nobody will read the channel now: its receiving end is dropped before the reader is
        // stopped.
        body.reset();
        ebpf::stop_sensors(std::move(handle));
        state->sensors_active.store(false);
        return instance;
    }
    // Stored only once the policy thread exists, so running() means that both halves are up.
    instance->handle_ = std::move(handle);
    say(log::Level::Info, "svc.sens.active",
        {{"exec", yes_no(s.monitor_exec)},
         {"modulos", yes_no(s.monitor_modules)},
         {"ptrace", yes_no(s.monitor_ptrace)},
         {"enforce", yes_no(s.enforce)}});
    return instance;
}

// The instance is destroyed on return; its destructor then finds the stop already done. A null
// instance is accepted.
void sensors_stop(std::unique_ptr<SensorsInstance> instance) {
    if (instance) instance->stop();
}

void install_sensor_hooks(service::ModuleHooks& hooks, StartSetup setup) {
    // Each start works on a copy of the kept setup, so the hook can be called again after a stop.
    hooks.sensors_start = [setup = std::move(setup)](const service::StatePtr& state) {
        std::shared_ptr<SensorsInstance> instance = sensors_start(state, setup);
        service::SensorsHandle handle;
        // Asked before the instance is moved into the module on the next line.
        handle.loaded = instance->running();
        handle.module.instance = std::move(instance);
        return handle;
    };
    hooks.sensors_stop = [](service::SensorsHandle handle) {
        // The cast is unchecked: the handle must come from the start hook above. Stopping here
        // does not wait for the last shared owner to let go.
        if (auto instance = std::static_pointer_cast<SensorsInstance>(handle.module.instance)) instance->stop();
        service::module_handle_stop(std::move(handle.module));
    };
}

}  // namespace vorlandmere::sensors
