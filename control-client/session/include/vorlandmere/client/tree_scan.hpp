// The scan of chosen folders and files, as the command line and the window
// both run it: a walker thread lists the regular files under the targets
// into a bounded queue, scan workers (each with a backend of its own: a
// service connection, or a share of the in-process engine) scan them, and
// the caller takes one outcome at a time until the results end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vorlandmere/transport/transport.hpp"
#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/error.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/records/scan_result.hpp"

namespace vorlandmere::client {

enum class ScanErrorKind { Blocked, NoPermission, Other };

struct Scanned {
    std::string path;
    records::ScanResult result;
};
struct Failed {
    std::string path;
    std::string message;  // finished text in the process language
    // What failed: a file's scan (refused for lack of read permission, or
    // any other failure), or the walk itself (a folder that could not be
    // listed or entered).
    enum class Kind { NoPermission, Other, Walk };
    Kind kind = Kind::Other;
};
// Opening the file was refused with EPERM: real-time protection denied it
// and has already dealt with it.
struct BlockedByRealtime {
    std::string path;
};
using ScanOutcome = std::variant<Scanned, Failed, BlockedByRealtime>;

inline constexpr std::size_t kScanQueueCapacity = 1024;
// Bytes of large files handed to the workers and not yet scanned: files
// go out largest first, and the largest are not all read at once. Each
// large file's whole buffer is resident while it is scanned, so this bounds
// most of a tree scan's peak memory; it still lets the two largest
// libraries of a system (about 100 MiB each) go out together with several
// more large files, and a folder of 25 MiB files keep 15 workers busy.
inline constexpr uint64_t kScanByteBudget = 384ull << 20;
inline constexpr unsigned kMaxAutoWorkers = 8;
inline constexpr unsigned kUnknownProcessorsWorkers = 2;
// Service connections of one scan: with the caller's own, well inside the
// service's connection slots.
inline constexpr unsigned kMaxDaemonWorkers = 10;
// For a user other than root: within the share the service gives one user,
// with the command's own connection.
inline constexpr unsigned kMaxUserDaemonWorkers = transport::kConnectionsPerUser - 1;
inline constexpr std::size_t kMaxWalkHandles = 10;
// Still excluded by path: the suite's own state, quarantine included.
inline constexpr const char* kOwnStateTree = config::kStateDir.data();

// `hilos` when set, else the usable processors capped at 8 (2 unknown); in
// daemon mode never more than 10 connections.
unsigned scan_worker_count(uint64_t hilos, std::optional<unsigned> processors, bool daemon, bool root = true);

// The first EPERM or EACCES along the chain decides; anything else is Other.
ScanErrorKind classify_scan_error(const ClientError& e);

// True when the request failed because the service's connection is gone.
bool connection_closed(const ClientError& e);

// One file through the backend, as an outcome.
ScanOutcome scan_one_path(const Backend& backend, const std::string& path, bool act);

// Shared with a progress line: the folder of the file a worker took last
// (the walk may be far ahead of the scan).
struct ScanProgress {
    std::mutex mu;
    std::string current_dir;  // guarded by mu
};

struct WalkOptions {
    bool one_file_system = true;
    // A target that is a link to a folder is walked under the link's path;
    // otherwise a target link gives nothing, like any link in a tree.
    bool follow_target_link = true;
    // Home folders of the user database (never "/"): the programs' own
    // settings files are skipped only below them.
    std::vector<std::string> homes;
    // True to stop: the walk lists no further entry and the workers scan no
    // further file; the results then end.
    std::function<bool()> stop;
};

// The home folders of the user database.
std::vector<std::string> user_homes();

// True when the walk must not produce or enter `abs_path` (the walked path
// made absolute): the suite's state tree, or own settings under a home.
bool skipped_by_path(const std::string& abs_path, const std::vector<std::string>& homes);

// Walks each target in order, depth first, never following links inside a
// tree and never entering pseudo file systems; sends regular files to `jobs`
// and walk errors to `results`. Keeps at most 10 folder handles open.
// Takes each regular file the walk finds, with its size as listed; false
// once nobody takes any more (the walk then stops).
using JobSink = std::function<bool(const std::string& path, uint64_t size)>;
void walk_scan_tree(std::vector<std::string> targets, const WalkOptions& options, const JobSink& jobs,
                    Sender<ScanOutcome> results);
// The same into a channel of paths.
void walk_scan_tree(std::vector<std::string> targets, const WalkOptions& options, Sender<std::string> jobs,
                    Sender<ScanOutcome> results);

// How the workers scan.
struct ScanWorkerOptions {
    bool act = true;
    uint64_t hilos = 0;  // 0: by the processors
    // Called by a worker with each file just before it is opened.
    std::function<void(const std::string&)> before_open;
    ScanProgress* progress = nullptr;
    // How long a scan whose every connection the service refused as busy
    // keeps asking for one before its files fail with the refusal.
    std::chrono::milliseconds busy_wait = kConnectLimit;
};

struct TreeScanOptions : ScanWorkerOptions {
    WalkOptions walk;
};

// A scan under way: its outcomes in the order the workers finish them,
// ending when the walk and every worker are done.
class TreeScan {
public:
    TreeScan() = default;
    TreeScan(const TreeScan&) = delete;
    TreeScan& operator=(const TreeScan&) = delete;
    // Waits for the walker and the workers; the results must have been
    // read to their end (or dropped) first. A walk whose workers never
    // started is stopped.
    ~TreeScan();

    Receiver<ScanOutcome>& results() { return results_; }
    void join();

private:
    friend Result<std::unique_ptr<TreeScan>, ClientError> start_tree_scan(const Backend&, std::vector<std::string>,
                                                                           TreeScanOptions);
    friend std::unique_ptr<TreeScan> start_tree_walk(std::vector<std::string>, WalkOptions);
    friend Result<void, ClientError> start_tree_workers(TreeScan&, const Backend&, ScanWorkerOptions);
    void start_walk(std::vector<std::string> targets, WalkOptions walk);
    void start_workers(std::vector<Backend> backends, ScanWorkerOptions options);
    struct Shared;
    std::shared_ptr<Shared> shared_;
    Receiver<ScanOutcome> results_;
    std::vector<std::thread> threads_;
};

// Starts the walk and the workers. With the service, each worker opens a
// connection of its own first: a connect that fails gets no scan at all (the
// error). A worker whose connection the service refuses as busy leaves its
// file to the others; the last one waits for the service (`busy_wait`). In
// local mode the workers share `backend`'s engine.
Result<std::unique_ptr<TreeScan>, ClientError> start_tree_scan(const Backend& backend, std::vector<std::string> targets,
                                                               TreeScanOptions options);

// The same in two steps, for a caller whose backend takes a while to open
// (local mode loads the engine): the walk first, which needs nothing of
// the backend and lists the tree into the workers' queue meanwhile (walk
// errors wait for the results), then the workers, which start scanning
// once they are given the backend. Nothing is opened for scanning before
// the workers start; a scan dropped before that stops its walk, and its
// results are never read.
std::unique_ptr<TreeScan> start_tree_walk(std::vector<std::string> targets, WalkOptions walk);
Result<void, ClientError> start_tree_workers(TreeScan& scan, const Backend& backend, ScanWorkerOptions options);

}  // namespace vorlandmere::client
