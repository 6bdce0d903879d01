// Scan throughput against Debian's yara command on two real corpora.
//
//   bench_scan_throughput [--work DIR] [--threads N] [--rules N] [--skip-yara]
//                         [--only usr-share|usr-lib] [--parallel-only]
//
// Makes hard-link snapshots (cp -al) of /usr/share and
// /usr/lib/x86_64-linux-gnu under DIR (default /var/tmp/vorlandmere-bench),
// a generated signature folder (YARA rules with realistic strings, a list of
// 100,000 hashes plus EICAR), warms the page cache, then prints for 1 thread
// and for N threads: MB/s, files/s, peak memory, and the throughput ratio
// ours/yara with `yara -r -p N` over the same corpus and rules. Also prints
// the engine load time and the speed of a scan no rule touches next to
// plain SHA-256.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/base/sha256.hpp"

using namespace vorlandmere;
using namespace vorlandmere::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string random_token(std::mt19937_64& rng, std::size_t n) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
    return s;
}

// Rules shaped like real ones: mutex names, URLs, commands, registry keys,
// byte patterns, wide and case-insensitive strings, "any of" and counted
// conditions.
std::string make_rules(int count) {
    std::mt19937_64 rng(42);
    static const char* families[] = {"Trojan", "Backdoor", "Miner", "Ransom", "Stealer", "Dropper", "Worm"};
    static const char* templates[] = {
        "Global\\\\%s_mutex",         "http://%s.top/gate.php",           "cmd.exe /c start %s",
        "SOFTWARE\\\\%s\\\\Run",      "powershell -nop -w hidden -enc %s", "/tmp/.%s/kworker",
        "User-Agent: %s/5.0",         "stratum+tcp://%s:3333",            "Your files are encrypted %s",
    };
    std::string out;
    char buf[256];
    for (int i = 0; i < count; ++i) {
        std::string fam = families[rng() % 7];
        out += "rule " + fam + "_" + random_token(rng, 8) + "_" + std::to_string(i) + " {\n  meta:\n";
        out += "    threat = \"" + fam + ".Linux.Gen" + std::to_string(i) + "\"\n    severity = \"high\"\n  strings:\n";
        int nstr = 2 + int(rng() % 4);
        for (int s = 0; s < nstr; ++s) {
            unsigned kind = unsigned(rng() % 6);
            if (kind == 0) {
                out += "    $s" + std::to_string(s) + " = {";
                for (int b = 0; b < 12; ++b) {
                    std::snprintf(buf, sizeof buf, " %02X", unsigned(rng() & 0xff));
                    out += buf;
                }
                out += " }\n";
            } else {
                std::snprintf(buf, sizeof buf, templates[rng() % 9], random_token(rng, 6 + rng() % 6).c_str());
                out += "    $s" + std::to_string(s) + " = \"" + buf + "\"";
                if (kind == 1) out += " nocase";
                if (kind == 2) out += " wide ascii";
                out += "\n";
            }
        }
        out += (i % 3 == 0) ? "  condition:\n    2 of them\n}\n" : "  condition:\n    any of them\n}\n";
    }
    return out;
}

std::string make_hash_list(int count) {
    std::mt19937_64 rng(7);
    std::string out;
    out.reserve(std::size_t(count) * 90);
    for (int i = 0; i < count; ++i) {
        uint8_t d[32];
        for (auto& b : d) b = uint8_t(rng());
        out += hex_encode(d, 32) + "\tHash.Gen." + std::to_string(i) + "\n";
    }
    out += "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\tEicar-Test-Signature\ttest\tlow\n";
    return out;
}

std::vector<std::string> list_files(const std::string& root, uint64_t& total_bytes) {
    std::vector<std::string> files;
    total_bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) continue;
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        files.push_back(it->path().string());
        total_bytes += it->file_size(ec);
    }
    return files;
}

void warm(const std::vector<std::string>& files, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            std::vector<char> buf(1 << 20);
            for (std::size_t i; (i = next++) < files.size();) {
                int fd = ::open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) continue;
                while (::read(fd, buf.data(), buf.size()) > 0) {
                }
                ::close(fd);
            }
        });
    for (auto& t : pool) t.join();
}

struct RunStats {
    double secs = 0;
    uint64_t bytes = 0, files = 0, detections = 0, errors = 0;
};

RunStats scan_all(const ScanEngine& engine, const std::vector<std::string>& files, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<uint64_t> bytes{0}, done{0}, dets{0}, errors{0};
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < files.size();) {
                int fd = ::open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) {
                    ++errors;
                    continue;
                }
                auto r = scan_file(engine, fd, files[i], engine.limits.timeout, engine.limits);
                ::close(fd);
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
    return {seconds_since(start), bytes.load(), done.load(), dets.load(), errors.load()};
}

