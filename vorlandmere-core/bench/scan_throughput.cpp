// Scan throughput against Debian's yara command on two real corpora, like
// for like.
//
//   bench_scan_throughput [--work DIR] [--threads N] [--rules N] [--rounds N]
//                         [--budget MIB] [--yara-threads A,B,..] [--single]
//                         [--skip-yara] [--only usr-share|usr-lib]
//
// Makes hard-link snapshots (cp -al) of /usr/share and
// /usr/lib/x86_64-linux-gnu under DIR (default /var/tmp/vorlandmere-bench),
// a generated signature folder (YARA rules with realistic strings, a list of
// 100,000 hashes plus EICAR) and the same rules compiled with yarac.
//
// Our side hands files to its threads largest first, with at most --budget
// MiB (default 256) of large files in flight at once.
//
// Both sides are timed as whole processes: loading the signatures, listing
// the tree (symbolic links not followed on either side: `yara -N`) and
// scanning. Rounds alternate the two sides, and each line gives the median
// with the range over the rounds, because the machine is shared. The
// command runs at several thread counts and its best median is the one
// compared. Peak memory is each process's own maximum resident size.
//
// The untouched-file lines compare, in one process, SHA-256 of a 256 MiB
// random buffer with scan_bytes of it and with scan_file of the same bytes
// on disk (read included, page cache warm).
//
// The bench runs itself as the scanning child: --child CORPUS.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/core/file_queue.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "bench_signatures.hpp"

using namespace vorlandmere;
using namespace vorlandmere::core;
using vorlandmere::bench::make_hash_list;
using vorlandmere::bench::make_rules;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change of the system time during a run cannot bend a measurement.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Hands the command to the shell and returns the raw wait status of std::system, not a plain exit
// code, so callers only test it against 0.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// One regular file of a corpus. The size is the one seen while listing; it drives the sort order,
// the queue's budget and the corpus total.
struct Listed {
    std::string path;
    uint64_t size;
};

// Regular files only, symbolic links not followed; largest first, so the
// big files that would otherwise be met late keep every thread busy.
std::vector<Listed> list_files(const std::string& root) {
    std::vector<Listed> files;
    std::error_code ec;
    // The error_code forms keep the walk from throwing: a root that cannot be opened gives the end
    // iterator at once, and so an empty list.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) continue;
        // The link test has to come first, because is_regular_file follows links and would accept
        // a link that points to a regular file.
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        files.push_back({it->path().string(), it->file_size(ec)});
    }
    // The stable sort keeps files of equal size in the order the walk met them.
    std::stable_sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) { return a.size > b.size; });
    return files;
}

// Reads every file that opens once and drops the bytes, so that they sit in the page cache and the
// side that runs first does not pay for the disk.
void warm(const std::vector<Listed>& files, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            std::vector<char> buf(1 << 20);
            // The atomic post-increment gives each index to exactly one thread. Every thread ends
            // on its first index past the end, so an empty list ends them all at once.
            for (std::size_t i; (i = next++) < files.size();) {
                int fd = ::open(files[i].path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) continue;
                // Reading stops at end of file (0) or at an error (-1); a file that fails halfway
                // is simply left partly warm.
                while (::read(fd, buf.data(), buf.size()) > 0) {
                }
                ::close(fd);
            }
        });
    for (auto& t : pool) t.join();
}

// Used by the child and by the parent, so both work with the same engine settings. The generated
// files carry no signature, hence the unsigned setting, and the local rules path names a folder
// this program never creates, so that no rules of the machine join in.
Result<ScanEngine, records::EngineError> load(const std::string& work) {
    config::Engine settings;
    settings.signatures_dir = work + "/signatures";
    settings.local_rules_dir = work + "/no-local-rules";
    settings.allow_unsigned_signatures = true;
    return load_engine(settings);
}

