// The whole scan command on real rule sets, against Debian's yara command
// with the same rules compiled by yarac, as whole processes.
//
//   bench_rules_real [--rules DIR]... [--work DIR] [--rounds N] [--only usr-share|usr-lib|untouched|load|hostile]
//
// Rule sets: each --rules DIR, or by default every set in the shared
// benchmark folder next to the source tree (../shared/bench/*: rules-rl,
// rules-yr). A speed-up on one set that is a slow-down on another is a
// regression: every set is measured alike. Signatures: every rule file of
// the set plus 100,000 hashes and EICAR for ours; the same rule files, each
// in a namespace of its own, compiled by yarac for yara. Corpora: the
// hard-link snapshots of /usr/share and /usr/lib/x86_64-linux-gnu under
// --work (default /var/tmp/vorlandmere-bench, shared with the other scan
// benchmarks).
//
// Every line gives the median and the range over the rounds, which
// alternate the sides so that a busy moment of the shared machine falls on
// all of them; the load average is printed before and after. The last
// block has one line per set and corpus (and per set for the untouched
// file and the engine load) with each figure against its target.
//   corpora:   vorlandmere-zivize --sin-daemon analizar --solo-informar, with 15 workers
//              (--hilos 15, as many as yara's widest run) and with the automatic count (at most
//              8), against yara -C -r -N -p 4 | 8 | 15; wall time, CPU time (user + system), peak
//              RSS. The targets compare the 15-worker run with yara's best; the summary gives
//              the automatic run's figures too
//   untouched: a 256 MiB random file, the scan less the load (the same run on an empty file),
//              against sha256sum of the same bytes (less sha256sum of an empty file)
//   load:      the scan of an empty folder (rules and hashes loaded), against yarac of the
//              same sources plus our hash list alone
//   hostile:   bombs of every container kind, an overlapping zip and deep nesting: each file
//              alone, and the whole set with 6 workers; peak RSS against the loaded engine
//              (with the first set only: it measures the archive readers, not the rules)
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
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_signatures.hpp"
#include "vorlandmere/base/fsutil.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Measure {
    double wall = 0, cpu = 0;
    double peak_mib = 0;
    int status = -1;
};

Measure run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Measure m;
    pid_t pid = 0;
    const auto start = Clock::now();
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return m;
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    m.wall = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    m.peak_mib = double(u.ru_maxrss) / 1024.0;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

struct Stat {
    double median = 0, lo = 0, hi = 0;
};

Stat stat_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v[v.size() / 2], v.front(), v.back()};
}

struct Side {
    std::string label;
    std::vector<std::string> argv;
    std::vector<Measure> ms;
    Stat wall() const {
        std::vector<double> v;
        for (const auto& m : ms) v.push_back(m.wall);
        return stat_of(v);
    }
    Stat cpu() const {
        std::vector<double> v;
        for (const auto& m : ms) v.push_back(m.cpu);
        return stat_of(v);
    }
    Stat peak() const {
        std::vector<double> v;
        for (const auto& m : ms) v.push_back(m.peak_mib);
        return stat_of(v);
    }
};

std::string range(const Stat& s, const char* unit, int decimals = 2) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*f %s [%.*f-%.*f]", decimals, s.median, unit, decimals, s.lo, decimals, s.hi);
    return buf;
}

void alternate(std::vector<Side>& sides, int rounds) {
    for (int r = 0; r < rounds; ++r)
        for (auto& s : sides) s.ms.push_back(run(s.argv));
}

void print_side(const Side& s) {
    int status = s.ms.empty() ? -1 : s.ms.back().status;
    std::printf("  %-40s wall %-26s cpu %-28s peak %-30s (status %d)\n", s.label.c_str(), range(s.wall(), "s").c_str(),
                range(s.cpu(), "s", 1).c_str(), range(s.peak(), "MiB", 0).c_str(), status);
}

