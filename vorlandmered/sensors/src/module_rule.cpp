#include "vorlandmere/sensors/module_rule.hpp"

#include <algorithm>

#include "vorlandmere/log/log.hpp"
#include "vorlandmere/sensors/log_targets.hpp"

namespace vorlandmere::sensors {

void module_rule(Policy& policy, const SensorEvent& event, const config::Config& cfg) {
    const auto& allow = cfg.sensors.module_loader_allowlist;
    if (std::find(allow.begin(), allow.end(), event.comm) != allow.end()) {
        log::event_key(log::Level::Debug, log_target::kSensors, "svc.sens.module_allowed",
                       {{"modulo", event.filename}, {"por", event.comm}});
        return;
    }
    // The module's name is part of the detection, hence of the report key:
    // two modules loaded by one process are two reports.
    policy.report_detection(event,
                            heuristic_detection(std::string(kModuleLoadDetection) + event.filename,
                                                records::Severity::Critical, "rootkit"),
                            false);
}

}  // namespace vorlandmere::sensors