// The child: load, list, scan; prints "files bytes detections unreadable".
// Files go out largest first under a budget of bytes in flight.
int child_scan(const std::string& work, const std::string& corpus, unsigned threads, uint64_t budget) {
    // Loading happens inside the child because the parent times the whole process, as it does for
    // yara.
    auto loaded = load(work);
    if (loaded.is_err()) {
        std::fprintf(stderr, "engine load failed: %s\n", engine_error_text(loaded.error()).c_str());
        return 1;
    }
    // All threads share this one engine through a const reference; it must outlive them, which the
    // joins below ensure.
    const ScanEngine& engine = *loaded;
    std::vector<QueuedFile> listed;
    for (auto& f : list_files(corpus)) listed.push_back({std::move(f.path), f.size});
    FileQueue queue(std::move(listed), budget);
    std::atomic<uint64_t> bytes{0}, done{0}, dets{0}, errors{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // Each thread takes files until the queue yields none. Every file taken is given back
            // with finish exactly once, on the failure path too, since the queue counts the bytes
            // in flight.
            while (auto file = queue.take()) {
                // O_NOFOLLOW makes the open fail if the path has become a symbolic link since it
                // was listed; the file then counts as unreadable.
                int fd = ::open(file->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) {
                    ++errors;
                    queue.finish(*file);
                    continue;
                }
                auto r = scan_file(engine, fd, file->path, engine.limits.timeout, engine.limits);
                ::close(fd);
                queue.finish(*file);
                // A failed scan counts as unreadable and adds nothing to the other three numbers,
                // so files plus unreadable equals the number of files listed.
                if (r.is_err()) {
                    ++errors;
                    continue;
                }
                bytes += r->size;
                dets += r->detections.size();
                ++done;
            }
        });
    for (auto& t : pool) t.join();
    // The parent reads only the first line of this output and prints it as it stands, so the four
    // numbers must stay on one line and in this order.
    std::printf("%lu %lu %lu %lu\n", (unsigned long)done.load(), (unsigned long)bytes.load(), (unsigned long)dets.load(),
                (unsigned long)errors.load());
    return 0;
}

// The defaults describe a process that never started: status -1 and no time, memory or output.
struct ProcessRun {
    double secs = 0;
    long peak_mib = 0;
    int status = -1;
    std::string out;
};

// Runs a program to its end with its output in a file; times the whole
// process and reads its own peak memory.
ProcessRun run_process(const std::vector<std::string>& argv, const std::string& out_path) {
    // The pointers borrow the strings in argv, which must stay unchanged until the spawn.
    // posix_spawnp wants char* but does not write through them, so the const_cast is sound. The
    // null pointer ends the list.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to a file rather than a pipe, so the child never waits for this process to read
    // it. O_TRUNC removes what the round before left there.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ProcessRun r;
    auto start = Clock::now();
    pid_t pid = -1;
    // Looks a bare name such as "yara" up in PATH; a name with a slash, like our own full path, is
    // used directly.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int status = 0;
    rusage u{};
    // wait4 fills in the usage of this one child, where getrusage with RUSAGE_CHILDREN would give
    // the largest of all children so far. A wait broken by a signal is repeated.
    while (wait4(pid, &status, 0, &u) < 0 && errno == EINTR) {
    }
    r.secs = seconds_since(start);
    // Linux reports ru_maxrss in KiB, so 307200 becomes 300 MiB.
    r.peak_mib = u.ru_maxrss / 1024;
    // Follows the shell's convention: exit code 3 gives 3, and death by signal 9 gives 128 + 9 =
    // 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(out_path);
    std::getline(in, r.out);
    return r;
}

struct Spread {
    double median = 0, low = 0, high = 0;
};

// Takes its own copy, because sorting must not disturb the caller's order by round. The values 9,
// 1, 4, 2 sort to 1, 2, 4, 9 and give the median (2 + 4) / 2 = 3 with the range 1 to 9; an empty
// list gives zeros.
Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

// A median of 1.25 with the range 1.2 to 1.4 and the unit "s" prints as "1.25 s [1.20-1.40]".
std::string show(const Spread& s, const char* unit, int decimals = 2) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*f %s [%.*f-%.*f]", decimals, s.median, unit, decimals, s.low, decimals, s.high);
    return buf;
}

