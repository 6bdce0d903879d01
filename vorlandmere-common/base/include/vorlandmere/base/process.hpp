// The one way the suite runs a program and waits for it: an argument vector
// (no shell), a process group of its own, standard output and error read
// together so that neither pipe can fill and stall the child, a cap on what is
// kept of each, and a time limit after which the whole group is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere {

struct RunOptions {
    // Written to the child's standard input, which is then closed; without
    // it the child reads the null device.
    std::optional<std::string> input;
    // Bytes kept of each stream; the rest is read and dropped, so a chatty
    // child still runs to its end.
    std::size_t stdout_limit = std::size_t{16} << 20;
    std::size_t stderr_limit = std::size_t{16} << 20;
    // Counted from the start. At the limit every process of the child's
    // group gets SIGKILL, and the child is reaped before the call returns.
    std::chrono::nanoseconds time_limit = std::chrono::seconds(60);
    // Look a program name without "/" up with find_program; otherwise
    // argv[0] is used as the path it is.
    bool search_path = false;
};

struct RunOutput {
    std::string out, err;
    bool out_cut = false, err_cut = false;  // more was written than kept
    bool timed_out = false;
    int exit_code = -1;  // when the child exited
    int signal = 0;      // when a signal ended it

    // The exit code, or 128 + the signal, as shells report it.
    int status() const { return signal != 0 ? 128 + signal : exit_code; }
};

struct ProcessError {
    enum class Stage : unsigned char {
        Start,  // the program could not be started (not found, not executable...)
        Run,    // waiting for or reading from a started child failed; it was killed
    };
    Stage stage;
    int code;  // errno

    bool operator==(const ProcessError&) const = default;
};

// Runs argv[0] with the arguments after it and the caller's environment,
// less the service manager's variables (child_environment). The child gets
// descriptors 0 to 2 only and default signal handling; it is never left
// running or unreaped when this returns. The call returns when
// the child has ended and both streams are closed, or at the time limit.
Result<RunOutput, ProcessError> run_process(const std::vector<std::string>& argv, const RunOptions& options);

// The service manager's messages to this process, not to its children: a
// child that saw NOTIFY_SOCKET or the socket-activation variables would speak
// or listen in this process's name. True for NOTIFY_SOCKET, LISTEN_FDS,
// LISTEN_PID, LISTEN_FDNAMES, WATCHDOG_PID and WATCHDOG_USEC.
bool is_service_manager_variable(std::string_view entry);
// `environ` less those variables, as the vector exec wants (ending in null);
// the texts stay the environment's own.
std::vector<char*> child_environment();

// The first "<folder>/<name>" that is a regular file (links followed), over
// the folders of PATH in order. Empty and relative entries are skipped: a
// program is never taken from the working folder. Nothing when PATH is
// unset, or when `name` is empty or holds a "/".
std::optional<std::string> find_program(std::string_view name);
// The same over an explicit PATH value.
std::optional<std::string> find_program(std::string_view name, std::string_view path_list);

}  // namespace vorlandmere