double time_yara(const std::string& rules, const std::string& corpus, unsigned threads) {
    auto start = Clock::now();
    std::string cmd = "yara -r -p " + std::to_string(threads) + " '" + rules + "' '" + corpus + "' >/dev/null 2>&1";
    int rc = run(cmd);
    double secs = seconds_since(start);
    if (rc != 0) std::printf("  (yara exited with status %d)\n", rc);
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    std::string work = "/var/tmp/vorlandmere-bench";
    unsigned threads = std::thread::hardware_concurrency();
    int rule_count = 500;
    bool skip_yara = false;
    std::string only;  // one corpus by name
    bool parallel_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--threads" && i + 1 < argc) threads = unsigned(std::atoi(argv[++i]));
        else if (a == "--rules" && i + 1 < argc) rule_count = std::atoi(argv[++i]);
        else if (a == "--skip-yara") skip_yara = true;
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--parallel-only") parallel_only = true;
        else {
            std::fprintf(stderr, "usage: %s [--work DIR] [--threads N] [--rules N] [--skip-yara] [--only NAME] [--parallel-only]\n", argv[0]);
            return 2;
        }
    }
    fs::create_directories(work);
    struct Corpus {
        std::string name, source;
    } corpora[] = {{"usr-share", "/usr/share"}, {"usr-lib", "/usr/lib/x86_64-linux-gnu"}};
    for (auto& c : corpora) {
        std::string snap = work + "/" + c.name;
        if (!fs::exists(snap) && run("cp -al '" + c.source + "' '" + snap + "'") != 0)
            std::fprintf(stderr, "cp -al %s failed (partial snapshot kept)\n", c.source.c_str());
    }

    std::string sigdir = work + "/signatures";
    fs::create_directories(sigdir);
    std::string rules_path = sigdir + "/bench.yar";
    for (const auto& [path, text] : {std::pair{rules_path, make_rules(rule_count)},
                                    std::pair{sigdir + "/bench.hdb", make_hash_list(100000)}}) {
        if (auto w = write_file_atomic(path, text); w.is_err()) {
            std::fprintf(stderr, "writing %s failed: %s\n", path.c_str(), os_error_text(w.error().code).c_str());
            return 1;
        }
    }

    config::Engine settings;
    settings.signatures_dir = sigdir;
    settings.local_rules_dir = work + "/no-local-rules";
    settings.allow_unsigned_signatures = true;
    auto load_start = Clock::now();
    auto loaded = load_engine(settings);
    double load_secs = seconds_since(load_start);
    if (loaded.is_err()) {
        std::fprintf(stderr, "engine load failed: %s\n", engine_error_text(loaded.error()).c_str());
        return 1;
    }
    const ScanEngine& engine = *loaded;
    std::printf("engine: %zu rules, %zu hashes, loaded in %.3f s (%zu warnings)\n", engine.rule_count(),
                engine.hash_signatures(), load_secs, engine.warnings.size());
    for (auto& w : engine.warnings) std::printf("  warning: %s\n", w.c_str());

    // A buffer no rule touches, next to plain SHA-256 on one core.
    {
        std::string blob(256u << 20, '\0');
        std::mt19937_64 rng(3);
        for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(&blob[i], &v, 8);
        }
        auto t0 = Clock::now();
        auto digest = sha256(blob);
        double sha_secs = seconds_since(t0);
        (void)digest;
        ScanLimits limits = engine.limits;
        auto t1 = Clock::now();
        records::ScanReport r = scan_bytes(engine, blob, instant_after(monotonic_now(), 600, 0), limits, "blob.bin");
        double scan_secs = seconds_since(t1);
        std::printf("untouched 256 MiB buffer, 1 thread: sha256 %.0f MB/s, scan %.0f MB/s (%.2fx of sha256 time; %zu detections)\n",
                    blob.size() / sha_secs / 1e6, blob.size() / scan_secs / 1e6, scan_secs / sha_secs, r.detections.size());
    }

    for (auto& c : corpora) {
        if (!only.empty() && c.name != only) continue;
        std::string snap = work + "/" + c.name;
        uint64_t total = 0;
        auto files = list_files(snap, total);
        std::printf("\ncorpus %s: %zu files, %.0f MB\n", c.name.c_str(), files.size(), total / 1e6);
        warm(files, threads);
        for (unsigned n : {1u, threads}) {
            if (parallel_only && n == 1 && threads != 1) continue;
            RunStats s = scan_all(engine, files, n);
            std::printf("  ours %2u thread%s: %7.1f MB/s %8.0f files/s  %6.2f s  peak %ld MiB  (%lu detections, %lu unreadable)\n",
                        n, n == 1 ? " " : "s", s.bytes / s.secs / 1e6, s.files / s.secs, s.secs, peak_rss_mib(),
                        (unsigned long)s.detections, (unsigned long)s.errors);
            if (!skip_yara) {
                double y = time_yara(rules_path, snap, n);
                std::printf("  yara %2u thread%s: %6.2f s   ratio ours/yara %.2f\n", n, n == 1 ? " " : "s", y, y / s.secs);
            }
            if (threads == 1) break;
        }
    }
    return 0;
}
