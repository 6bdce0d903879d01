// Secrets: key paths, the key verdict and interpreter recognition.
#include "vorlandmere/procesos/secretos.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/mounts/mounts.hpp"
#include "vorlandmere/procesos/agentes.hpp"
#include "vorlandmere/procesos/log_targets.hpp"

namespace vorlandmere::procesos {

namespace {

// Tells which paths and file heads are private keys, whether an open of such a key is allowed, and
// whether an interpreter runs a given file as a script. For a key, key_verdict checks the reader's
// name against the list for the key's kind, then agent_behind looks for a coding agent through
// ancestors, session, lineage and cgroups, and a hit becomes the denial. For a script,
// runs_as_script reads the process's arguments and passes a shell's -c text to command_text_runs;
// both compare paths through names_target_file. Nothing is kept between calls, and a /proc file
// that cannot be read counts as no answer.
constexpr std::array<std::string_view, 12> kShells = {"sh",   "zsh",  "ksh",  "ash",  "csh",  "bash",
                                                      "dash", "mksh", "fish", "tcsh", "yash", "busybox"};
// Names stand here without version digits, because both callers strip trailing digits and dots
// before the lookup: "python3.11" is looked up as "python".
constexpr std::array<std::string_view, 13> kInterpreters = {"php",  "lua",  "bun",  "perl",  "ruby",   "node",  "wish",
                                                            "pwsh", "deno", "tclsh", "python", "nodejs", "luajit"};
// Names in the SSH folder that are not private keys.
constexpr std::array<std::string_view, 6> kSshPublicNames = {"config",          "known_hosts",    "known_hosts.old",
                                                             "environment",     "authorized_keys", "authorized_keys2"};

template <typename Table>
bool listed(const Table& table, std::string_view name) {
    return std::find(table.begin(), table.end(), name) != table.end();
}

std::string_view after_last_slash(std::string_view text) {
    const std::size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Looks for ".config" directly followed by "vorlandmere" anywhere in the path, so it holds for any
// home folder. The public halves are ruled out first, since they lie beside the secret ones.
bool is_signing_key(const std::vector<PathComponent>& parts, std::string_view file_name) {
    if (file_name.ends_with(".pub") || file_name.ends_with(".pub.asc")) return false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].kind != PathComponent::Kind::Normal || parts[i].text != ".config") continue;
        if (parts[i + 1].kind != PathComponent::Kind::Normal || parts[i + 1].text != "vorlandmere") continue;
        // Components below the vorlandmere folder. In /home/u/.config/vorlandmere/release.key it
        // is 1, and the suffix decides; in .../vorlandmere/old/release.key it is 2, which is no
        // key unless the first folder is one of the two named below. Zero means the path is the
        // folder itself, and returning there keeps parts[i + 2] within bounds.
        const std::size_t below = parts.size() - (i + 2);
        if (below == 0) return false;
        const std::string_view first = parts[i + 2].text;
        if (first == "gnupg" || first == "produccion") return true;
        return below == 1 && first.size() >= 4 &&
               (first.ends_with(".key") || first.ends_with(".rsa") || first.ends_with(".asc"));
    }
    return false;
}

// The session id: the fourth field after the last ")" of the stat file.
std::optional<uint32_t> session_of(const std::string& proc_root, uint32_t pid) {
    auto text = read_file(join_path(join_path(proc_root, std::to_string(pid)), "stat"));
    if (text.is_err()) return std::nullopt;
    // The command name sits in parentheses and may itself hold spaces and ")", so fields can be
    // counted only from the last one. "800 (a) b) S 810 800 790" leaves "S 810 800 790", where
    // index 3 is the session, 790.
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    return u32_field(std::string_view(*text).substr(close + 1), 3);
}

// One line of a process's cgroup file: the hierarchy (its controllers, or
// empty for the unified one) and the path within it.
struct CgroupLine {
    std::string controllers;
    std::string path;
};

