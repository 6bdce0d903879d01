#include "vorlandmere/tuberia/tree.hpp"

#include "vorlandmere/base/decimal.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/words.hpp"

namespace vorlandmere::tuberia {

namespace {

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Whether one of `pid`'s threads has `inner` as its id in its innermost
// pid namespace (the last field of "NSpid:").
bool has_inner_thread(const std::string& proc_root, const std::string& pid, std::string_view inner) {
    const std::string task = proc_root + "/" + pid + "/task";
    auto threads = list_dir_names(task);
    if (!threads.is_ok()) return false;
    for (const auto& tid : *threads) {
        auto nspid = status_field(task + "/" + tid + "/status", "NSpid:");
        if (!nspid) continue;
        const auto fields = split_words(*nspid);
        if (!fields.empty() && fields.back() == inner) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> status_field(const std::string& path, std::string_view key) {
    // Read as bytes: a process name in the same file may be any bytes, and
    // must not hide the numeric lines.
    auto text = read_file(path);
    if (!text.is_ok()) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (line.starts_with(key)) return std::string(utf8::trim(line.substr(key.size())));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<std::string> pidns_link(std::string_view pid, const std::string& proc_root) {
    return read_link(proc_root + "/" + std::string(pid) + "/ns/pid");
}

std::vector<uint32_t> siblings_of(uint32_t pid, const std::string& proc_root) {
    // No parent reads as 0, whose task folder does not exist.
    const uint32_t parent = read_parent_pid(proc_root, pid).value_or(0);
    const std::string task = proc_root + "/" + std::to_string(parent) + "/task";
    auto threads = list_dir_names(task);
    if (!threads.is_ok()) return {};
    std::vector<uint32_t> out;
    for (const auto& tid : *threads) {
        auto children = read_file(task + "/" + tid + "/children");
        if (!children.is_ok()) continue;
        for (std::string_view piece : split_words(*children))
            if (auto id = parse_decimal<uint32_t>(piece)) out.push_back(*id);
    }
    return out;
}

namespace {

std::optional<std::string> tracer_pidns(const ebpf::SensorEvent& event, const std::string& proc_root) {
    // The kernel named the tracer's namespace at the call, so a tracer that
    // has exited since (or whose parent lives in another namespace) is
    // judged in its own. Without that, the tracer's link, then its parent's.
    if (event.pidns != 0) return "pid:[" + std::to_string(event.pidns) + "]";
    if (auto ns = pidns_link(std::to_string(event.pid), proc_root)) return ns;
    return pidns_link(std::to_string(event.ppid), proc_root);
}

}  // namespace

std::optional<std::string> foreign_tracer_pidns(const ebpf::SensorEvent& event, const std::string& proc_root) {
    auto tracer_ns = tracer_pidns(event, proc_root);
    if (!tracer_ns || pidns_link("self", proc_root) == tracer_ns) return std::nullopt;
    return tracer_ns;
}

std::optional<uint32_t> ptrace_target_host_pid(const ebpf::SensorEvent& event, const std::string& proc_root) {
    const std::string target = std::to_string(event.target_pid);
    const std::string parent = std::to_string(event.ppid);
    const auto tracer_ns = tracer_pidns(event, proc_root);
    if (!tracer_ns) return std::nullopt;

    const auto own_ns = pidns_link("self", proc_root);
    if (own_ns && *own_ns == *tracer_ns) {
        // The id may name a thread; the process is its thread group.
        auto tgid = status_field(proc_root + "/" + target + "/status", "Tgid:");
        if (!tgid) return std::nullopt;
        return parse_decimal<uint32_t>(*tgid);
    }

    // Another namespace: the parent first, the usual target of an
    // injection, then every process.
    auto matches = [&](const std::string& candidate) {
        return pidns_link(candidate, proc_root) == tracer_ns && has_inner_thread(proc_root, candidate, target);
    };
    if (matches(parent)) return parse_decimal<uint32_t>(parent);
    auto entries = list_dir_names(proc_root);
    if (!entries.is_ok()) return std::nullopt;
    for (const auto& name : *entries) {
        if (!all_ascii_digits(name) || name == parent) continue;
        if (matches(name)) return parse_decimal<uint32_t>(name);
    }
    return std::nullopt;
}

}  // namespace vorlandmere::tuberia
