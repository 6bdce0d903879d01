// The whole scan command, as users run it, against Debian's yara command on
// the engine benchmark's two corpora and with its signature set.
//
//   bench_analizar [--work DIR] [--threads N] [--rounds N] [--rules N]
//                  [--empty N] [--only usr-share|usr-lib|empty|terminal]
//                  [--skip-yara]
//
// Uses (and makes when missing) the hard-link snapshots of /usr/share and
// /usr/lib/x86_64-linux-gnu under DIR (default /var/tmp/vorlandmere-bench,
// shared with bench_scan_throughput) and a signature folder of its own: the
// generated YARA rules and the 100,000 hashes plus EICAR.
//
// Each round runs, as whole processes timed from start to exit (loading
// the signatures included):
//   vorlandmere-zivize --sin-daemon --config C analizar --solo-informar --hilos 1 | N | automatic
//   yara -r -N -p 1 | N RULES CORPUS
// and each line gives the median over the rounds. Files per second use one
// file count for every side (the regular files of the corpus). Peak memory
// is each child's maximum resident size.
//
// Then: peak memory of a scan of N (default 300,000) empty files against
// an empty folder, and the scan under `script -qfc` (a terminal, so the
// progress line is drawn) against the same scan into a pipe.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_signatures.hpp"
#include "vorlandmere/base/fsutil.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Measure {
    double secs = 0;
    long peak_kib = 0;
    int status = -1;
    std::string out;  // the child's standard output, when kept
};

// Runs argv with standard output into `out_path` (or /dev/null) and
// standard error to /dev/null; the child's own wall time and peak memory.
Measure run(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Measure m;
    pid_t pid = 0;
    const auto start = Clock::now();
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return m;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    m.secs = std::chrono::duration<double>(Clock::now() - start).count();
    m.peak_kib = u.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

struct Tree {
    uint64_t files = 0, bytes = 0;
};

// Regular files, links not followed: the one count every side is divided by.
Tree count_tree(const std::string& root) {
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) continue;
        if (it->is_symlink(ec)) continue;
        if (it->is_regular_file(ec)) {
            ++t.files;
            t.bytes += it->file_size(ec);
        }
    }
    return t;
}

Measure median(std::vector<Measure> ms) {
    std::sort(ms.begin(), ms.end(), [](const Measure& a, const Measure& b) { return a.secs < b.secs; });
    Measure m = ms[ms.size() / 2];
    for (const auto& x : ms) m.peak_kib = std::max(m.peak_kib, x.peak_kib);
    return m;
}

void line(const char* who, const Measure& m, const Tree& t) {
    std::printf("  %-34s %7.2f s  %9.0f files/s  %7.1f MB/s  peak %6.1f MiB  (status %d)\n", who, m.secs,
                double(t.files) / m.secs, double(t.bytes) / 1e6 / m.secs, double(m.peak_kib) / 1024.0, m.status);
}

}  // namespace

