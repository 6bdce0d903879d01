// Secrets: which files are private keys, who may read them, and whether an
// interpreter that opens a file runs it as a script.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/procesos/installed.hpp"
#include "vorlandmere/procesos/linaje.hpp"
#include "vorlandmere/records/security_event.hpp"

namespace vorlandmere::procesos {

// The numbers are those a real-time event carries.
enum class KeyKind : uint8_t { Ssh = 0, Gnupg = 1, Signing = 2, None = 255 };

// The kind of private key a path names, from the path alone (bytes that
// are not UTF-8 are compared after a lossy conversion).
KeyKind key_kind_of_path(std::string_view path);

// The kind of private key whose text a file begins with (`head`, its first
// bytes): PEM and OpenSSH armor, an armored OpenPGP secret key, a GnuPG
// secret-key file; KeyKind::None for anything else.
KeyKind key_kind_of_content(std::string_view head);

// The programs that may read a key of each kind, by executable name.
inline constexpr std::array<std::string_view, 9> kSshKeyReaders = {
    "ssh", "scp", "sftp", "ssh-add", "ssh-keygen", "ssh-agent", "git", "rsync", "sshfs"};
inline constexpr std::array<std::string_view, 4> kGnupgKeyReaders = {"gpg", "gpg2", "gpg-agent", "gpgsm"};
inline constexpr std::array<std::string_view, 9> kSigningKeyReaders = {
    "gpg", "gpg2", "gpg-agent", "vorlandmere-sigtool", "nfpm", "openssl", "abuild-sign", "rpmsign", "dpkg-sig"};
// Empty for KeyKind::None.
std::span<const std::string_view> allowed_key_readers(KeyKind kind);
// Whether `name` (an executable's file name) reads keys of some kind.
bool is_key_reader(std::string_view name);

// --------------------------------------------------------------- key verdict

inline constexpr std::string_view kAgentKeyDetection = "Comportamiento.AgenteLeeClavePrivada";
inline constexpr std::string_view kAgentKeyDeniedKey = "svc.rt.agent_key_denied";
inline constexpr std::chrono::seconds kKeyDenialRepeatWindow{60};
// Members of a cgroup looked at for an agent, at most.
inline constexpr std::size_t kMaxCgroupMembersExamined = 512;

// An open of a key file, as the real-time reader saw it.
struct KeyRead {
    std::string path;                // the key's path (bytes)
    std::optional<std::string> exe;  // the reader's executable link, as text
    int32_t pid = 0;
    KeyKind kind = KeyKind::None;
};

// What a denied read leaves behind: the warning (key kAgentKeyDeniedKey,
// target log_target::kRealtime) with the fields ruta, exe and agente, and
// the security event, recorded with no owner.
struct KeyDenial {
    std::string agent;
    // The reading program and the key: a second denial with the same key
    // within kKeyDenialRepeatWindow is the same event.
    std::string repeat_key;
    log::Fields fields;
    records::SecurityEvent event;
};

struct KeyVerdict {
    bool allow = true;
    std::optional<KeyDenial> denial;  // set exactly when !allow
};

// Where the verdict looks; tests point both at their own trees.
struct KeyVerdictSetup {
    std::string proc_root = "/proc";
    // The mount table that says where each cgroup hierarchy is mounted.
    std::string mountinfo = "/proc/self/mountinfo";
    // The descendants of agents followed as they fork; asked only while it runs.
    AgentLineage* lineage = &agent_lineage();
    // A listed name counts only for a program installed in these folders.
    std::vector<std::string> installed_dirs = installed_program_dirs();
};

// The agent behind process `pid`: one among its ancestors, else the one its
// session leader descends from, else the one the lineage follower saw start
// it, else an agent in one of its cgroups (not a
// hierarchy's root), in the unified hierarchy or any version 1 hierarchy,
// wherever the mount table says each is mounted. A process an agent's shell
// leaves behind loses its parent chain to process 1 but keeps its session
// and its cgroups.
std::optional<std::string> agent_behind(uint32_t pid, const KeyVerdictSetup& setup = {});

// Allow for an installed program listed for the key's kind, when strict
// agent mode is off, or when no coding agent started the reader; deny for
// everything else. Key files are never scanned.
KeyVerdict key_verdict(const KeyRead& read, const config::Config& config, const KeyVerdictSetup& setup = {});

// Writes a denial's warning to the service log.
void log_key_denial(const KeyDenial& denial);

// ------------------------------------------------------ interpreter recognition

// Whether `arg`, taken relative to `cwd` when it is relative and there is
// one, is `target`: the same path, or the same after links, "." and ".."
// are resolved.
bool names_target_file(const std::optional<std::string>& cwd, std::string_view target, std::string_view arg);

// Whether a shell command text (the argument of -c) runs `target` as a
// script: `. f`, `source f`, `exec f`, `< f` or a shell followed by f.
bool command_text_runs(std::string_view text, const std::optional<std::string>& cwd, std::string_view target);

// Whether the program behind the executable link `exe` runs the code of the
// files it is given: a shell, a script interpreter or the dynamic loader
// (which maps a program given as its argument). A " (deleted)" mark counts
// as the program it was.
bool runs_code_of_files(std::string_view exe);

// Whether process `pid`, whose executable link reads `exe`, is a shell or
// script interpreter running `target` (from its cmdline and working
// folder). An interpreter whose link carries " (deleted)" is not one.
bool runs_as_script(int32_t pid, std::string_view exe, std::string_view target, const std::string& proc_root = "/proc");

}  // namespace vorlandmere::procesos
