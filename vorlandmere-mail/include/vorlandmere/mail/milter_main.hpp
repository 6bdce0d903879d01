// The mail filter program vorlandmere-anv-milter: its command line, the
// clean-up of a stale listening socket that the service unit runs as root
// before the filter starts, and the start-up in its fixed order
// (configuration, logging, signatures, --check, the reload threads, the
// listener).
#pragma once

#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/version.hpp"
#include "vorlandmere/cli/cli.hpp"
#include "vorlandmere/config/config.hpp"

namespace vorlandmere::mail {

inline constexpr std::string_view kMilterProgram = "vorlandmere-anv-milter";
inline constexpr std::string_view kMilterProgramVersion = kProductVersion;
inline constexpr std::string_view kMilterDisplayName = "VorlandMere Antivirus";
inline constexpr std::string_view kMilterDefaultConfig = config::kDefaultConfigPath;
// The only folder the clean-up removes a socket from.
inline constexpr std::string_view kMilterRunDir = "/run/vorlandmere-anv";
// The socket's folder inside Postfix's chroot, as the README sets it up: the
// clean-up leaves it to the filter, which removes a stale socket itself when
// it binds, and says nothing about it.
inline constexpr std::string_view kMilterPostfixChrootDir = "/var/spool/postfix/vorlandmere";

// Exit statuses: 0, 1, 2 (command line) and this one, for a filter switched
// off in its configuration, which the unit does not restart.
inline constexpr int kMilterExitDisabled = 78;
// --check found the configuration valid but not a single signature: the
// filter would pass every message.
inline constexpr int kMilterExitNoSignatures = 3;

struct MilterArgs {
    std::string config{kMilterDefaultConfig};
    bool check = false;
    bool limpiar_socket = false;
};

// The command (not yet localised): --config, --check, hidden --limpiar-socket.
cli::Command milter_command();
MilterArgs milter_args_from_matches(const cli::Matches& m);

// Whether `path` names an entry directly inside `dir`: absolute, a last
// component that is a name (not empty, not ".."), and the rest equal to
// `dir` component by component (repeated separators do not count).
bool directly_inside(std::string_view path, std::string_view dir);

// --limpiar-socket: removes the old socket of a "unix:" mail.listen when it
// sits directly in the run directory (silent and leaving it alone directly
// in the documented chroot folder); writes its messages on standard error
// and returns the exit status.
int clean_stale_socket(const std::string& config_path);

// Why start-up failed: a message and its causes, in the process language.
struct MilterStartError {
    std::string message;
    std::vector<std::string> causes;
    // The message, then ": " and each cause.
    std::string text() const;
};

// The start-up. Returns only after --check (with its exit status: 0, or
// kMilterExitNoSignatures) or when start-up fails; once the listener serves
// it does not return. `signals` holds SIGHUP, already blocked.
Result<int, MilterStartError> milter_main(const std::string& config_path, bool check, const sigset_t& signals);

// The whole program; returns the exit status.
int parse_milter_args(int argc, char** argv);

}  // namespace vorlandmere::mail