// An unreadable file gives an empty list, which agent_behind takes as no cgroups to search. Lines
// with fewer than two colons are skipped.
std::vector<CgroupLine> cgroups_of(const std::string& proc_root, uint32_t pid) {
    std::vector<CgroupLine> out;
    auto text = read_file(join_path(join_path(proc_root, std::to_string(pid)), "cgroup"));
    if (text.is_err()) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // <id>:<controllers>:<path>; the path itself may hold ":".
        const std::size_t first = line.find(':');
        // Only the first two colons divide the line: "4:cpu,cpuacct:/a:b" gives the controllers
        // "cpu,cpuacct" and the path "/a:b", while "0::/user.slice" gives empty controllers, the
        // mark of the unified hierarchy.
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second != std::string_view::npos)
            out.push_back({std::string(line.substr(first + 1, second - first - 1)), std::string(line.substr(second + 1))});
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

// A mounted cgroup hierarchy: where, from which of its folders, and its
// controllers (empty for the unified hierarchy).
struct CgroupMount {
    std::string mount_point;
    std::string root;
    std::vector<std::string> controllers;
    bool unified = false;
};

// Empty pieces are dropped, so an empty text gives an empty list rather than one empty name.
// cgroup_folder relies on that to tell the unified hierarchy from the others.
std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        if (comma != 0) out.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<CgroupMount> cgroup_mounts(const std::string& mountinfo) {
    std::vector<CgroupMount> out;
    auto text = read_file(mountinfo);
    if (text.is_err()) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // Moves on before the line is examined, so that each `continue` below still makes
        // progress.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // The optional fields before the separator vary in number, so the type can be found only
        // by counting from " - ", not from the start of the line.
        const std::size_t sep = line.find(" - ");
        if (sep == std::string_view::npos) continue;
        std::vector<std::string_view> fields;
        for (std::string_view f = line.substr(0, sep);;) {
            const std::size_t sp = f.find(' ');
            fields.push_back(f.substr(0, sp));
            if (sp == std::string_view::npos) break;
            f.remove_prefix(sp + 1);
        }
        // After the separator: the type, the source and the superblock options.
        std::vector<std::string_view> tail;
        for (std::string_view f = line.substr(sep + 3);;) {
            const std::size_t sp = f.find(' ');
            tail.push_back(f.substr(0, sp));
            if (sp == std::string_view::npos) break;
            f.remove_prefix(sp + 1);
        }
        // Five fields are needed because the root and the mount point are the fourth and fifth.
        // Both are decoded only after the split, since the table escapes spaces inside a path.
        if (fields.size() < 5 || tail.empty() || (tail[0] != "cgroup" && tail[0] != "cgroup2")) continue;
        CgroupMount m;
        m.root = mounts::decode_mount_field(fields[3]);
        m.mount_point = mounts::decode_mount_field(fields[4]);
        m.unified = tail[0] == "cgroup2";
        // The superblock options mix the controllers with flags such as "rw". The flags can stay
        // in the list, because cgroup_folder asks only whether the wanted names are among them.
        if (!m.unified && tail.size() >= 3) m.controllers = split_commas(tail[2]);
        out.push_back(std::move(m));
    }
    return out;
}

// The folder of `line`'s cgroup under a mount of its hierarchy; nothing when
// no mount shows that cgroup.
std::optional<std::string> cgroup_folder(const CgroupLine& line, const std::vector<CgroupMount>& mounts) {
    const std::vector<std::string> wanted = split_commas(line.controllers);
    for (const auto& m : mounts) {
        if (wanted.empty() != m.unified) continue;
        const bool holds = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& c) {
            return std::find(m.controllers.begin(), m.controllers.end(), c) != m.controllers.end();
        });
        if (!holds || !path_starts_with(line.path, m.root)) continue;
        const auto below = path_components(line.path);
        const auto root_parts = path_components(m.root);
        std::string folder = m.mount_point;
        // The mount shows its root as its own top folder, so that part of the path must not be
        // repeated. With root /a mounted on /mnt/cg, the cgroup /a/b is the folder /mnt/cg/b; with
        // root "/" the whole path is appended.
        for (std::size_t i = root_parts.size(); i < below.size(); ++i) folder = join_path(folder, below[i].text);
        return folder;
    }
    return std::nullopt;
}

