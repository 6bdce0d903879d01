#include "vorlandmere/tuberia/pipeline_rule.hpp"

#include <fcntl.h>

#include <array>
#include <optional>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/en_linea/en_linea.hpp"
#include "vorlandmere/procesos/agentes.hpp"
#include "vorlandmere/sensors/inline_rule.hpp"
#include "vorlandmere/sensors/procinfo.hpp"
#include "vorlandmere/tuberia/tree.hpp"

namespace vorlandmere::tuberia {

namespace {

constexpr std::array<std::string_view, 11> kDownloaders = {"nc",    "GET",   "curl",   "wget",   "ncat",       "tftp",
                                                            "fetch", "socat", "aria2c", "netcat", "lwp-request"};
constexpr std::array<std::string_view, 6> kDecoders = {"xxd", "base64", "base32", "basenc", "openssl", "uudecode"};

bool short_option(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

struct Found {
    uint32_t interpreter = 0;
    std::string interpreter_name;
    UniqueFd interpreter_pidfd;  // taken before the interpreter's /proc files were read
    uint32_t writer = 0;
    std::vector<std::string> writer_args;
    PipeProgramClass writer_class = PipeProgramClass::Other;
    std::string pipe;
};

// A process in another pid namespace has siblings and pipe ends this
// service cannot match.
bool same_pid_namespace(uint32_t pid, const std::string& proc) {
    const auto theirs = pidns_link(std::to_string(pid), proc);
    const auto ours = pidns_link("self", proc);
    if (theirs && ours) return *theirs == *ours;
    return !theirs && !ours;
}

// The stem drops trailing digits, which would turn base64 into "base": the
// program's own file name is tried first.
PipeProgramClass class_of_program(std::string_view exe) {
    const auto slash = exe.rfind('/');
    const PipeProgramClass own = pipe_program_class(slash == std::string_view::npos ? exe : exe.substr(slash + 1));
    return own != PipeProgramClass::Other ? own : pipe_program_class(en_linea::program_stem(exe));
}

// Whether a program of this file name can stand at either end of such a
// pipe, by the same tests the search makes on /proc/<pid>/exe.
bool pipe_end_program(std::string_view exe) {
    return en_linea::is_interpreter_program(exe) || class_of_program(exe) != PipeProgramClass::Other;
}

UniqueFd dup_pidfd(const UniqueFd& fd) {
    if (!fd) return {};
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
}

// A process caught in the middle of its exec already shows its new program
// but no command line yet. Nothing can be decided from it: its own exec
// event follows, and the search from that end sees the finished process.
std::optional<std::vector<std::string>> settled_cmdline(uint32_t pid, const std::string& proc) {
    auto args = sensors::cmdline_of(pid, proc);
    if (args.empty()) return std::nullopt;
    return args;
}

std::optional<Found> search(const ebpf::SensorEvent& event, const std::string& proc) {
    // Nearly every exec is of a program that can be neither end, and the
    // kernel named the program at the exec: its /proc files are not read
    // then. Those reads are not free for the process either: they take its
    // task lock while it runs, and the entries they make under /proc/<pid>
    // are torn down again when it is reaped. Without a name, /proc decides.
    if (!event.exe_name.empty() && !pipe_end_program(event.exe_name)) return std::nullopt;
    const uint32_t p = event.pid;
    if (!same_pid_namespace(p, proc)) return std::nullopt;
    const auto exe = sensors::exe_of(p, proc);
    if (!exe) return std::nullopt;
    const std::string name(en_linea::program_stem(*exe));

    if (en_linea::is_interpreter_program(*exe)) {
        const auto args = settled_cmdline(p, proc);
        if (!args || !reads_program_from_stdin(*args)) return std::nullopt;
        auto pipe = sensors::pipe_of(p, 0, proc);
        if (!pipe) return std::nullopt;
        for (uint32_t c : siblings_of(p, proc)) {
            if (c == p || sensors::pipe_of(c, 1, proc) != pipe) continue;
            const auto writer_exe = sensors::exe_of(c, proc);
            if (!writer_exe) continue;
            const PipeProgramClass cls = class_of_program(*writer_exe);
            if (cls == PipeProgramClass::Other) continue;
            auto writer_args = settled_cmdline(c, proc);
            if (!writer_args) continue;
            return Found{p, name, dup_pidfd(event.pidfd), c, std::move(*writer_args), cls, std::move(*pipe)};
        }
        return std::nullopt;
    }

    const PipeProgramClass cls = class_of_program(*exe);
    if (cls == PipeProgramClass::Other) return std::nullopt;
    auto writer_args = settled_cmdline(p, proc);
    if (!writer_args) return std::nullopt;
    auto pipe = sensors::pipe_of(p, 1, proc);
    if (!pipe) return std::nullopt;
    for (uint32_t c : siblings_of(p, proc)) {
        if (c == p) continue;
        // The interpreter is the process a kill would reach: hold it before
        // anything of it is read, so a reused pid cannot stand in for it.
        UniqueFd pidfd = open_pidfd(static_cast<int>(c));
        if (sensors::pipe_of(c, 0, proc) != pipe) continue;
        const auto reader_exe = sensors::exe_of(c, proc);
        if (!reader_exe || !en_linea::is_interpreter_program(*reader_exe)) continue;
        const auto reader_args = settled_cmdline(c, proc);
        if (!reader_args || !reads_program_from_stdin(*reader_args)) continue;
        return Found{c, std::string(en_linea::program_stem(*reader_exe)), std::move(pidfd), p, std::move(*writer_args),
                     cls, std::move(*pipe)};
    }
    return std::nullopt;
}

}  // namespace

PipeProgramClass pipe_program_class(std::string_view name) {
    for (auto n : kDownloaders)
        if (n == name) return PipeProgramClass::Downloader;
    for (auto n : kDecoders)
        if (n == name) return PipeProgramClass::Decoder;
    return PipeProgramClass::Other;
}

bool reads_program_from_stdin(const std::vector<std::string>& args) {
    if (en_linea::inline_code_of(args)) return false;
    if (args.empty()) return true;
    if (en_linea::is_shell_program(args[0])) {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string_view a = args[i];
            if (a.starts_with("-") && !a.starts_with("--") && a.find('s') != std::string_view::npos) return true;
        }
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (short_option(args[i])) continue;
        return args[i] == "-";
    }
    return true;
}

void pipeline_rule(sensors::Policy& policy, const ebpf::SensorEvent& event, const config::Config& cfg) {
    const std::string& proc = policy.setup().proc_root;
    auto found = search(event, proc);
    if (!found) return;

    std::string writer_line;
    for (const auto& a : found->writer_args) {
        if (!writer_line.empty()) writer_line.push_back(' ');
        writer_line += a;
    }
    if (policy.seen_recently("tuberia:" + found->pipe)) return;

    const auto agent = procesos::coding_agent_of(found->interpreter, proc);
    const bool kill_wish = agent && cfg.sensors.enforce && cfg.sensors.agentes_estrictos;
    const bool download = found->writer_class == PipeProgramClass::Downloader;
    auto detection = sensors::heuristic_detection(download ? kDownloadDetection : kDecodeDetection,
                                                  records::Severity::High, "suspicious");
    const std::string agent_text =
        agent ? i18n::tr_args(policy.lang(), "svc.sens.by_agent", {{"agent", *agent}}) : std::string();
    std::string message = i18n::tr_args(policy.lang(), download ? "svc.sens.pipe_download" : "svc.sens.pipe_decode",
                                        {{"prog", found->interpreter_name},
                                         {"pid", std::to_string(found->interpreter)},
                                         {"agent", agent_text},
                                         {"writer", sensors::inline_excerpt(writer_line)}});

    ebpf::SensorEvent copy;
    copy.kind = event.kind;
    copy.pid = found->interpreter;
    copy.ppid = event.ppid;
    copy.uid = event.uid;
    copy.arg = event.arg;
    copy.target_pid = event.target_pid;
    copy.comm = found->interpreter_name;
    copy.filename = event.filename;
    copy.args = event.args;
    copy.pidfd = std::move(found->interpreter_pidfd);
    sensors::sensor_respond(policy.state(), policy.setup(), cfg.sensors.enforce, copy,
                            static_cast<int32_t>(found->interpreter), std::move(message), std::move(writer_line),
                            {std::move(detection)}, kill_wish, policy.brake());
}

}  // namespace vorlandmere::tuberia