int main(int argc, char** argv) {
    std::string work = "/var/tmp/vorlandmere-bench";
    unsigned threads = std::thread::hardware_concurrency();
    int rounds = 3, rule_count = 500, empty_count = 300000;
    std::string only;
    bool skip_yara = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--threads" && i + 1 < argc) threads = unsigned(std::max(1, std::atoi(argv[++i])));
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--rules" && i + 1 < argc) rule_count = std::atoi(argv[++i]);
        else if (a == "--empty" && i + 1 < argc) empty_count = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--skip-yara") skip_yara = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--work DIR] [--threads N] [--rounds N] [--rules N] [--empty N] "
                         "[--only usr-share|usr-lib|empty|terminal] [--skip-yara]\n",
                         argv[0]);
            return 2;
        }
    }
    const std::string zivize = VORLANDMERE_ZIVIZE;
    fs::create_directories(work);
    struct Corpus {
        std::string name, source;
    } corpora[] = {{"usr-share", "/usr/share"}, {"usr-lib", "/usr/lib/x86_64-linux-gnu"}};
    for (auto& c : corpora) {
        const std::string snap = work + "/" + c.name;
        if (!fs::exists(snap) && std::system(("cp -al '" + c.source + "' '" + snap + "' 2>/dev/null").c_str()) != 0)
            std::fprintf(stderr, "cp -al %s failed (partial snapshot kept)\n", c.source.c_str());
    }

    // A signature folder and configuration of this benchmark's own.
    const std::string set = work + "/analizar";
    const std::string sigdir = set + "/signatures";
    fs::create_directories(sigdir);
    fs::create_directories(set + "/rules.d");
    const std::string rules_path = sigdir + "/bench.yar";
    const std::string config = set + "/vorlandmere-anv.toml";
    const std::string config_text = "[realtime]\nenabled = false\n\n[engine]\nsignatures_dir = \"" + sigdir +
                                    "\"\nlocal_rules_dir = \"" + set + "/rules.d\"\nallow_unsigned_signatures = true\n\n"
                                    "[quarantine]\ndir = \"" + set + "/quarantine\"\n\n[logging]\nevents_file = \"" +
                                    set + "/events.jsonl\"\n";
    for (const auto& [path, text] : {std::pair{rules_path, vorlandmere::bench::make_rules(rule_count)},
                                    std::pair{sigdir + "/bench.hdb", vorlandmere::bench::make_hash_list(100000)},
                                    std::pair{config, config_text}}) {
        if (auto w = vorlandmere::write_file_atomic(path, text); w.is_err()) {
            std::fprintf(stderr, "writing %s failed: %s\n", path.c_str(), vorlandmere::to_string(w.error()).c_str());
            return 1;
        }
    }
    std::printf("signatures loaded by both sides: %d YARA rules; ours also 100,001 hashes\n", rule_count);
    std::printf("threads N = %u, %d rounds, medians\n", threads, rounds);

    auto ours = [&](const std::string& corpus, std::optional<unsigned> n) {
        std::vector<std::string> a = {zivize, "--sin-daemon", "--config", config, "analizar", "--solo-informar"};
        if (n) {
            a.push_back("--hilos");
            a.push_back(std::to_string(*n));
        }
        a.push_back(corpus);
        return a;
    };
    auto yara = [&](const std::string& corpus, unsigned n) {
        return std::vector<std::string>{"yara", "-r", "-N", "-w", "-p", std::to_string(n), rules_path, corpus};
    };

    for (const auto& c : corpora) {
        if (!only.empty() && only != c.name) continue;
        const std::string corpus = work + "/" + c.name;
        const Tree t = count_tree(corpus);
        std::printf("\n%s: %llu files, %.1f MB\n", c.name.c_str(), (unsigned long long)t.files, double(t.bytes) / 1e6);
        struct Side {
            std::string label;
            std::vector<std::string> argv;
            std::vector<Measure> ms;
        };
        std::vector<Side> sides = {
            {"vorlandmere-zivize --hilos 1", ours(corpus, 1u), {}},
            {"vorlandmere-zivize --hilos " + std::to_string(threads), ours(corpus, threads), {}},
            {"vorlandmere-zivize (automatic)", ours(corpus, std::nullopt), {}},
        };
        if (!skip_yara) {
            sides.push_back({"yara -p 1", yara(corpus, 1), {}});
            sides.push_back({"yara -p " + std::to_string(threads), yara(corpus, threads), {}});
        }
        // Rounds alternate the sides, so a busy moment of the shared
        // machine falls on all of them.
        for (int r = 0; r < rounds; ++r)
            for (auto& s : sides) s.ms.push_back(run(s.argv));
        std::vector<Measure> med;
        for (auto& s : sides) {
            med.push_back(median(s.ms));
            line(s.label.c_str(), med.back(), t);
        }
        if (!skip_yara)
            std::printf("  => ours/yara files/s at N: %.2fx (target >= 1.0x); at 1 thread: %.2fx\n",
                        med[4].secs / med[1].secs, med[3].secs / med[0].secs);
    }

    // Memory stays bounded by the queues, whatever the number of files.
    if (only.empty() || only == "empty") {
        const std::string empty_dir = set + "/empty";
        const std::string many = set + "/many";
        fs::create_directories(empty_dir);
        // The marker holds the count the folder was made with.
        const std::string marker = many + "/made";
        auto made = vorlandmere::read_file(marker);
        if (!made || *made != std::to_string(empty_count)) {
            fs::remove_all(many);
            fs::create_directories(many);
            for (int i = 0; i < empty_count; ++i) {
                const std::string sub = many + "/" + std::to_string(i / 1000);
                if (i % 1000 == 0) fs::create_directories(sub);
                const int fd = ::open((sub + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
            }
            (void)vorlandmere::write_file_atomic(marker, std::to_string(empty_count));
        }
        const Measure e = run(ours(empty_dir, threads));
        const Measure m = run(ours(many, threads));
        std::printf("\n%d empty files: peak %.1f MiB vs empty folder %.1f MiB: +%.1f MiB (target <= 64), %.0f files/s\n",
                    empty_count, m.peak_kib / 1024.0, e.peak_kib / 1024.0, (m.peak_kib - e.peak_kib) / 1024.0,
                    double(empty_count) / m.secs);
    }

    // On a terminal the progress line is drawn; it must not slow the scan.
    if (only.empty() || only == "terminal" || only == "usr-share" || only == "usr-lib") {
        const std::string corpus = work + "/" + (only == "usr-lib" ? "usr-lib" : "usr-share");
        const Tree t = count_tree(corpus);
        std::string cmd;
        for (const auto& a : ours(corpus, threads)) cmd += "'" + a + "' ";
        const std::string typescript = set + "/typescript";
        std::vector<Measure> piped, tty;
        for (int r = 0; r < rounds; ++r) {
            piped.push_back(run(ours(corpus, threads)));
            tty.push_back(run({"script", "-qfc", cmd, "/dev/null"}, typescript));
        }
        const Measure p = median(piped), q = median(tty);
        std::string shown;
        if (auto text = vorlandmere::read_file(typescript)) shown = *text;
        const bool drawn = shown.find("\r\x1b[K") != std::string::npos;
        std::printf("\nunder script -qfc: %.0f files/s vs %.0f into a pipe (%+.1f%%, target within 3%%); progress line %s\n",
                    double(t.files) / q.secs, double(t.files) / p.secs, (p.secs / q.secs - 1.0) * 100.0,
                    drawn ? "shown" : "NOT shown");
    }
    return 0;
}