void load_average(const char* when) {
    double l[3] = {0, 0, 0};
    if (::getloadavg(l, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, l[0], l[1], l[2]);
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

// A figure against its target, as the summary prints it.
std::string against(const char* what, double value, double target) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s %.2fx (target <= %.2fx, %s)", what, value, target, value <= target ? "met" : "NOT MET");
    return buf;
}

int main(int argc, char** argv) {
    std::string work = "/var/tmp/vorlandmere-bench";
    std::vector<std::string> rule_dirs;
    int rounds = 3;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--rules" && i + 1 < argc) rule_dirs.push_back(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--rules DIR]... [--work DIR] [--rounds N] [--only usr-share|usr-lib|untouched|load|hostile]\n",
                         argv[0]);
            return 2;
        }
    }
    std::error_code ec;
    if (rule_dirs.empty()) {
        const std::string shared = std::string(VORLANDMERE_SOURCE_DIR) + "/../shared/bench";
        for (const auto& e : fs::directory_iterator(shared, ec))
            if (e.is_directory(ec)) rule_dirs.push_back(e.path().string());
        std::sort(rule_dirs.begin(), rule_dirs.end());
        if (rule_dirs.empty()) {
            std::fprintf(stderr, "no rule sets under %s\n", shared.c_str());
            return 1;
        }
    }
    auto wanted = [&](const char* part) { return only.empty() || only == part; };
    const std::string zivize = VORLANDMERE_ZIVIZE;
    fs::create_directories(work);
    auto write = [](const std::string& path, const std::string& text) {
        if (auto w = vorlandmere::write_file_atomic(path, text); w.is_err()) {
            std::fprintf(stderr, "writing %s failed: %s\n", path.c_str(), vorlandmere::to_string(w.error()).c_str());
            std::exit(1);
        }
    };
    const std::string hashes = vorlandmere::bench::make_hash_list(100000);
    std::vector<std::string> summary;
    load_average("at start");

    for (std::size_t set_index = 0; set_index < rule_dirs.size(); ++set_index) {
        const std::string& rules_dir = rule_dirs[set_index];
        const std::string set_name = fs::path(rules_dir).filename().string();
        // The signature folder: the rule files flat, and the hashes.
        const std::string set = work + "/rules-real/" + set_name;
        const std::string sigdir = set + "/signatures";
        fs::remove_all(sigdir);
        fs::create_directories(sigdir);
        fs::create_directories(set + "/rules.d");
        std::vector<std::string> yarac = {"yarac"};
        std::vector<fs::path> rule_files;
        for (const auto& e : fs::recursive_directory_iterator(rules_dir, ec))
            if (e.path().extension() == ".yara" || e.path().extension() == ".yar") rule_files.push_back(e.path());
        std::sort(rule_files.begin(), rule_files.end());
        if (rule_files.empty()) {
            std::fprintf(stderr, "no rule files under %s\n", rules_dir.c_str());
            return 1;
        }
        for (std::size_t i = 0; i < rule_files.size(); ++i) {
            const std::string flat = sigdir + "/" + rule_files[i].parent_path().filename().string() + "_" +
                                     rule_files[i].stem().string() + ".yar";
            fs::copy_file(rule_files[i], flat, fs::copy_options::overwrite_existing);
            yarac.push_back("n" + std::to_string(i) + ":" + flat);
        }
        const std::string compiled = set + "/rules.yarc";
        yarac.push_back(compiled);
        auto config_for = [&](const std::string& name, const std::string& sig) {
            const std::string path = set + "/" + name + ".toml";
            write(path, "[realtime]\nenabled = false\n\n[engine]\nsignatures_dir = \"" + sig + "\"\nlocal_rules_dir = \"" + set +
                            "/rules.d\"\nallow_unsigned_signatures = true\n\n[quarantine]\ndir = \"" + set +
                            "/quarantine\"\n\n[logging]\nevents_file = \"" + set + "/events.jsonl\"\n");
            return path;
        };
        write(sigdir + "/bench.hdb", hashes);
        const std::string config = config_for("full", sigdir);
        const std::string hash_dir = set + "/hashes-only";
        fs::create_directories(hash_dir);
        write(hash_dir + "/bench.hdb", hashes);
        const std::string hash_config = config_for("hashes", hash_dir);
        const std::string none_dir = set + "/nothing";
        fs::create_directories(none_dir);
        const std::string none_config = config_for("nothing", none_dir);
        if (!sh(std::string("yarac") + " " + [&] {
                std::string s;
                for (std::size_t i = 1; i < yarac.size(); ++i) s += "'" + yarac[i] + "' ";
                return s;
            }() + " 2>/dev/null")) {
            std::fprintf(stderr, "yarac failed\n");
            return 1;
        }
        std::printf("\n=== rule set %s: %zu files from %s; ours also 100,001 hashes; %d rounds, median [range]\n",
                    set_name.c_str(), rule_files.size(), rules_dir.c_str(), rounds);

        auto ours = [&](const std::string& target, const std::string& cfg, std::optional<unsigned> workers = std::nullopt) {
            std::vector<std::string> a = {zivize, "--sin-daemon", "--config", cfg, "analizar", "--solo-informar"};
            if (workers) {
                a.push_back("--hilos");
                a.push_back(std::to_string(*workers));
            }
            a.push_back(target);
            return a;
        };
        auto yara = [&](const std::string& target, unsigned n) {
            return std::vector<std::string>{"yara", "-C", "-r", "-N", "-w", "-p", std::to_string(n), compiled, target};
        };

        struct Corpus {
            std::string name, source;
        } corpora[] = {{"usr-share", "/usr/share"}, {"usr-lib", "/usr/lib/x86_64-linux-gnu"}};
        for (const auto& c : corpora) {
            if (!wanted(c.name.c_str())) continue;
            const std::string snap = work + "/" + c.name;
            if (!fs::exists(snap) && !sh("cp -al '" + c.source + "' '" + snap + "' 2>/dev/null"))
                std::fprintf(stderr, "cp -al %s failed (partial snapshot kept)\n", c.source.c_str());
            std::vector<Side> sides = {{"vorlandmere-zivize analizar --hilos 15", ours(snap, config, 15u), {}},
                                       {"vorlandmere-zivize analizar (automatic)", ours(snap, config), {}},
                                       {"yara -C -r -N -p 4", yara(snap, 4), {}},
                                       {"yara -C -r -N -p 8", yara(snap, 8), {}},
                                       {"yara -C -r -N -p 15", yara(snap, 15), {}}};
            alternate(sides, rounds);
            std::printf("\n%s / %s\n", set_name.c_str(), c.name.c_str());
            for (const auto& s : sides) print_side(s);
            constexpr std::size_t kYaraFrom = 2;
            std::size_t best = kYaraFrom;
            for (std::size_t i = kYaraFrom + 1; i < sides.size(); ++i)
                if (sides[i].wall().median < sides[best].wall().median) best = i;
            const Side& y = sides[best];
            // The targets hold for the 15-worker run, the one yara's widest
            // run is measured alike with; the automatic run is shown beside.
            for (std::size_t o = 0; o < kYaraFrom; ++o) {
                const Side& s = sides[o];
                const char* which = o == 0 ? "15 workers" : "automatic";
                const double wall = s.wall().median / y.wall().median, cpu = s.cpu().median / y.cpu().median,
                             peak = s.peak().median / y.peak().median;
                std::printf("  => %s: wall ours / yara best (%s): %.2fx (target <= 0.67x)\n", which, y.label.c_str(), wall);
                std::printf("  => %s: cpu ours / yara best: %.2fx (target <= 1.0x)\n", which, cpu);
                std::printf("  => %s: peak RSS ours / yara best: %.2fx (target <= 1.5x)\n", which, peak);
                char line[512];
                std::snprintf(line, sizeof line,
                              "%-10s %-10s ours (%s%s) %.2f s, %.1f s cpu, %.0f MiB; yara (%s) %.2f s, %.1f s cpu, %.0f MiB: %s; %s; %s",
                              set_name.c_str(), c.name.c_str(), which, o == 0 ? ", the one compared" : ", shown beside",
                              s.wall().median, s.cpu().median, s.peak().median, y.label.c_str(), y.wall().median, y.cpu().median,
                              y.peak().median, against("wall", wall, 0.67).c_str(), against("cpu", cpu, 1.0).c_str(),
                              against("peak RSS", peak, 1.5).c_str());
                summary.push_back(line);
            }
        }

        if (wanted("load")) {
            std::vector<Side> sides = {{"ours: empty folder, rules + hashes", ours(none_dir, config), {}},
                                       {"ours: empty folder, hashes only", ours(none_dir, hash_config), {}},
                                       {"ours: empty folder, no signatures", ours(none_dir, none_config), {}},
                                       {"yarac of the same sources", yarac, {}}};
            alternate(sides, rounds);
            std::printf("\n%s / engine load\n", set_name.c_str());
            for (const auto& s : sides) print_side(s);
            const double hash_parse = sides[1].wall().median - sides[2].wall().median;
            const double load = sides[0].wall().median / (sides[3].wall().median + hash_parse);
            std::printf("  => load ours / (yarac + hash list parse %.2f s): %.2fx (target <= 1.2x)\n", hash_parse, load);
            std::printf("  => peak RSS of the loaded engine: %.0f MiB\n", sides[0].peak().median);
            char line[512];
            std::snprintf(line, sizeof line, "%-10s %-10s ours %.2f s (%.0f MiB); yarac %.2f s + hash list %.2f s: %s", set_name.c_str(),
                          "load", sides[0].wall().median, sides[0].peak().median, sides[3].wall().median, hash_parse,
                          against("load", load, 1.2).c_str());
            summary.push_back(line);
        }

        if (wanted("untouched")) {
            const std::string big = work + "/rules-real/random-256m", empty = work + "/rules-real/empty-file";
            if (!fs::exists(big) || fs::file_size(big) != (256u << 20)) sh("head -c 268435456 /dev/urandom > '" + big + "'");
            write(empty, "");
            std::vector<Side> sides = {{"ours: 256 MiB random file", ours(big, config, 1u), {}},
                                       {"ours: empty file", ours(empty, config, 1u), {}},
                                       {"sha256sum: 256 MiB random file", {"sha256sum", big}, {}},
                                       {"sha256sum: empty file", {"sha256sum", empty}, {}}};
            alternate(sides, rounds);
            std::printf("\n%s / untouched 256 MiB\n", set_name.c_str());
            for (const auto& s : sides) print_side(s);
            const double scan = sides[0].wall().median - sides[1].wall().median;
            const double sha = sides[2].wall().median - sides[3].wall().median;
            std::printf("  => scan without the load %.3f s / SHA-256 %.3f s: %.2fx (target <= 1.5x)\n", scan, sha, scan / sha);
            char line[512];
            std::snprintf(line, sizeof line, "%-10s %-10s ours %.3f s without the load; sha256sum %.3f s: %s", set_name.c_str(),
                          "untouched", scan, sha, against("scan", scan / sha, 1.5).c_str());
            summary.push_back(line);
        }

        if (wanted("hostile") && set_index == 0) {
            // Made once: 4 GiB of zeros in each stream kind, a zip of such an
            // entry, a zip whose entries all share one deflated body, a gzip
            // nested in itself 40 times, and the shapes that ask most of a
            // decoder's window or of the tar reader.
            const std::string dir = work + "/hostile";
            fs::create_directories(dir);
            const std::string made = dir + "/made";
            if (!fs::exists(made)) {
                const std::string zero = "head -c 4294967296 /dev/zero";
                bool okay = sh(zero + " | gzip -1 > '" + dir + "/bomb-4GiB.gz'") &&
                            sh(zero + " | zstd -q -1 > '" + dir + "/bomb-4GiB.zst'") &&
                            sh(zero + " | xz -0 -T4 > '" + dir + "/bomb-4GiB.xz'") &&
                            sh(zero + " | bzip2 -1 > '" + dir + "/bomb-4GiB.bz2'") &&
                            sh("cd '" + dir + "' && head -c 1073741824 /dev/zero > zeros && zip -q bomb-1GiB.zip zeros && rm zeros") &&
                            sh("cd '" + dir + "' && head -c 1048576 /dev/urandom > seed && f=seed && for i in $(seq 1 40); do "
                               "gzip -c $f > n$i.gz; f=n$i.gz; done && mv n40.gz nested-40.gz && rm -f n[0-9]*.gz seed") &&
                            // A zstd frame whose window is 2 GiB, an xz block declaring
                            // a 4 GiB dictionary (its property byte set to 40 and the
                            // header's CRC made again), a 1 TiB sparse tar member.
                            sh("head -c 1073741824 /dev/zero | zstd -q -1 --long=31 > '" + dir + "/window-2GiB.zst'") &&
                            sh("head -c 1073741824 /dev/zero | xz -0 -T1 > '" + dir + "/dict-4GiB.xz' && " +
                               std::string(VORLANDMERE_PYTHON3) + " -c \"import sys, zlib; p = sys.argv[1]; "
                               "d = bytearray(open(p, 'rb').read()); assert d[12] == 2 and d[14] == 0x21; d[16] = 40; "
                               "d[20:24] = zlib.crc32(bytes(d[12:20])).to_bytes(4, 'little'); open(p, 'wb').write(d)\" '" +
                               dir + "/dict-4GiB.xz'") &&
                            sh("cd '" + dir + "' && printf x > big && truncate -s 1T big && tar -S --format=gnu -cf sparse-1TiB.tar big && rm big") &&
                            sh(std::string(VORLANDMERE_PYTHON3) + " - '" + dir + "/overlap.zip' <<'EOF'\n"
                               "import struct, sys, zlib\n"
                               "body = zlib.compress(b'\\0' * (200 << 20), 9)[2:-4]\n"
                               "crc = zlib.crc32(b'\\0' * (200 << 20))\n"
                               "local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0, crc, len(body), 200 << 20, 1, 0) + b'a'\n"
                               "data = local + body\n"
                               "central = b''\n"
                               "n = 400\n"
                               "for i in range(n):\n"
                               "    name = b'e%d' % i\n"
                               "    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0, crc, len(body), 200 << 20, len(name), 0, 0, 0, 0, 0, 0) + name\n"
                               "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, n, n, len(central), len(data), 0)\n"
                               "open(sys.argv[1], 'wb').write(data + central + end)\n"
                               "EOF");
                if (!okay) {
                    std::fprintf(stderr, "making the hostile set failed\n");
                    return 1;
                }
                write(made, "");
            }
            const Measure engine = run(ours(none_dir, config));
            std::printf("\nhostile inputs (loaded engine alone: peak %.0f MiB)\n", engine.peak_mib);
            std::vector<Side> sides;
            for (const auto& e : fs::directory_iterator(dir)) {
                if (e.path().filename() == "made") continue;
                sides.push_back({"one scan: " + e.path().filename().string(), ours(e.path().string(), config, 1u), {}});
            }
            std::sort(sides.begin(), sides.end(), [](const Side& a, const Side& b) { return a.label < b.label; });
            sides.push_back({"the whole set, --hilos 6", ours(dir, config, 6u), {}});
            alternate(sides, rounds);
            double worst = 0;
            for (std::size_t i = 0; i + 1 < sides.size(); ++i) {
                print_side(sides[i]);
                worst = std::max(worst, sides[i].peak().median - engine.peak_mib);
            }
            print_side(sides.back());
            std::printf("  => one scan above the loaded engine: at most %.0f MiB (target <= 300 MiB)\n", worst);
            std::printf("  => the whole set with 6 workers: %.0f MiB (target <= 1536 MiB)\n", sides.back().peak().median);
        }
    }

    std::printf("\nsummary: one line per rule set and corpus, each figure against its target\n");
    for (const auto& line : summary) std::printf("  %s\n", line.c_str());
    load_average("at end");
    return 0;
}