// An agent among the first members of the cgroup in `folder`, `pid` aside.
std::optional<std::string> agent_among_members(const std::string& folder, uint32_t pid, const std::string& proc_root) {
    auto members = read_file(folder + "/cgroup.procs");
    if (members.is_err()) return std::nullopt;
    std::string_view rest = *members;
    for (std::size_t examined = 0; !rest.empty() && examined < kMaxCgroupMembersExamined; ++examined) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        uint32_t member = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), member);
        // The whole line must be a number; anything else is passed over but still counts towards
        // the cap.
        if (ec == std::errc() && ptr == line.data() + line.size() && member != pid)
            if (auto agent = agent_program_of(member, proc_root)) return agent;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

}  // namespace

// Tries the sources in a fixed order and returns the first agent found, so a direct ancestor wins
// over an agent that merely shares a cgroup. Processes 0 and 1 have no answer.
std::optional<std::string> agent_behind(uint32_t pid, const KeyVerdictSetup& setup) {
    if (pid == 0 || pid == 1) return std::nullopt;
    if (auto agent = coding_agent_of(pid, setup.proc_root)) return agent;

    // The session leader, if it still runs, and those that started it.
    if (const auto sid = session_of(setup.proc_root, pid); sid && *sid != pid)
        if (auto agent = coding_agent_of(*sid, setup.proc_root)) return agent;

    // A null follower skips this step, and one that is not running answers nothing, so the search
    // goes on to the cgroups either way.
    if (setup.lineage)
        if (auto agent = setup.lineage->agent_of(pid)) return agent;

    // Cgroups outlive every parent link. A hierarchy's root holds everything
    // not placed elsewhere and says nothing; a host may place processes in
    // the unified hierarchy, in version 1 hierarchies, or in both.
    std::optional<std::vector<CgroupMount>> mounts;
    // The mount table is read at most once per question, and only when some cgroup lies below its
    // hierarchy's root. A line without a visible mount does not end the search, as another
    // hierarchy may still show an agent.
    for (const auto& line : cgroups_of(setup.proc_root, pid)) {
        if (path_components(line.path).size() <= 1) continue;
        if (!mounts) mounts = cgroup_mounts(setup.mountinfo);
        const auto folder = cgroup_folder(line, *mounts);
        if (!folder) continue;
        if (auto agent = agent_among_members(*folder, pid, setup.proc_root)) return agent;
    }
    return std::nullopt;
}

// The order of the tests matters: a path below .config/vorlandmere/gnupg that also runs through
// .gnupg/private-keys-v1.d is a signing key, and so gets the signing readers instead of the GnuPG
// ones.
KeyKind key_kind_of_path(std::string_view raw) {
    const std::string path = utf8::decode_lossy(raw);
    const auto parts = path_components(path);
    if (parts.empty() || parts.back().kind != PathComponent::Kind::Normal) return KeyKind::None;
    const std::string_view file_name = parts.back().text;

    if (is_signing_key(parts, file_name)) return KeyKind::Signing;

    constexpr std::string_view kSshMarker = "/.ssh/";
    if (const std::size_t at = path.find(kSshMarker); at != std::string::npos) {
        // Keys in subfolders of the SSH folder are not the user's own.
        if (path.find('/', at + kSshMarker.size()) != std::string::npos) return KeyKind::None;
        // So short a name can neither end in ".pub" behind a stem nor equal a listed public name,
        // so "id" is taken as a key at once.
        if (file_name.size() < 4) return KeyKind::Ssh;
        if (file_name.ends_with(".pub") || listed(kSshPublicNames, file_name)) return KeyKind::None;
        return KeyKind::Ssh;
    }
    if (path.find("/.gnupg/private-keys-v1.d/") != std::string::npos) return KeyKind::Gnupg;
    return KeyKind::None;
}