// Items that atoi turns into 0 are dropped, so "4,,x,8" gives 4 and 8. An empty result tells main
// to choose its own thread counts.
std::vector<unsigned> parse_list(const std::string& s) {
    std::vector<unsigned> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (unsigned v = unsigned(std::atoi(item.c_str())); v > 0) out.push_back(v);
    return out;
}

// SHA-256, scan_bytes and scan_file over one untouched 256 MiB buffer.
void untouched_file(const ScanEngine& engine, const std::string& work, int rounds) {
    std::string blob(256u << 20, '\0');
    // The fixed seed gives the same bytes on every run, so results of separate runs can be
    // compared.
    std::mt19937_64 rng(3);
    // 256 MiB is a multiple of 8, so these steps fill the buffer to its last byte.
    for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&blob[i], &v, 8);
    }
    std::string path = work + "/untouched.bin";
    if (auto w = write_file_atomic(path, blob); w.is_err()) {
        std::fprintf(stderr, "writing %s failed\n", path.c_str());
        return;
    }
    ScanLimits limits = engine.limits;
    // Lifts the file size limit on a copy, so that the engine's own setting cannot keep the large
    // buffer from being scanned.
    limits.max_file_size = UINT64_MAX;
    std::vector<double> sha, bytes, file;
    std::size_t detections = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto digest = sha256(blob);
        sha.push_back(seconds_since(t0));
        (void)digest;
        auto t1 = Clock::now();
        records::ScanReport rb = scan_bytes(engine, blob, instant_after(monotonic_now(), 600, 0), limits, "blob.bin");
        bytes.push_back(seconds_since(t1));
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The clock starts after the open, so the scan_file time covers reading and scanning only.
        auto t2 = Clock::now();
        auto rf = scan_file(engine, fd, path, std::chrono::seconds(600), limits);
        file.push_back(seconds_since(t2));
        ::close(fd);
        // A scan_file that fails adds 1, so it shows up in the printed count instead of passing as
        // a fast scan with no detections.
        detections += rb.detections.size() + (rf.is_ok() ? rf->detections.size() : 1);
    }
    Spread s = spread(sha), b = spread(bytes), f = spread(file);
    // The ratios are taken round by round, since measurements of one round ran close together
    // under similar load. SHA times of 1 s and 2 s with scans of 1.5 s and 3 s give 1.5x in both
    // rounds, though the times themselves differ twofold.
    std::vector<double> rb, rf;
    for (int r = 0; r < rounds; ++r) {
        rb.push_back(bytes[r] / sha[r]);
        rf.push_back(file[r] / sha[r]);
    }
    std::printf("untouched 256 MiB, 1 thread, %d rounds (%zu detections):\n", rounds, detections);
    std::printf("  sha256             %s\n", show(s, "s", 3).c_str());
    std::printf("  scan_bytes         %s  = %s sha256\n", show(b, "s", 3).c_str(), show(spread(rb), "x").c_str());
    std::printf("  scan_file (read)   %s  = %s sha256\n", show(f, "s", 3).c_str(), show(spread(rf), "x").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string work = "/var/tmp/vorlandmere-bench";
    unsigned threads = std::thread::hardware_concurrency();
    int rule_count = 500;
    int rounds = 3;
    uint64_t budget_mib = 256;
    bool skip_yara = false, single = false;
    std::string only, child, yara_list;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
    // An option that needs a value matches only when another argument follows. As the last
    // argument it falls through to the usage text and exit status 2, like an unknown option.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--threads" && i + 1 < argc) threads = unsigned(std::atoi(argv[++i]));
        else if (a == "--rules" && i + 1 < argc) rule_count = std::atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--budget" && i + 1 < argc) budget_mib = std::max(1, std::atoi(argv[++i]));
        else if (a == "--yara-threads" && i + 1 < argc) yara_list = argv[++i];
        else if (a == "--skip-yara") skip_yara = true;
        else if (a == "--single") single = true;
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--child" && i + 1 < argc) child = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: %s [--work DIR] [--threads N] [--rules N] [--rounds N] [--yara-threads A,B,..] "
                         "[--budget MIB] [--single] [--skip-yara] [--only NAME]\n",
                         argv[0]);
            return 2;
        }
    }
    // hardware_concurrency may return 0 when the count is unknown, and --threads may give 0 as
    // well; at least one thread is needed to do the work.
    if (threads == 0) threads = 1;
    // The child must leave here, before the snapshots and signatures are made, or it would redo
    // the setup inside the timed run. The shift turns MiB into bytes: 256 becomes 268,435,456.
    if (!child.empty()) return child_scan(work, child, threads, budget_mib << 20);

    fs::create_directories(work);
    struct Corpus {
        std::string name, source;
    } corpora[] = {{"usr-share", "/usr/share"}, {"usr-lib", "/usr/lib/x86_64-linux-gnu"}};
    for (auto& c : corpora) {
        std::string snap = work + "/" + c.name;
        // An existing snapshot is reused, so later runs scan the same set of files. Hard links
        // cannot cross file systems, so the work folder has to be on the same one as the source; a
        // failed copy is reported and the run goes on with what is there.
        if (!fs::exists(snap) && run("cp -al '" + c.source + "' '" + snap + "' 2>/dev/null") != 0)
            std::fprintf(stderr, "cp -al %s failed (partial snapshot kept)\n", c.source.c_str());
    }

    std::string sigdir = work + "/signatures";
    fs::create_directories(sigdir);
    std::string rules_path = sigdir + "/bench.yar";
    // Lies beside the signature folder, not in it, so that our engine loads just the rule source
    // and the hash list.
    std::string compiled_path = work + "/bench.yarc";
    // Both files are written anew on each run, so a changed --rules takes effect even when the
    // work folder already exists.
    for (const auto& [path, text] : {std::pair{rules_path, make_rules(rule_count)},
                                    std::pair{sigdir + "/bench.hdb", make_hash_list(100000)}}) {
        if (auto w = write_file_atomic(path, text); w.is_err()) {
            std::fprintf(stderr, "writing %s failed: %s\n", path.c_str(), os_error_text(w.error().code).c_str());
            return 1;
        }
    }
    if (!skip_yara && run("yarac '" + rules_path + "' '" + compiled_path + "'") != 0) {
        std::fprintf(stderr, "yarac failed\n");
        return 1;
    }

    // The children's peak memory counts what this process held when it
    // started them, so the corpora run first, while it is small.
    {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        std::printf("this process before the runs: %ld MiB (a floor under every peak below)\n", u.ru_maxrss / 1024);
    }
    std::vector<unsigned> yara_threads = parse_list(yara_list);
    // With 8 threads yara runs at 4 and 8. With 1 thread both entries are 1, and the sort and
    // unique below reduce them to a single run.
    if (yara_threads.empty()) yara_threads = {std::max(1u, threads / 2), threads};
    std::sort(yara_threads.begin(), yara_threads.end());
    yara_threads.erase(std::unique(yara_threads.begin(), yara_threads.end()), yara_threads.end());
    // Gives the full path of the running program, so the child starts correctly whatever argv[0]
    // or the current folder is.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string out_path = work + "/child.out";

    for (auto& c : corpora) {
        // Filters the corpora only; the engine load and the untouched-file lines below run
        // whatever name was given.
        if (!only.empty() && c.name != only) continue;
        std::string snap = work + "/" + c.name;
        auto files = list_files(snap);
        uint64_t total = 0;
        // Both sides' MB/s figures divide this one total by their median time, so they rest on the
        // same byte count.
        for (const auto& f : files) total += f.size;
        std::printf("\ncorpus %s: %zu files, %.0f MB (symbolic links not followed), %d rounds, median [range]\n",
                    c.name.c_str(), files.size(), total / 1e6, rounds);
        warm(files, threads);
        // With --single a one-thread comparison comes first; when the thread count is already 1 it
        // is not run twice.
        std::vector<unsigned> ours_threads = single && threads != 1 ? std::vector<unsigned>{1, threads}
                                                                     : std::vector<unsigned>{threads};
        for (unsigned n : ours_threads) {
            std::vector<double> ours, ours_mem;
            // The map is ordered by thread count, so the yara lines print from fewest threads to
            // most.
            std::map<unsigned, std::pair<std::vector<double>, std::vector<double>>> theirs;  // time, memory
            // One thread of ours is compared with one thread of yara only, not with yara's best at
            // several.
            std::vector<unsigned> yts = n == 1 ? std::vector<unsigned>{1} : yara_threads;
            std::string ours_out;
            for (int r = 0; r < rounds; ++r) {
                auto ours_run = [&] {
                    // The child parses these arguments with the same loop in main; --work must
                    // match, because the child loads its signatures from there.
                    ProcessRun p = run_process({self, "--work", work, "--threads", std::to_string(n), "--budget",
                                                std::to_string(budget_mib), "--child", snap},
                                               out_path);
                    if (p.status != 0) std::printf("  (our child exited with status %d)\n", p.status);
                    ours.push_back(p.secs);
                    ours_mem.push_back(double(p.peak_mib));
                    ours_out = p.out;
                };
                auto yara_runs = [&] {
                    if (skip_yara) return;
                    for (unsigned y : yts) {
                        // -C says the rules are already compiled, -r walks the tree and -p sets
                        // the thread count.
                        ProcessRun p = run_process({"yara", "-C", "-N", "-r", "-p", std::to_string(y), compiled_path, snap},
                                                   work + "/yara.out");
                        if (p.status != 0) std::printf("  (yara exited with status %d)\n", p.status);
                        theirs[y].first.push_back(p.secs);
                        theirs[y].second.push_back(double(p.peak_mib));
                    }
                };
                // Alternate which side goes first.
                if (r % 2 == 0) {
                    ours_run();
                    yara_runs();
                } else {
                    yara_runs();
                    ours_run();
                }
            }
            Spread o = spread(ours);
            std::printf("  ours %2u thread%s: %s  %.0f MB/s  peak %s  (files bytes detections unreadable: %s)\n", n,
                        n == 1 ? " " : "s", show(o, "s").c_str(), total / o.median / 1e6,
                        show(spread(ours_mem), "MiB", 0).c_str(), ours_out.c_str());
            // A best of 0 means no yara result yet. With --skip-yara the map stays empty, best
            // stays 0 and the comparison line is left out.
            double best = 0;
            unsigned best_threads = 0;
            long best_mem = 0;
            for (auto& [y, v] : theirs) {
                Spread t = spread(v.first);
                Spread m = spread(v.second);
                std::printf("  yara %2u thread%s: %s  %.0f MB/s  peak %s\n", y, y == 1 ? " " : "s", show(t, "s").c_str(),
                            total / t.median / 1e6, show(m, "MiB", 0).c_str());
                if (best == 0 || t.median < best) {
                    best = t.median;
                    best_threads = y;
                    best_mem = long(m.median);
                }
            }
            if (best > 0)
                std::printf("  => ours/yara speed at %u threads vs its best (%u): %.2fx; peak memory %.2fx\n", n,
                            best_threads, best / o.median, best_mem ? spread(ours_mem).median / best_mem : 0.0);
        }
    }

    auto load_start = Clock::now();
    auto loaded = load(work);
    double load_secs = seconds_since(load_start);
    if (loaded.is_err()) {
        std::fprintf(stderr, "engine load failed: %s\n", engine_error_text(loaded.error()).c_str());
        return 1;
    }
    const ScanEngine& engine = *loaded;
    // The rules pointer may be null, in which case the gated count prints as 0.
    std::printf("engine: %zu rules (%zu gated by the prefilter), %zu hashes, loaded in %.3f s (%zu warnings)\n",
                engine.rule_count(), engine.rules ? engine.rules->gated_rule_count() : 0, engine.hash_signatures(),
                load_secs, engine.warnings.size());
    for (auto& w : engine.warnings) std::printf("  warning: %s\n", w.c_str());

    untouched_file(engine, work, rounds);

    return 0;
}
