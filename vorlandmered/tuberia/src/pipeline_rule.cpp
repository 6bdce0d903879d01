#include "vorlandmere/tuberia/pipeline_rule.hpp"

#include <fcntl.h>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>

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

std::string pipe_text(uint64_t ino) { return "pipe:[" + std::to_string(ino) + "]"; }

// A pipe end waits this long for the other end: the members of a pipeline
// start within moments of each other, and a writer that has already exited
// is matched from what its exec record carried.
constexpr auto kPipeWindow = std::chrono::seconds(3);

enum class Role { Reader, Writer };

// One end of a pipe as its exec record told it: the program, its pipe, and
// the process held by a pidfd taken when the record was read.
struct PipeEnd {
    Role role = Role::Reader;
    uint32_t pid = 0;
    uint64_t pipe = 0;
    std::string name;  // a reader's program name
    PipeProgramClass cls = PipeProgramClass::Other;  // a writer's class
    std::vector<std::string> args;
    UniqueFd pidfd;
    sensors::MonoTime seen{};
};

struct PipeState {
    std::unordered_map<uint32_t, PipeEnd> awaiting_args;  // by pid: an Args record follows
    std::unordered_map<uint64_t, PipeEnd> readers, writers;  // by pipe inode
};

void forget_old(PipeState& st, sensors::MonoTime now) {
    const auto old = [&](const auto& kv) { return now - kv.second.seen >= kPipeWindow || kv.second.seen > now; };
    std::erase_if(st.awaiting_args, old);
    std::erase_if(st.readers, old);
    std::erase_if(st.writers, old);
}

// The role the kernel's facts give an exec: an interpreter reading a pipe,
// or a downloader or decoder writing one.
std::optional<PipeEnd> pipe_end_of(const ebpf::SensorEvent& event) {
    PipeEnd end;
    end.pid = event.pid;
    if (event.stdin_pipe != 0 && en_linea::is_interpreter_program(event.exe_name)) {
        end.role = Role::Reader;
        end.pipe = event.stdin_pipe;
        end.name = std::string(en_linea::program_stem(event.exe_name));
        return end;
    }
    if (event.stdout_pipe != 0) {
        const PipeProgramClass cls = class_of_program(event.exe_name);
        if (cls == PipeProgramClass::Other) return std::nullopt;
        end.role = Role::Writer;
        end.pipe = event.stdout_pipe;
        end.cls = cls;
        return end;
    }
    return std::nullopt;
}

Found found_of(PipeEnd reader, PipeEnd writer) {
    return Found{reader.pid, std::move(reader.name), std::move(reader.pidfd), writer.pid, std::move(writer.args),
                 writer.cls, pipe_text(reader.pipe)};
}

// An end with its arguments: matched with the other end seen lately, or kept
// for it. Nothing when there is no pipeline (yet); `search_tree` is then set
// for an interpreter reading a pipe, whose writer may have started before
// the sensors did (a writer not yet started is matched when it is).
std::optional<Found> match(PipeState& st, PipeEnd end, sensors::MonoTime now, bool& search_tree) {
    forget_old(st, now);
    if (end.role == Role::Reader && !reads_program_from_stdin(end.args)) return std::nullopt;
    end.seen = now;
    auto& others = end.role == Role::Reader ? st.writers : st.readers;
    if (auto it = others.find(end.pipe); it != others.end()) {
        PipeEnd other = std::move(it->second);
        others.erase(it);
        return end.role == Role::Reader ? found_of(std::move(end), std::move(other))
                                        : found_of(std::move(other), std::move(end));
    }
    search_tree = end.role == Role::Reader;
    auto& mine = end.role == Role::Reader ? st.readers : st.writers;
    const uint64_t pipe = end.pipe;
    mine.insert_or_assign(pipe, std::move(end));
    return std::nullopt;
}