// Works on whatever part of the file it is given. A head of nothing but blanks shrinks to empty,
// since the cut is limited to its size when no other character is found, and then matches nothing.
KeyKind key_kind_of_content(std::string_view head) {
    // Leading blank lines are allowed by every reader of these files.
    head.remove_prefix(std::min(head.size(), head.find_first_not_of(" \t\r\n")));
    constexpr std::string_view kArmor = "-----BEGIN ";
    if (head.starts_with(kArmor)) {
        // Keeps to the first line, so that dashes further down cannot close the label.
        std::string_view label = head.substr(0, head.find('\n'));
        label.remove_prefix(kArmor.size());
        // Must come before the PEM test: this label ends in "BLOCK", so that test would answer
        // None for it.
        if (label.starts_with("PGP PRIVATE KEY BLOCK")) return KeyKind::Gnupg;
        const std::size_t end = label.find("-----");
        // "RSA PRIVATE KEY-----" is cut to "RSA PRIVATE KEY" and matches, as do the "OPENSSH" and
        // "ENCRYPTED" forms; "PUBLIC KEY" and "CERTIFICATE" do not. A line that ends before its
        // closing dashes is no key.
        if (end != std::string_view::npos && label.substr(0, end).ends_with("PRIVATE KEY")) return KeyKind::Ssh;
        return KeyKind::None;
    }
    // GnuPG's own secret-key files: the S-expression or the extended format.
    for (std::string_view start : {"(protected-private-key", "(private-key", "(shadowed-private-key", "Key: ("})
        if (head.starts_with(start)) return KeyKind::Gnupg;
    return KeyKind::None;
}

bool is_key_reader(std::string_view name) {
    return listed(kSshKeyReaders, name) || listed(kGnupgKeyReaders, name) || listed(kSigningKeyReaders, name);
}

// The spans point at constants that live as long as the program, so a caller may keep them. The
// empty span for None means no name is listed, which sends key_verdict on to its later checks.
std::span<const std::string_view> allowed_key_readers(KeyKind kind) {
    switch (kind) {
        case KeyKind::Ssh: return kSshKeyReaders;
        case KeyKind::Gnupg: return kGnupgKeyReaders;
        case KeyKind::Signing: return kSigningKeyReaders;
        case KeyKind::None: break;
    }
    return {};
}

KeyVerdict key_verdict(const KeyRead& read, const config::Config& config, const KeyVerdictSetup& setup) {
    // A reader whose link could not be read gets an empty name. No list holds one, so it is judged
    // by the agent behind it.
    const std::string exe = read.exe.value_or("");
    const std::string_view name = strip_deleted_suffix(after_last_slash(exe));
    // A listed name counts only for the installed program: a copy of ssh in
    // a home folder is just another program.
    if (listed(allowed_key_readers(read.kind), name) && runs_installed_program(read.pid, setup.installed_dirs, setup.proc_root))
        return {};
    // The cheap checks come before agent_behind, which may read many /proc files. A default
    // KeyVerdict allows and carries no denial.
    if (!config.sensors.agentes_estrictos) return {};
    if (read.pid <= 0) return {};
    auto agent = agent_behind(static_cast<uint32_t>(read.pid), setup);
    if (!agent) return {};

    const std::string path = utf8::decode_lossy(read.path);
    KeyDenial d;
    d.agent = *agent;
    // The parts are joined with NUL, which no path can hold, so different pairs cannot run
    // together into one key. It is appended as a character because the literal "\0" would append
    // nothing. The raw path is used, since two paths with different invalid bytes may look the
    // same once decoded.
    d.repeat_key = "agent-key";
    d.repeat_key += '\0';
    d.repeat_key += exe;
    d.repeat_key += '\0';
    d.repeat_key += read.path;
    d.fields = {{"ruta", path}, {"exe", exe}, {"agente", *agent}};
    d.event.time = utc_now();
    d.event.source = records::Source::Realtime;
    d.event.path = path;
    d.event.pid = read.pid;
    d.event.exe = read.exe;
    d.event.detections.push_back(records::Detection{std::string(kAgentKeyDetection), records::DetectionKind::Heuristic,
                                                    records::Severity::High, "behavior", {}});
    d.event.action = records::Action::blocked();
    return KeyVerdict{false, std::move(d)};
}

void log_key_denial(const KeyDenial& denial) {
    log::event_key(log::Level::Warn, log_target::kRealtime, kAgentKeyDeniedKey, denial.fields);
}

bool names_target_file(const std::optional<std::string>& cwd, std::string_view target, std::string_view arg) {
    const std::string candidate =
        (arg.starts_with('/') || !cwd) ? std::string(arg) : join_path(*cwd, arg);
    // The plain comparison needs no file system, so it also holds for a file that is already gone.
    // Only the argument is resolved after that; the target is compared as it was given.
    if (same_path(candidate, target)) return true;
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(candidate, ec);
    return !ec && same_path(canonical.native(), target);
}

