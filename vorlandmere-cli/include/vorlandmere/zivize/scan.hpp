// The scan command (analizar: scan): the client's tree scan (a walker
// thread lists the regular files under the targets, scan workers scan them
// through the backend), and the main thread prints one outcome at a time,
// then the totals.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/client/tree_scan.hpp"
#include "vorlandmere/records/scan_result.hpp"
#include "vorlandmere/zivize/entry.hpp"
#include "vorlandmere/zivize/grammar.hpp"
#include "vorlandmere/config/config.hpp"

namespace vorlandmere::zivize {

// The walk, the workers and their outcomes are the client's, shared with
// the window's path scan.
using client::BlockedByRealtime;
using client::kMaxUserDaemonWorkers;
using client::classify_scan_error;
using client::connection_closed;
using client::Failed;
using client::kMaxAutoWorkers;
using client::kMaxDaemonWorkers;
using client::kMaxWalkHandles;
using client::kOwnStateTree;
using client::kScanQueueCapacity;
using client::kUnknownProcessorsWorkers;
using client::Scanned;
using client::scan_one_path;
using client::scan_worker_count;
using client::ScanErrorKind;
using client::ScanOutcome;
using client::ScanProgress;
using client::skipped_by_path;
using client::user_homes;
using client::walk_scan_tree;
using client::WalkOptions;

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

// The scan's walk alone, started before the backend opens: in local mode
// the engine's load takes a while and the walk needs nothing of it.
std::unique_ptr<client::TreeScan> start_scan_walk(const Args& args);
// `walked`: the scan's walk when start_scan_walk began it.
CommandResult cmd_analizar(const client::Backend& backend, const Args& args, std::FILE* out,
                           std::unique_ptr<client::TreeScan> walked = nullptr);

}  // namespace vorlandmere::zivize
