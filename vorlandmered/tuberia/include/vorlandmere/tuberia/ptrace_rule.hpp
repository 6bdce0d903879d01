// The ptrace rule: one process writing into or attaching to another is the
// usual way to inject code. Reported unless the tracer is a configured
// debugger, traces itself, or traces its own parent in a benign setting;
// never answered by a kill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/sensors/policy.hpp"

namespace vorlandmere::tuberia {

inline constexpr std::string_view kInjectionDetection = "Comportamiento.InyeccionDeCodigo";

// The request's name in reports; "ptrace" for a request the rule does not
// know.
std::string_view ptrace_request_name(uint32_t request);

// Yama's restriction level from <proc_root>/sys/kernel/yama/ptrace_scope:
// trimmed, an unsigned 8-bit decimal with an optional "+". Nothing when
// the file is missing or holds anything else.
std::optional<uint8_t> ptrace_scope(const std::string& proc_root = "/proc");

// Whether both processes' raw executable links can be read and name the
// same path, compared component by component.
bool same_executable(uint32_t a, uint32_t b, const std::string& proc_root = "/proc");

// Whether the process runs a program of `allowlist` (the file name of its
// executable, links resolved) installed in the setup's installed folders.
bool allowed_debugger(uint32_t pid, const std::vector<std::string>& allowlist, const sensors::PolicySetup& setup);

// For Ptrace events; reads the /proc of the policy's setup.
void ptrace_rule(sensors::Policy& policy, const ebpf::SensorEvent& event, const config::Config& cfg);

}  // namespace vorlandmere::tuberia