// This is a rough split into words, not a shell parser: quotes and operators simply end a word.
// "cd /tmp; . ./x.sh" becomes cd, /tmp, "." and ./x.sh, and the pair "." and ./x.sh is the one
// that counts.
bool command_text_runs(std::string_view text, const std::optional<std::string>& cwd, std::string_view target) {
    std::vector<std::string> words;
    std::string word;
    auto end_word = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has no guaranteed content, so it is emptied before the next word.
        word.clear();
    };
    for (auto it = utf8::CodePoints(text).begin(); it != utf8::CodePoints(text).end(); ++it) {
        const char32_t cp = *it;
        if (cp == '<') {
            // "sh<x.sh" is "sh < x.sh".
            end_word();
            words.emplace_back("<");
        } else if (utf8::is_white_space(cp) || cp == '"' || cp == '&' || cp == '\'' || cp == '(' || cp == ')' ||
                   cp == ';' || cp == '`' || cp == '|') {
            end_word();
        } else {
            word.append(text.substr(it.offset(), it.cur.len));
        }
    }
    end_word();
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string_view lead = after_last_slash(words[i]);
        // busybox introduces an applet rather than a file. In "busybox sh x.sh" the pair that
        // counts is sh and x.sh.
        const bool introduces = lead == "." || lead == "<" || lead == "source" || lead == "exec" ||
                                (lead != "busybox" && listed(kShells, lead));
        if (introduces && names_target_file(cwd, target, words[i + 1])) return true;
    }
    return false;
}

bool runs_code_of_files(std::string_view exe) {
    // The deleted mark goes first, or it would hide the version digits at the end of the name.
    std::string_view name = strip_deleted_suffix(after_last_slash(exe));
    // ld-linux-x86-64.so.2, ld-linux-aarch64.so.1, ld-musl-x86_64.so.1, ld.so
    if (name.starts_with("ld-") || name.starts_with("ld.so")) return name.find(".so") != std::string_view::npos;
    while (!name.empty() && (name.back() == '.' || (name.back() >= '0' && name.back() <= '9'))) name.remove_suffix(1);
    return listed(kShells, name) || listed(kInterpreters, name);
}

bool runs_as_script(int32_t pid, std::string_view exe, std::string_view raw_target, const std::string& proc_root) {
    // The deleted mark is left on here, so "bash (deleted)" matches no table and the answer is
    // false.
    std::string_view name = after_last_slash(exe);
    while (!name.empty() && (name.back() == '.' || (name.back() >= '0' && name.back() <= '9'))) name.remove_suffix(1);
    const bool shell = listed(kShells, name);
    if (!shell && !listed(kInterpreters, name)) return false;

    const std::string dir = join_path(proc_root, std::to_string(pid));
    std::vector<std::string> args;
    if (auto bytes = read_file(join_path(dir, "cmdline")); bytes.is_ok()) {
        args = split_nul_args(*bytes);
        if (!args.empty()) args.erase(args.begin());  // the program's own name
    }
    const std::optional<std::string> cwd = read_link_lossy(join_path(dir, "cwd"));
    const std::string target = utf8::decode_lossy(raw_target);

    if (!shell) {
        for (const auto& a : args) {
            // An option's value may stand before the script, so the search does not stop at the
            // first plain argument: in "python3 -W ignore x.py", "ignore" fails and x.py is tried
            // next.
            if (!a.starts_with('-') && names_target_file(cwd, target, a)) return true;
        }
        return false;
    }
    // busybox's first argument is the applet it runs.
    if (name == "busybox" && !args.empty()) args.erase(args.begin());
    const auto dash_c = std::find(args.begin(), args.end(), "-c");
    if (dash_c == args.end()) {
        // Without -c a shell runs its first argument that is no option, and the rest are the
        // script's own: "bash -x a.sh b.sh" runs a.sh, so b.sh is not compared.
        const auto script = std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.empty() || !a.starts_with('-'); });
        return script != args.end() && names_target_file(cwd, target, *script);
    }
    // A -c at the very end has no text after it, and reading one would go past the list.
    if (dash_c + 1 == args.end()) return false;
    return command_text_runs(*(dash_c + 1), cwd, target);
}

}  // namespace vorlandmere::procesos
