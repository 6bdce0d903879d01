// The scan command (analizar: scan): a walker thread lists the regular
// files under the targets, scan workers scan them through the backend, and
// the main thread prints one outcome at a time, then the totals.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/records/scan_result.hpp"
#include "vorlandmere/transport/transport.hpp"
#include "vorlandmere/zivize/entry.hpp"
#include "vorlandmere/zivize/grammar.hpp"
#include "vorlandmere/config/config.hpp"

namespace vorlandmere::zivize {

struct Scanned {
    std::string path;
    records::ScanResult result;
};
struct Failed {
    std::string path;
    std::string message;  // finished text in the process language
};
// Opening the file was refused with EPERM: real-time protection denied it
// and has already dealt with it.
struct BlockedByRealtime {
    std::string path;
};
// The scan ended before its walk did: the service refused every one of its
// connections. Shown once, as an error.
struct Stopped {
    std::string message;  // finished text
};
using ScanOutcome = std::variant<Scanned, Failed, BlockedByRealtime, Stopped>;

inline constexpr std::size_t kScanQueueCapacity = 1024;
inline constexpr unsigned kMaxAutoWorkers = 8;
inline constexpr unsigned kUnknownProcessorsWorkers = 2;
// Service connections of one scan: with the command's own, well inside the
// service's connection slots; for a user other than root, within the share
// the service gives one user.
inline constexpr unsigned kMaxDaemonWorkers = 10;
inline constexpr unsigned kMaxUserDaemonWorkers = transport::kConnectionsPerUser - 1;
inline constexpr std::size_t kMaxWalkHandles = 10;
// Still excluded by path: the suite's own state, quarantine included.
inline constexpr const char* kOwnStateTree = config::kStateDir.data();

// `hilos` when set, else the usable processors capped at 8 (2 unknown); in
// daemon mode never more than 10 connections, or 3 when not run by root.
unsigned scan_worker_count(uint64_t hilos, std::optional<unsigned> processors, bool daemon, bool root = true);

enum class ScanErrorKind { Blocked, NoPermission, Other };
// The first EPERM or EACCES along the chain decides; anything else is Other.
ScanErrorKind classify_scan_error(const client::ClientError& e);

// True when the request failed because the service's connection is gone.
bool connection_closed(const client::ClientError& e);

// One file through the backend, as an outcome.
ScanOutcome scan_one_path(const client::Backend& backend, const std::string& path, bool act);

// Shared with the progress line: what the walk is in and what has been
// counted so far.
struct ScanProgress {
    std::mutex mu;
    std::string current_dir;  // guarded by mu
};

struct WalkOptions {
    bool one_file_system = true;
    // Home folders of the user database (never "/"): the programs' own
    // settings files are skipped only below them.
    std::vector<std::string> homes;
    ScanProgress* progress = nullptr;
};

// The home folders of the user database.
std::vector<std::string> user_homes();

// True when the walk must not produce or enter `abs_path` (the walked path
// made absolute): the suite's state tree, or own settings under a home.
bool skipped_by_path(const std::string& abs_path, const std::vector<std::string>& homes);

// Walks each target in order, depth first, never following links inside a
// tree and never entering pseudo file systems; sends regular files to `jobs`
// and walk errors to `results`. Keeps at most 10 folder handles open.
void walk_scan_tree(std::vector<std::string> targets, const WalkOptions& options, Sender<std::string> jobs,
                    Sender<ScanOutcome> results);

struct PrintOptions {
    bool detalle = false;
    bool json = false;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // The redrawn progress line on `err`; only for a terminal and text output.
    bool progress_line = false;
    ScanProgress* progress = nullptr;
};

// Prints each outcome as it arrives, then the rate and totals (or the JSON
// summary) and gives the exit code: 1 threats or blocked, else 2 errors,
// else 0.
uint8_t print_scan_results(Receiver<ScanOutcome>& results, const PrintOptions& options);

// Text forms of the printer, exposed for the tests.
std::string scan_tag(std::string_view key);
std::string scan_text_path(std::string_view path);  // escaped, U+FFFD for bad bytes
std::string scan_rate_line(uint64_t files, uint64_t bytes, double seconds);

CommandResult cmd_analizar(const client::Backend& backend, const Args& args, std::FILE* out);

}  // namespace vorlandmere::zivize
