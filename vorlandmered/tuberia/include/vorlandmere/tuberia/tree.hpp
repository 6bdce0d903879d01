// The process tree as /proc shows it: the other children of a process's
// parent (the members of a shell pipeline are siblings), and the process a
// tracer means by the pid it gave ptrace, which counts in the tracer's own
// pid namespace. Every function takes the /proc root it reads, answers
// nothing or an empty list on any error, and never logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/ebpf/events.hpp"

namespace vorlandmere::tuberia {

// The children of every thread of `pid`'s parent, as read (`pid` itself
// included, duplicates kept). Empty when the parent cannot be found.
std::vector<uint32_t> siblings_of(uint32_t pid, const std::string& proc_root = "/proc");

// The target of a Ptrace event as a thread-group id in the service's own
// pid namespace; nothing when it cannot be found.
std::optional<uint32_t> ptrace_target_host_pid(const ebpf::SensorEvent& event, const std::string& proc_root = "/proc");
// The tracer's pid namespace (as its link reads, "pid:[N]") when it is not
// this process's own; nothing when it is, or cannot be told.
std::optional<std::string> foreign_tracer_pidns(const ebpf::SensorEvent& event, const std::string& proc_root = "/proc");

// The target of <proc_root>/<pid>/ns/pid ("self" allowed), compared as a
// path and never parsed.
std::optional<std::string> pidns_link(std::string_view pid, const std::string& proc_root = "/proc");

// The text after `key` on the first line that starts with it, trimmed;
// nothing when the file cannot be read or no line starts with the key.
std::optional<std::string> status_field(const std::string& path, std::string_view key);

}  // namespace vorlandmere::tuberia