// The search on the kernel's facts, for an Exec or an Args record;
// `search_tree` says when /proc is to be searched as well: always for an
// event without facts.
std::optional<Found> search_by_facts(PipeState& st, const ebpf::SensorEvent& event, const std::string& proc,
                                     sensors::MonoTime now, bool& search_tree) {
    search_tree = false;
    if (event.kind == ebpf::SensorEventKind::Args) {
        auto it = st.awaiting_args.find(event.pid);
        if (it == st.awaiting_args.end()) return std::nullopt;
        PipeEnd end = std::move(it->second);
        st.awaiting_args.erase(it);
        end.args = event.args;
        return match(st, std::move(end), now, search_tree);
    }
    if (!event.file.known() && event.stdin_pipe == 0 && event.stdout_pipe == 0) {
        search_tree = true;
        return std::nullopt;
    }
    auto end = pipe_end_of(event);
    if (!end) return std::nullopt;
    // Pipelines inside another pid namespace (a container) are its own.
    if (event.pidns != 0 && pidns_link("self", proc) != "pid:[" + std::to_string(event.pidns) + "]")
        return std::nullopt;
    end->pidfd = dup_pidfd(event.pidfd);
    if (event.flags & ebpf::EXEC_ARGS_FOLLOW) {
        forget_old(st, now);
        end->seen = now;
        st.awaiting_args.insert_or_assign(event.pid, std::move(*end));
        return std::nullopt;
    }
    // The kernel could not copy the arguments: /proc may still have them.
    end->args = sensors::cmdline_of(event.pid, proc);
    if (end->args.empty()) return std::nullopt;
    return match(st, std::move(*end), now, search_tree);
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

namespace {

void report(sensors::Policy& policy, const ebpf::SensorEvent& event, const config::Config& cfg, Found found) {
    std::string writer_line;
    for (const auto& a : found.writer_args) {
        if (!writer_line.empty()) writer_line.push_back(' ');
        writer_line += a;
    }
    if (policy.seen_recently("tuberia:" + found.pipe)) return;

    const std::string& proc = policy.setup().proc_root;
    const auto agent = procesos::coding_agent_of(found.interpreter, proc);
    const bool kill_wish = agent && cfg.sensors.enforce && cfg.sensors.agentes_estrictos;
    const bool download = found.writer_class == PipeProgramClass::Downloader;
    auto detection = sensors::heuristic_detection(download ? kDownloadDetection : kDecodeDetection,
                                                  records::Severity::High, "suspicious");
    const std::string agent_text =
        agent ? i18n::tr_args(policy.lang(), "svc.sens.by_agent", {{"agent", *agent}}) : std::string();
    std::string message = i18n::tr_args(policy.lang(), download ? "svc.sens.pipe_download" : "svc.sens.pipe_decode",
                                        {{"prog", found.interpreter_name},
                                         {"pid", std::to_string(found.interpreter)},
                                         {"agent", agent_text},
                                         {"writer", sensors::inline_excerpt(writer_line)}});

    ebpf::SensorEvent copy;
    copy.kind = ebpf::SensorEventKind::Exec;
    copy.pid = found.interpreter;
    copy.ppid = event.ppid;
    copy.uid = event.uid;
    copy.comm = found.interpreter_name;
    copy.filename = event.filename;
    copy.pidfd = std::move(found.interpreter_pidfd);
    sensors::sensor_respond(policy.state(), policy.setup(), cfg.sensors.enforce, copy,
                            static_cast<int32_t>(found.interpreter), std::move(message), std::move(writer_line),
                            {std::move(detection)}, kill_wish, policy.brake());
}

}  // namespace

sensors::SensorRules::Rule make_pipeline_rule() {
    auto state = std::make_shared<PipeState>();
    return [state](sensors::Policy& policy, const ebpf::SensorEvent& event, const config::Config& cfg) {
        bool search_tree = false;
        auto found = search_by_facts(*state, event, policy.setup().proc_root, policy.setup().clock.monotonic(), search_tree);
        if (!found && search_tree) found = search(event, policy.setup().proc_root);
        if (found) report(policy, event, cfg, std::move(*found));
    };
}

}  // namespace vorlandmere::tuberia
