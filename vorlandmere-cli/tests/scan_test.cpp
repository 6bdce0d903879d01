// The scan command: the printer's lines and exit codes, the walk over real
// trees (links, pipes, pseudo file systems, deep trees, skips) and whole
// runs of the program in local mode.
#include "vorlandmere/zivize/scan.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/json_record.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::zivize {
namespace {

using testing::TempDir;
const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class Spanish : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("VORLANDMERE_ANV_LANG", "es_ES.UTF-8", 1);
    }
};

// ------------------------------------------------------------------ printer

struct Printed {
    std::string out, err;
    uint8_t code = 0;
};

Printed print(std::vector<ScanOutcome> outcomes, bool detalle, bool json) {
    auto [tx, rx] = make_channel<ScanOutcome>(kScanQueueCapacity);
    for (auto& o : outcomes) tx.send(std::move(o));
    tx.reset();
    char *ob = nullptr, *eb = nullptr;
    size_t on = 0, en = 0;
    std::FILE* out = open_memstream(&ob, &on);
    std::FILE* err = open_memstream(&eb, &en);
    PrintOptions po;
    po.detalle = detalle;
    po.json = json;
    po.out = out;
    po.err = err;
    Printed p;
    p.code = print_scan_results(rx, po);
    std::fclose(out);
    std::fclose(err);
    p.out.assign(ob, on);
    p.err.assign(eb, en);
    std::free(ob);
    std::free(eb);
    return p;
}

records::Detection detection(std::string name, std::vector<std::string> location = {}) {
    records::Detection d;
    d.name = std::move(name);
    d.severity = records::Severity::High;
    d.category = "malware";
    d.location = std::move(location);
    return d;
}

Scanned scanned(std::string path, std::vector<records::Detection> ds, std::optional<records::Action> action,
                std::vector<std::string> incomplete = {}, uint64_t size = 10) {
    records::ScanResult r;
    r.report.sha256 = kEicarSha;
    r.report.size = size;
    r.report.detections = std::move(ds);
    r.report.incomplete = std::move(incomplete);
    r.action = std::move(action);
    return Scanned{std::move(path), std::move(r)};
}

// The summary lines' time varies; everything before them is exact.
std::string before_summary(const std::string& out) {
    // Everything before the empty line that opens the summary.
    if (out.starts_with("\n")) return "";
    const auto blank = out.rfind("\n\n");
    return blank == std::string::npos ? out : out.substr(0, blank + 1);
}

// The summary lines after the rate line.
std::string after_rate(const std::string& out) {
    const auto blank = out.rfind("\n\n");
    const auto rate_end = out.find('\n', blank == std::string::npos ? 0 : blank + 2);
    return rate_end == std::string::npos ? "" : out.substr(rate_end + 1);
}

TEST_F(Spanish, EmptyRunPrintsExactTotals) {
    const Printed p = print({}, false, false);
    EXPECT_EQ(p.out,
              "\n0 archivos, 0 B analizados en menos de 0,1 s\n"
              "amenazas: 0   bloqueados por tiempo real: 0   errores: 0\n");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.code, 0);
}

TEST_F(Spanish, SummaryCountsAndNamesEachPartialFile) {
    const Printed p = print({scanned("/a", {}, std::nullopt, {"n1", "n2"}), scanned("/c", {}, std::nullopt),
                             scanned("/b", {}, std::nullopt, {"n3"}),
                             scanned("/z", {detection("X")}, std::nullopt, {"n4"})},
                            false, false);
    // A threat is counted as a threat; the two files without detections
    // that were scanned in part are named; the exit status is the threat's.
    EXPECT_EQ(after_rate(p.out), "amenazas: 1   bloqueados por tiempo real: 0   errores: 0\n"
                                 "analizados sólo en parte (no cuentan como limpios): 2\n"
                                 "parcial   /a\n"
                                 "parcial   /b\n");
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(print({scanned("/a", {}, std::nullopt, {"n1"})}, false, false).code, 0);
}

TEST_F(Spanish, TextLinesAndExitCodes) {
    struct Case {
        const char* what;
        std::vector<ScanOutcome> outcomes;
        bool detalle;
        std::string out;  // before the summary
        std::string err;
        uint8_t code;
    };
    const std::string pad = "          ";
    Scanned unrecorded = scanned("/z", {detection("X")}, records::Action::quarantined("q1"));
    unrecorded.result.event_unrecorded = "sin espacio";
    const Case cases[] = {
        {"clean without detail writes nothing", {scanned("/a", {}, std::nullopt)}, false, "", "", 0},
        {"clean with detail: path at column 11", {scanned("/a", {}, std::nullopt)}, true, "limpio    /a\n", "", 0},
        {"partial notes even without detail",
         {scanned("/a", {}, std::nullopt, {"n1", "n2"})},
         false,
         "parcial   /a: n1\nparcial   /a: n2\n",
         "",
         0},
        // A file not scanned in full is never shown as clean.
        {"partial with detail: no clean line",
         {scanned("/a", {}, std::nullopt, {"n1"})},
         true,
         "parcial   /a: n1\n",
         "",
         0},
        {"two detections, one action line",
         {scanned("/z", {detection("X"), detection("Y", {"a.zip", "b.txt"})}, records::Action::quarantined("q1"))},
         false,
         "AMENAZA   /z: X (malware, High)\nAMENAZA   /z [a.zip \u203A b.txt]: Y (malware, High)\n" + pad +
             "\u2192 movido a cuarentena (q1)\n",
         "",
         1},
        {"report only", {scanned("/z", {detection("X")}, std::nullopt)}, false,
         "AMENAZA   /z: X (malware, High)\n" + pad + "\u2192 sin acción (sólo informe)\n", "", 1},
        {"killed process", {scanned("/z", {detection("X")}, records::Action::killed_process(42))}, false,
         "AMENAZA   /z: X (malware, High)\n" + pad + "\u2192 proceso 42 terminado\n", "", 1},
        {"blocked alone is 1", {BlockedByRealtime{"/b"}}, false,
         "BLOQUEADO /b: la protección en tiempo real impidió el acceso (ya fue tratado)\n", "", 1},
        {"errors alone are 2", {Failed{"/e", "boom"}}, false, "", "error     /e: boom\n", 2},
        {"a threat beats an error", {Failed{"/e", "boom"}, scanned("/z", {detection("X")}, std::nullopt)}, false,
         "AMENAZA   /z: X (malware, High)\n" + pad + "\u2192 sin acción (sólo informe)\n", "error     /e: boom\n", 1},
        {"control characters and bad bytes in paths",
         {scanned(std::string("/a\x1b[31m\nb\xff"), {}, std::nullopt)},
         true,
         "limpio    /a\\x1B[31m\\nb\uFFFD\n",
         "",
         0},
        {"bidi controls and other format characters in paths",
         {scanned("/bidi-\u202Emoc.exe", {}, std::nullopt), scanned("/i\u2066s\u2069o \u200Fz\u200Bw\uFEFF", {}, std::nullopt)},
         true,
         "limpio    /bidi-\\xE2\\x80\\xAEmoc.exe\n"
         "limpio    /i\\xE2\\x81\\xA6s\\xE2\\x81\\xA9o \\xE2\\x80\\x8Fz\\xE2\\x80\\x8Bw\\xEF\\xBB\\xBF\n",
         "",
         0},
        {"a failure's reason shows its path escaped",
         {scanned("/z", {detection("X")}, records::Action::quarantine_failed("/z\u202Eexe\nforged"))},
         false,
         "AMENAZA   /z: X (malware, High)\n" + pad + "\u2192 " +
             i18n::tr_args(i18n::current_lang(), "action.result.quarantine_failed",
                           {{"reason", "/z\\xE2\\x80\\xAEexe\\nforged"}}) +
             "\n",
         "",
         1},
        {"an event that was not recorded says so", {unrecorded}, false,
         "AMENAZA   /z: X (malware, High)\n" + pad + "\u2192 movido a cuarentena (q1)\n" + pad +
             "  el evento no quedó registrado: sin espacio\n",
         "",
         1},
    };
    for (const auto& c : cases) {
        const Printed p = print(c.outcomes, c.detalle, false);
        EXPECT_EQ(before_summary(p.out), c.out) << c.what;
        EXPECT_EQ(p.err, c.err) << c.what;
        EXPECT_EQ(p.code, c.code) << c.what;
    }
}

TEST_F(Spanish, JsonLinesOnlyWithSummaryLast) {
    const Printed p = print({scanned("/a", {}, std::nullopt, {"n1", "n2"}), BlockedByRealtime{"/b"},
                             scanned(std::string("/z\xff"), {detection("X")}, std::nullopt), Failed{"/e", "boom"}},
                            true, true);
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < p.out.size();) {
        const auto nl = p.out.find('\n', pos);
        lines.push_back(p.out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // The partial file has no "clean" line even with --detalle; the summary
    // counts and names it.
    ASSERT_EQ(lines.size(), 4u) << p.out;
    EXPECT_EQ(lines[0], R"({"path":"/a","incomplete":["n1","n2"]})");
    EXPECT_EQ(lines[1], R"({"path":"/b","blocked":true})");
    EXPECT_EQ(lines[2], "{\"path\":\"/z\uFFFD\",\"result\":{\"report\":{\"sha256\":\"" + kEicarSha +
                            R"(","size":10,"detections":[{"name":"X","kind":"hash","severity":"high","category":"malware","location":[]}],"incomplete":[],"timed_out":false},"action":null}})");
    EXPECT_EQ(lines[3].rfind(R"({"summary":{"files":2,"bytes":20,"seconds":)", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find(R"("threats":1,"blocked":1,"errors":1,"partial":1,"partial_files":["/a"]}})"),
              std::string::npos)
        << lines[3];
    EXPECT_EQ(p.err, "error     /e: boom\n");
    EXPECT_EQ(p.code, 1);
}

TEST_F(Spanish, RateLineAndTags) {
    EXPECT_EQ(scan_rate_line(1, 1536, 0.5), "1 archivo, 1,5 KB analizados en 0,5 s (3,0 KB/s)");
    EXPECT_EQ(scan_rate_line(2, 0, 0.25), "2 archivos, 0 B analizados en 0,2 s (0 B/s)");
    EXPECT_EQ(scan_rate_line(3, 10188, 9.95), "3 archivos, 9,9 KB analizados en 9,9 s (1023 B/s)");
    EXPECT_EQ(scan_rate_line(3, 10189, 0.05), "3 archivos, 10,0 KB analizados en 0,1 s (199,0 KB/s)");
    // Times that show as 0.0 give no rate: 9.4 KB over a millisecond is no
    // measure of anything.
    for (double secs : {0.001, 0.049, 0.0})
        EXPECT_EQ(scan_rate_line(1, 9626, secs), "1 archivo, 9,4 KB analizados en menos de 0,1 s") << secs;
    EXPECT_EQ(scan_tag("cli.scan.tag.blocked"), "BLOQUEADO ");
}

// ------------------------------------------------------------------ choices

TEST(ScanChoices, WorkerCount) {
    struct Case {
        uint64_t hilos;
        std::optional<unsigned> cpus;
        bool daemon;
        unsigned want;
    };
    const Case cases[] = {{0, 16, false, 8}, {0, 3, false, 3},   {0, std::nullopt, false, 2}, {32, 4, false, 32},
                          {32, 4, true, 10}, {0, 3, true, 3},    {0, 16, true, 8},            {1, 16, false, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(scan_worker_count(c.hilos, c.cpus, c.daemon), c.want) << c.hilos << " " << c.daemon;
    // A user other than root: with the command's own connection, within the
    // four the service serves one user; local scans are not limited.
    const Case user[] = {{0, 16, true, 3}, {32, 4, true, 3}, {2, 16, true, 2}, {0, 16, false, 8}};
    for (const auto& c : user)
        EXPECT_EQ(scan_worker_count(c.hilos, c.cpus, c.daemon, false), c.want) << c.hilos << " " << c.daemon;
}

TEST(ScanChoices, ErrorClassesByFirstSystemError) {
    using client::ClientError;
    auto chain = [](std::vector<int> codes) {
        ClientError e = ClientError::text("outer");
        for (int c : codes) {
            ClientError next = std::move(e).because(ClientError::os(c));
            e = std::move(next);
        }
        return e;
    };
    EXPECT_EQ(classify_scan_error(chain({EPERM})), ScanErrorKind::Blocked);
    EXPECT_EQ(classify_scan_error(chain({EACCES})), ScanErrorKind::NoPermission);
    EXPECT_EQ(classify_scan_error(chain({EACCES, EPERM})), ScanErrorKind::NoPermission);
    EXPECT_EQ(classify_scan_error(chain({ENOENT, EPERM})), ScanErrorKind::Blocked);
    EXPECT_EQ(classify_scan_error(chain({ENOENT})), ScanErrorKind::Other);
    EXPECT_TRUE(connection_closed(ClientError::message("conn.daemon_closed")));
    EXPECT_TRUE(connection_closed(chain({EPIPE})));
    EXPECT_FALSE(connection_closed(chain({ENOENT})));
}

TEST(ScanChoices, SkipsByPath) {
    const std::vector<std::string> homes = {"/home/ana", "/root"};
    struct Case {
        const char* path;
        bool skipped;
    };
    const Case cases[] = {
        {"/var/lib/vorlandmere/vorlandmere-anv", true},
        {"/var/lib/vorlandmere/vorlandmere-anv/quarantine/x", true},
        {"/var/lib/vorlandmere/vorlandmere-anv2/x", false},
        {"/home/ana/.config/vorlandmere/bandeja.conf", true},
        {"/home/ana/.config/vorlandmere", false},  // entered, for its vorlandmere-anv subfolder
        {"/root/.config/vorlandmere/bandeja.conf", true},
        {"/home/ana/.config/vorlandmere/vorlandmere-anv/a.txt", false},
        {"/srv/x/.config/vorlandmere/bandeja.conf", false},
        {"/home/bob/.config/vorlandmere/bandeja.conf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(skipped_by_path(c.path, homes), c.skipped) << c.path;
    // "/" is never taken for a home.
    for (const auto& h : user_homes()) EXPECT_NE(h, "/");
}

// ------------------------------------------------------------------ walk

struct Walked {
    std::vector<std::string> jobs;
    std::vector<Failed> failed;
};

Walked walk(std::vector<std::string> targets, bool one_fs = true, std::vector<std::string> homes = {}) {
    auto [jtx, jrx] = make_channel<std::string>(kScanQueueCapacity);
    auto [rtx, rrx] = make_channel<ScanOutcome>(kScanQueueCapacity);
    WalkOptions o;
    o.one_file_system = one_fs;
    o.homes = std::move(homes);
    Walked w;
    std::thread t([&, jtx = std::move(jtx), rtx = std::move(rtx)]() mutable {
        walk_scan_tree(targets, o, std::move(jtx), std::move(rtx));
    });
    while (auto j = jrx.recv()) w.jobs.push_back(*j);
    t.join();
    while (auto r = rrx.try_recv().value) w.failed.push_back(std::get<Failed>(*r));
    std::sort(w.jobs.begin(), w.jobs.end());
    return w;
}

TEST_F(Spanish, WalkTakesOnlyRegularFiles) {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "t").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d / "t/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d / "elsewhere").c_str(), 0755), 0);
    testing::write_file(d / "t/a", "a");
    testing::write_file(d / "t/sub/b", "b");
    testing::write_file(d / "elsewhere/c", "c");
    ASSERT_EQ(::mkfifo((d / "t/fifo").c_str(), 0644), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = d / "t/sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "t/link-dir").c_str()), 0);
    ASSERT_EQ(::symlink((d / "elsewhere/c").c_str(), (d / "t/link-file").c_str()), 0);
    ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "target-link").c_str()), 0);
    ASSERT_EQ(::symlink((d / "elsewhere/c").c_str(), (d / "file-link").c_str()), 0);

    // Links inside the tree are neither followed nor scanned; a pipe or a
    // socket is never handed on (so never opened).
    Walked w = walk({d / "t"});
    EXPECT_EQ(w.jobs, (std::vector<std::string>{d / "t/a", d / "t/sub/b"}));
    EXPECT_TRUE(w.failed.empty());

    // A target link to a folder is walked under its own path; one to a file
    // gives nothing; a file target is itself the job; overlapping targets
    // are walked twice; a missing one is one walk error and the rest go on.
    w = walk({d / "target-link", d / "file-link", d / "t/a", "/no/such", d / "t/sub", d / "t/sub/b"});
    EXPECT_EQ(w.jobs, (std::vector<std::string>{d / "t/a", d / "t/sub/b", d / "t/sub/b", d / "target-link/c"}));
    ASSERT_EQ(w.failed.size(), 1u);
    EXPECT_EQ(w.failed[0].path, "/no/such");
    EXPECT_EQ(w.failed[0].message, "no se pudo recorrer: No existe el archivo o la carpeta (error del sistema 2)");
    ::close(s);
}

TEST(ScanWalk, PseudoFileSystemsGiveNothing) {
    Walked w = walk({"/proc", "/sys/kernel", "/proc/self/status"});
    EXPECT_TRUE(w.jobs.empty());
    EXPECT_TRUE(w.failed.empty());
    // /dev is walked (its tmpfs parts such as /dev/shm hold files), but
    // never its devices.
    if (::access("/dev/shm", W_OK) == 0) {
        const std::string f = "/dev/shm/vl-scan-test-" + std::to_string(::getpid());
        testing::write_file(f, "x");
        w = walk({"/dev"}, false);
        ::unlink(f.c_str());
        EXPECT_NE(std::find(w.jobs.begin(), w.jobs.end(), f), w.jobs.end());
        for (const auto& j : w.jobs) EXPECT_EQ(j.rfind("/dev/shm/", 0), 0u) << j;
    }
}

TEST(ScanWalk, DeepTreeWithFewHandles) {
    TempDir d;
    std::string p = d.path();
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
        p += "/d" + std::to_string(i);
        ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
        testing::write_file(p + "/f", "x");
        testing::write_file(p + "/g", "x");
        want.push_back(p + "/f");
        want.push_back(p + "/g");
    }
    std::sort(want.begin(), want.end());
    // The folders' handles are given up and taken back as the walk goes:
    // under a descriptor limit that leaves room for exactly 10 folders the
    // whole tree is still walked.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int highest = 2;
        for (const auto& name : list_dir_names("/proc/self/fd").value_or(std::vector<std::string>{}))
            highest = std::max(highest, std::atoi(name.c_str()));
        // The listing's own descriptor is closed again; one more for slack
        // is not given.
        const rlimit lim{static_cast<rlim_t>(highest + 1 + kMaxWalkHandles),
                         static_cast<rlim_t>(highest + 1 + kMaxWalkHandles)};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(10);
        const Walked w = walk({d.path()});
        if (!w.failed.empty()) ::_exit(11);
        ::_exit(w.jobs == want ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Without a limit, in this process.
    const Walked w = walk({d.path()});
    EXPECT_EQ(w.jobs, want);
    EXPECT_TRUE(w.failed.empty());
}

// A tree far deeper than the handles a walk keeps, entered through the
// target itself and through a link given as the target: every folder that
// gave up its handle is taken back when the walk returns to it, including
// the target's own, so the files listed after the deep folder are walked.
// Files are made before and after the deep folder, so one of them comes
// after it in the listing whatever order the file system lists in.
TEST(ScanWalk, DeepTreeBelowALinkedTargetKeepsItsPlace) {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "top").c_str(), 0755), 0);
    testing::write_file(d / "top/before", "x");
    std::string p = d / "top";
    std::vector<std::string> below;  // relative to the target
    std::string rel;
    for (int i = 0; i < 200; ++i) {
        p += "/d" + std::to_string(i);
        rel += (rel.empty() ? "" : "/") + std::string("d") + std::to_string(i);
        ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
        if (i % 50 == 49) {
            testing::write_file(p + "/f", "x");
            below.push_back(rel + "/f");
        }
    }
    testing::write_file(d / "top/after", "x");
    below.push_back("after");
    below.push_back("before");
    ASSERT_EQ(::symlink((d / "top").c_str(), (d / "link").c_str()), 0);
    for (const std::string& target : {d / "top", d / "link"}) {
        std::vector<std::string> want;
        for (const auto& r : below) want.push_back(target + "/" + r);
        std::sort(want.begin(), want.end());
        const Walked w = walk({target});
        EXPECT_EQ(w.jobs, want) << target;
        for (const auto& f : w.failed) ADD_FAILURE() << target << ": " << f.path << ": " << f.message;
    }
}

// The programs' own settings are skipped under a home of the user
// database, here root's home on a tmpfs of the test's own, and scanned
// anywhere else.
TEST(ScanWalk, OwnSettingsSkippedOnlyUnderHomes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(10);
        for (const char* m : {"/root", "/srv"})
            if (::mount("tmpfs", m, "tmpfs", 0, "size=1m") != 0) ::_exit(11);
        for (const char* base : {"/root", "/srv/x"}) {
            const std::string b = base;
            ::mkdir("/srv/x", 0755);
            ::mkdir((b + "/.config").c_str(), 0755);
            ::mkdir((b + "/.config/vorlandmere").c_str(), 0755);
            ::mkdir((b + "/.config/vorlandmere/vorlandmere-anv").c_str(), 0755);
            testing::write_file(b + "/.config/vorlandmere/bandeja.conf", "x");
            testing::write_file(b + "/.config/vorlandmere/vorlandmere-anv/a.txt", "x");
        }
        const Walked w = walk({"/root", "/srv/x"}, true, user_homes());
        const std::vector<std::string> want = {"/root/.config/vorlandmere/vorlandmere-anv/a.txt",
                                               "/srv/x/.config/vorlandmere/bandeja.conf",
                                               "/srv/x/.config/vorlandmere/vorlandmere-anv/a.txt"};
        ::_exit(w.jobs == want ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A tmpfs below the target, in a mount namespace of the test's own child.
TEST(ScanWalk, OtherFileSystemOnlyWhenAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    TempDir d;
    ASSERT_EQ(::mkdir((d / "mnt").c_str(), 0755), 0);
    testing::write_file(d / "top", "x");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (d / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(10);
        int fd = ::open((d / "mnt/inner").c_str(), O_CREAT | O_WRONLY, 0644);
        ::close(fd);
        const Walked one = walk({d.path()}, true);
        const Walked cross = walk({d.path()}, false);
        if (one.jobs != std::vector<std::string>{d / "top"}) ::_exit(11);
        if (cross.jobs != std::vector<std::string>{d / "mnt/inner", d / "top"}) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A walk started ahead of its workers lists a whole tree of more files than
// a window of 1,024 held, and the workers, once started, take the tree's
// biggest file first, wherever the walk met it. The walk consults its stop
// test before each entry it reads (the file names, the two dots and the
// folder's end), so that many calls mean the folder is listed.
// The walk lists while the backend opens (the engine loads), so the
// biggest file of what it listed goes out first, wherever the walk met it.
TEST(ScanWalk, BiggestFileListedBeforeTheWorkersGoesFirst) {
    TempDir d;
    for (const char* sub : {"sig", "rules.d", "t"}) ASSERT_EQ(::mkdir((d / sub).c_str(), 0755), 0);
    testing::write_file(d / "sig/eicar.hdb", kEicarSha + "\tEICAR-Test-File\n");
    const std::string config = d / "c.toml";
    testing::write_file(config, "[realtime]\nenabled = false\n[engine]\nsignatures_dir = \"" + d / "sig" +
                                    "\"\nlocal_rules_dir = \"" + d / "rules.d" + "\"\nallow_unsigned_signatures = true\n");
    // The big file last in the walk's order is likely; the queue holds them all.
    constexpr int kSmall = int(client::kScanQueueCapacity) - 24;
    for (int i = 0; i < kSmall; ++i) testing::write_file(d / ("t/s" + std::to_string(i)), "x");
    const std::string big = d / "t/big";
    {
        // Sparse: a quarter of the budget and a byte, none of it on disk.
        UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::ftruncate(fd.get(), off_t(client::kScanByteBudget / 4 + 1)), 0);
    }

    std::mutex mu;
    std::condition_variable seen;
    int entries = 0;
    std::vector<std::string> order;
    WalkOptions walk;
    walk.stop = [&] {
        std::lock_guard lk(mu);
        ++entries;
        seen.notify_all();
        return false;
    };
    auto scan = client::start_tree_walk({d / "t"}, walk);
    {
        std::unique_lock lk(mu);
        EXPECT_TRUE(seen.wait_for(lk, std::chrono::seconds(30), [&] { return entries >= kSmall + 1 + 3; }))
            << "the walk listed " << entries << " entries before its workers started";
    }
    auto backend = client::abrir_backend(true, config);
    ASSERT_TRUE(backend.is_ok()) << client::to_string(backend.error());
    client::ScanWorkerOptions options;
    options.act = false;
    options.hilos = 1;
    options.before_open = [&](const std::string& path) {
        std::lock_guard lk(mu);
        order.push_back(path);
    };
    ASSERT_TRUE(client::start_tree_workers(*scan, *backend, std::move(options)).is_ok());
    std::size_t scanned = 0;
    while (auto o = scan->results().recv()) scanned += std::holds_alternative<Scanned>(*o);
    scan->join();
    EXPECT_EQ(scanned, std::size_t(kSmall + 1));
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), big);
}

// ------------------------------------------------------------------ program

class ScanProgram : public Spanish {
protected:
    TempDir dir;
    std::string config;
    void SetUp() override {
        Spanish::SetUp();
        for (const char* sub : {"sig", "rules.d", "t"}) ::mkdir((dir / sub).c_str(), 0755);
        testing::write_file(dir / "sig/eicar.hdb", kEicarSha + "\tEICAR-Test-File\n");
        config = dir / "c.toml";
        testing::write_file(config, "[realtime]\nenabled = false\n[engine]\nsignatures_dir = \"" + dir / "sig" +
                                        "\"\nlocal_rules_dir = \"" + dir / "rules.d" +
                                        "\"\nallow_unsigned_signatures = true\n[quarantine]\ndir = \"" + dir / "q" +
                                        "\"\n[logging]\nevents_file = \"" + dir / "events.jsonl" + "\"\n");
    }
    testing::RunResult run(std::vector<std::string> args) {
        std::vector<std::string> argv = {VORLANDMERE_ZIVIZE, "--sin-daemon", "--config", config, "analizar"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run_program(argv, {}, 60);
    }
};

TEST_F(ScanProgram, EicarEmptyAndMissing) {
    auto r = run({dir / "t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n0 archivos, 0 B analizados en menos de 0,1 s\namenazas: 0   bloqueados por tiempo real: 0   errores: 0\n");

    testing::write_file(dir / "t/eicar.com", kEicar);
    r = run({"--solo-informar", dir / "t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("AMENAZA   " + dir / "t/eicar.com: EICAR-Test-File (malware, High)\n          \u2192 sin acción (sólo informe)\n"),
              std::string::npos)
        << r.out;

    r = run({"/no/such"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error     /no/such: no se pudo recorrer: No existe el archivo o la carpeta (error del sistema 2)\n");
}

// With the events file on a full disk the file is still quarantined, and
// the scan says, in the user's language, that its event was not recorded.
TEST_F(ScanProgram, EventThatCouldNotBeRecordedIsSaid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string full = dir / "full";
    ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
    ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k"), 0);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{full};
    {
        UniqueFd filler(::open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const std::string block(4096, 'f');
        while (::write(filler.get(), block.data(), block.size()) > 0) {
        }
    }
    std::string text = testing::read_file(config);
    const std::string events = full + "/events.jsonl";
    text.replace(text.find(dir / "events.jsonl"), (dir / "events.jsonl").size(), events);
    testing::write_file(config, text);

    testing::write_file(dir / "t/eicar.com", kEicar);
    auto r = run({dir / "t/eicar.com"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("\u2192 movido a cuarentena ("), std::string::npos) << r.out;
    const std::string reason = i18n::tr(i18n::current_lang(), "quar.log.event_log_write_failed") + ": " + events + ": " +
                               i18n::os_error_text(ENOSPC);
    EXPECT_NE(r.out.find("\n            " + i18n::tr_args(i18n::current_lang(), "cli.scan.event_unrecorded",
                                                          {{"reason", reason}}) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(::access((dir / "t/eicar.com").c_str(), F_OK) == 0);  // quarantined all the same
}

// The closing line in the user's language, its decimals with that
// language's separator whether the scan took under 0.1 s or more; the JSON
// summary keeps a point in every language.
TEST_F(ScanProgram, SummaryDecimalsInTheUsersLanguageJsonWithAPoint) {
    testing::write_file(dir / "t/a", std::string(1536, 'a'));
    const struct {
        const char* lang;
        std::string prefix;
        char sep, other;
    } cases[] = {
        {"de", "1 Datei, 1,5 KB gescannt in ", ',', '.'},
        {"fr", "1 fichier, 1,5 KB analysés en ", ',', '.'},
        {"ru", "1 файл, 1,5 KB просканировано ", ',', '.'},
        {"en", "1 file, 1.5 KB scanned in ", '.', ','},
        {"ar", "فُحص ملف واحد، 1.5 KB في ", '.', ','},
    };
    for (const auto& c : cases) {
        setenv("VORLANDMERE_ANV_LANG", c.lang, 1);
        auto r = run({"--solo-informar", dir / "t"});
        EXPECT_EQ(r.status, 0) << c.lang << r.err;
        const std::size_t at = r.out.find(c.prefix);
        ASSERT_NE(at, std::string::npos) << c.lang << ": " << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        // "under 0,1 s" or "in 0,3 s (…)": the seconds carry the separator.
        const std::regex right(std::string("[0-9][") + c.sep + "][0-9] ");
        const std::regex wrong(std::string("[0-9][") + c.other + "][0-9]");
        EXPECT_TRUE(std::regex_search(line.substr(c.prefix.size()), right)) << line;
        EXPECT_FALSE(std::regex_search(line, wrong)) << line;

        r = run({"--json", "--solo-informar", dir / "t"});
        EXPECT_TRUE(std::regex_search(r.out, std::regex(R"re(\{"summary":\{"files":1,"bytes":1536,"seconds":[0-9]+(\.[0-9]+)?,)re")))
            << c.lang << ": " << r.out;
    }
}

// A target that is a link to a folder over a 200-deep tree, EICAR at the
// bottom and at the top on both sides of the deep folder: every copy is
// reported and the scan ends with status 1, no walk error.
TEST_F(ScanProgram, LinkedTargetOverADeepTreeReportsEveryEicar) {
    ::mkdir((dir / "t/top").c_str(), 0755);
    testing::write_file(dir / "t/top/a.com", kEicar);
    std::string p = dir / "t/top";
    for (int i = 0; i < 200; ++i) {
        p += "/d" + std::to_string(i);
        ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    }
    testing::write_file(p + "/deep.com", kEicar);
    testing::write_file(dir / "t/top/z.com", kEicar);
    ASSERT_EQ(::symlink((dir / "t/top").c_str(), (dir / "t/link").c_str()), 0);
    auto r = run({"--solo-informar", dir / "t/link"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::string deep = dir / "t/link";
    for (int i = 0; i < 200; ++i) deep += "/d" + std::to_string(i);
    for (const std::string& f : {dir / "t/link/a.com", dir / "t/link/z.com", deep + "/deep.com"})
        EXPECT_NE(r.out.find("AMENAZA   " + f + ": EICAR-Test-File (malware, High)\n"), std::string::npos) << f << "\n" << r.out;
    EXPECT_NE(r.out.find("amenazas: 3 "), std::string::npos) << r.out;
}

// What the engine said when it loaded reaches the user on standard error,
// not only `estado`: a list of nothing but bad lines, or no signatures at all,
// would otherwise give a clean-looking scan.
TEST_F(ScanProgram, LoadWarningsOnStandardError) {
    testing::write_file(dir / "t/a", "x");
    struct Case {
        const char* what;
        std::string hash_list;  // written as sig/eicar.hdb
        std::string want;
    };
    const Case cases[] = {
        {"every hash line invalid", "not a hash\nzzz\tName\n",
         "Aviso: eicar.hdb: 2 líneas de hash inválidas\nAviso: no hay firmas (0 hashes, 0 reglas) en " + dir / "sig" +
             ": no se detectará nada\n"},
        {"no list at all", "", ""},
        {"one good line, one bad", kEicarSha + "\tEICAR-Test-File\nbad\n", "Aviso: eicar.hdb: 1 línea de hash inválida\n"},
    };
    for (const Case& c : cases) {
        ::unlink((dir / "sig/eicar.hdb").c_str());
        if (!c.hash_list.empty()) testing::write_file(dir / "sig/eicar.hdb", c.hash_list);
        const std::string want = c.hash_list.empty()
                                     ? "Aviso: no hay firmas (0 hashes, 0 reglas) en " + dir / "sig" + ": no se detectará nada\n"
                                     : c.want;
        const auto r = run({"--solo-informar", dir / "t"});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, want) << c.what;
        EXPECT_EQ(r.out.find("Aviso"), std::string::npos) << c.what;
    }
}

// A Spanish run meets the configuration reader's and the archive readers'
// messages in Spanish: none of their English wording reaches the user.
TEST_F(ScanProgram, BrokenConfigurationAndDamagedArchivesInSpanish) {
    const std::string base = testing::read_file(config);
    struct Case {
        const char* what;
        std::string toml;  // appended to the working configuration
        std::string shown;
        std::vector<std::string> english;  // of the old message
    };
    const Case cases[] = {
        {"unterminated string", "[mail]\naction = \"tag\n", "cadena sin cerrar", {"unterminated string"}},
        {"bad value", "[mail]\naction = tag\n", "valor no válido", {"invalid value"}},
        {"duplicate key", "[mail]\naction = \"tag\"\naction = \"tag\"\n", "la clave `action` está definida dos veces",
         {"defined twice"}},
        {"duplicate table", "[mail]\n[mail]\n", "la tabla `mail` está definida dos veces", {"defined twice"}},
        {"invalid type", "[rootkit]\nenabled = 5\n", "tipo no válido: el entero `5`; se esperaba un booleano",
         {"invalid type", "integer", "expected a boolean"}},
        {"integer out of range", "[rootkit]\ninterval_minutes = -1\n", "valor no válido: el entero `-1`; se esperaba un entero sin signo (u64)",
         {"invalid value", "integer", "expected u64"}},
        {"unknown field", "[mail]\nnada = 1\n", "clave desconocida `nada`; se esperaba uno de `enabled`, `listen`",
         {"unknown field", "expected one of"}},
        {"unknown variant", "[mail]\naction = \"drop\"\n", "valor desconocido `drop`; se esperaba uno de `reject`, `tag`, `quarantine`",
         {"unknown variant", "expected one of"}},
    };
    testing::write_file(dir / "t/a", "x");
    for (const Case& c : cases) {
        testing::write_file(config, base + c.toml);
        const auto r = run({"--solo-informar", dir / "t"});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << c.what << "\n" << r.err;
        for (const std::string& w : c.english) EXPECT_EQ(r.err.find(w), std::string::npos) << c.what << ": " << w << "\n" << r.err;
        for (const char* w : {"TOML parse error", " at line ", ", column ", "\nin `"})
            EXPECT_EQ(r.err.find(w), std::string::npos) << c.what << ": " << w << "\n" << r.err;
    }
    // Syntax errors name the place in Spanish.
    testing::write_file(config, base + cases[0].toml);
    EXPECT_NE(run({dir / "t"}).err.find("Error de sintaxis TOML en la línea"), std::string::npos);
    testing::write_file(config, base);

    // Damaged archives: each note in Spanish.
    ASSERT_EQ(testing::run_program({"/bin/sh", "-c",
                                    "cd " + dir / "t" + " && rm a && printf 'hello hello hello' | gzip -c > ok.gz && "
                                    "head -c 20 ok.gz > cut.gz && cp ok.gz crc.gz && "
                                    "printf '\\001' | dd of=crc.gz bs=1 seek=$(($(stat -c %s ok.gz) - 8)) conv=notrunc status=none && "
                                    "rm ok.gz"})
                  .status,
              0);
    std::string tar(1024, '\0');
    tar.replace(0, 3, "abc");
    tar.replace(257, 5, "ustar");
    testing::write_file(dir / "t/bad.tar", tar);
    testing::write_file(dir / "t/bad.zip", std::string("PK\x03\x04", 4) + std::string(40, 'x'));
    const auto r = run({"--solo-informar", dir / "t"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& want : {
             dir / "t/bad.tar: tar: la suma de comprobación de una cabecera del archivo no coincide\n",
             dir / "t/bad.zip: zip: no se encuentra el registro de fin del directorio central\n",
             dir / "t/cut.gz: (contenido gzip): los datos comprimidos terminan antes de tiempo\n",
             dir / "t/crc.gz: (contenido gzip): flujo gzip dañado: la suma de comprobación no coincide\n",
         })
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    for (const char* w : {"checksum", "mismatch", "unexpected end", "compressed data", "central directory", "could not find"})
        EXPECT_EQ(r.out.find(w), std::string::npos) << w << "\n" << r.out;
}

// The tree is walked while the engine loads; a configuration or signature
// error still ends the run with that error alone: no walk error, no file
// scanned, no totals.
TEST_F(ScanProgram, LoadErrorsStopTheRunBeforeItsWalkSays) {
    const std::string base = testing::read_file(config);
    testing::write_file(dir / "t/eicar.com", kEicar);
    testing::write_file(dir / "sig-file", "not a folder");
    std::string file_sigs = base;
    file_sigs.replace(file_sigs.find(dir / "sig"), (dir / "sig").size(), dir / "sig-file");
    const struct {
        const char* what;
        std::string toml;
        std::string shown;
    } cases[] = {
        {"bad configuration", base + "[mail]\naction = tag\n", "valor no válido"},
        {"signature folder not a folder", file_sigs, dir / "sig-file"},
    };
    for (const auto& c : cases) {
        testing::write_file(config, c.toml);
        const auto r = run({"--solo-informar", "/no/such", dir / "t"});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.find("no se pudo recorrer"), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("vorlandmere: ", 0), 0u) << c.what << "\n" << r.err;  // the error line alone
    }
    testing::write_file(config, base);
    const auto r = run({"--solo-informar", "/no/such", dir / "t"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "error     /no/such: no se pudo recorrer: No existe el archivo o la carpeta (error del sistema 2)\n");
}

// An ordinary user without the store: the scan says once why it only reports.
TEST_F(ScanProgram, ReportOnlySaysWhyWithoutTheStore) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    testing::write_file(dir / "t/eicar.com", kEicar);
    ::chmod(dir.path().c_str(), 0755);
    auto run_as_user = [&](bool solo_informar) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (fd < 0 || null < 0 || ::dup2(fd, 2) != 2 || ::dup2(null, 1) != 1) ::_exit(12);
            if (::setgroups(0, nullptr) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(10);
            std::vector<const char*> argv = {VORLANDMERE_ZIVIZE, "--sin-daemon", "--config", config.c_str(), "analizar"};
            if (solo_informar) argv.push_back("--solo-informar");
            const std::string target = dir / "t";
            argv.push_back(target.c_str());
            argv.push_back(nullptr);
            ::execv(VORLANDMERE_ZIVIZE, const_cast<char* const*>(argv.data()));
            ::_exit(11);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        return testing::read_file(dir / "err");
    };
    EXPECT_EQ(run_as_user(false),
              "La cuarentena no está al alcance de este usuario (se requieren privilegios de administrador): las "
              "amenazas sólo se informan\n");
    // Asked to report only, there is nothing to explain.
    EXPECT_EQ(run_as_user(true), "");
}

// Seen from the system calls: the pipe and the socket are never opened.
TEST_F(ScanProgram, PipeAndSocketNeverOpened) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    testing::write_file(dir / "t/plain", "x");
    ASSERT_EQ(::mkfifo((dir / "t/fifo").c_str(), 0644), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = dir / "t/sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string log = dir / "strace.log";
    const auto r = testing::run_program({"/usr/bin/strace", "-f", "-E", testing::asan_options_without_leak_check(), "-e",
                                         "trace=open,openat,openat2", "-o", log,
                                         VORLANDMERE_ZIVIZE, "--sin-daemon", "--config", config, "analizar",
                                         "--solo-informar", dir / "t"},
                                        {}, 60);
    ::close(s);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string calls = testing::read_file(log);
    EXPECT_NE(calls.find(dir / "t/plain"), std::string::npos) << calls;
    EXPECT_EQ(calls.find(dir / "t/fifo"), std::string::npos);
    EXPECT_EQ(calls.find(dir / "t/sock"), std::string::npos);
}

TEST_F(ScanProgram, UnreadableFileIsNoPermission) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    testing::write_file(dir / "t/secret", "x");
    ::chmod((dir / "t/secret").c_str(), 0600);
    ::chmod(dir.path().c_str(), 0755);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || ::dup2(fd, 2) != 2) ::_exit(12);
        if (::setgroups(0, nullptr) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(10);
        ::execl(VORLANDMERE_ZIVIZE, VORLANDMERE_ZIVIZE, "--sin-daemon", "--config", config.c_str(), "analizar",
                "--solo-informar", (dir / "t/secret").c_str(), static_cast<char*>(nullptr));
        ::_exit(11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(testing::read_file(dir / "err"),
              "error     " + dir / "t/secret" + ": no analizado: no hay permiso para leerlo\n");
}

// ------------------------------------------------------------------ daemon

namespace daemon_mode {

using client::testing::FakeService;
using client::testing::ScriptedReply;

std::string clean_reply() {
    records::ScanResult r;
    r.report.sha256 = kEicarSha;
    r.report.size = 1;
    return client::testing::ok_reply(records::json::table_of<records::ScanResult>().write(r).value().dump());
}

struct DaemonRun {
    CommandResult result = uint8_t{0};
    std::string out;
};

DaemonRun run_daemon(const Args& args) {
    char* buf = nullptr;
    size_t n = 0;
    std::FILE* out = open_memstream(&buf, &n);
    // The command's own connection is not used for scanning.
    const client::Backend backend = client::Daemon{UniqueFd()};
    DaemonRun r;
    r.result = cmd_analizar(backend, args, out);
    std::fclose(out);
    r.out.assign(buf, n);
    std::free(buf);
    return r;
}

class Daemon : public Spanish {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /run";
        Spanish::SetUp();
        sandbox_.emplace();
        ASSERT_EQ(::mkdir("/run/vorlandmere-anv", 0755), 0);
        ::mkdir((*sandbox_ / "t").c_str(), 0755);
        for (int i = 0; i < 20; ++i) testing::write_file(*sandbox_ / ("t/f" + std::to_string(i)), "x");
    }
    Args args(uint64_t hilos) {
        Args a;
        a.rutas = {*sandbox_ / "t"};
        a.hilos = hilos;
        a.detalle = true;
        return a;
    }
    std::optional<service::testing::Sandbox> sandbox_;
};

// The fake notes each accepted connection on its own time.
int connections_after(const FakeService& fake, int want) {
    for (int i = 0; i < 100 && fake.connections() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fake.connections();
}

TEST_F(Daemon, ConnectionsPerWorker) {
    FakeService fake({client::kSocketPath, {ScriptedReply::reply(clean_reply()).for_cmd("scan_fd").repeated()}});
    // Automatic: the processors of the affinity mask.
    cpu_set_t saved, three;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&three);
    for (int c = 0; c < 3; ++c) CPU_SET(c, &three);
    if (CPU_COUNT(&saved) < 3 || ::sched_setaffinity(0, sizeof three, &three) != 0) GTEST_SKIP() << "fewer than 3 processors";
    DaemonRun r = run_daemon(args(0));
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    ASSERT_TRUE(r.result.is_ok());
    EXPECT_EQ(*r.result, 0);
    EXPECT_EQ(connections_after(fake, 3), 3);
    EXPECT_EQ(fake.requests().size(), 20u);
    // Asked for 32: never more than 10 connections.
    r = run_daemon(args(32));
    ASSERT_TRUE(r.result.is_ok());
    EXPECT_EQ(connections_after(fake, 3 + 10), 3 + 10);
    EXPECT_EQ(fake.requests().size(), 40u);
}

TEST_F(Daemon, RefusedConnectionScansNothing) {
    // A socket served by someone other than root is refused.
    FakeService fake({client::kSocketPath, {ScriptedReply::reply(clean_reply()).repeated()}, 4242});
    DaemonRun r = run_daemon(args(4));
    ASSERT_TRUE(r.result.is_err());
    EXPECT_TRUE(r.result.error().not_the_service);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fake.requests().empty());
}

// Listens at the service's socket and serves the first `admitted`
// connections with clean scan replies; the next `refusals` it refuses as the
// service does when busy: the refusal at once, then the end of the
// connection, the client's request left unread. Any after those it serves
// again.
class BusyService {
public:
    explicit BusyService(int admitted, int refusals = 1 << 30) : admitted_(admitted), refusals_(refusals) {
        auto l = transport::listen_control_socket(client::kSocketPath);
        if (l.is_err()) throw std::runtime_error("cannot listen");
        listener_ = std::move(l).value();
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~BusyService() {
        stop_ = true;
        thread_.join();
        for (auto& t : served_) t.join();
    }
    int refused() const { return refused_.load(); }
    static std::string busy_text() { return "el servicio está ocupado; inténtelo de nuevo"; }

private:
    void accept_loop() {
        const std::string busy = client::testing::error_reply(busy_text());
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            auto c = transport::accept_conn(listener_.get());
            if (c.is_err()) continue;
            const int n = accepted_++;
            if (n < admitted_ || n >= admitted_ + refusals_) {
                served_.emplace_back([this, fd = std::make_shared<UniqueFd>(std::move(c).value())] {
                    while (!stop_) {
                        pollfd q{fd->get(), POLLIN, 0};
                        if (::poll(&q, 1, 50) <= 0) continue;
                        auto got = transport::recv_packet(fd->get());
                        if (got.is_err() || !got.value()) return;
                        if (transport::send_packet(fd->get(), clean_reply()).is_err()) return;
                    }
                });
                continue;
            }
            (void)transport::send_packet(c->get(), busy);
            ::shutdown(c->get(), SHUT_WR);
            ++refused_;
            kept_.push_back(std::move(c).value());
        }
    }
    int admitted_;
    int refusals_;
    int accepted_ = 0;
    std::atomic<int> refused_{0};
    std::atomic<bool> stop_{false};
    UniqueFd listener_;
    std::vector<UniqueFd> kept_;
    std::vector<std::thread> served_;
    std::thread thread_;
};

// What the run wrote to standard error.
class StderrCapture {
public:
    StderrCapture() : saved_(::dup(2)) {
        path_ = dir_ / "stderr";
        UniqueFd f(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(f.get(), 2);
    }
    std::string done() {
        ::dup2(saved_.get(), 2);
        return testing::read_file(path_);
    }
    ~StderrCapture() { ::dup2(saved_.get(), 2); }

private:
    testing::TempDir dir_;
    std::string path_;
    UniqueFd saved_;
};

// A busy service never makes a file go unnamed: the workers it took scan
// everything; when it took none, the scan asks again until it takes one;
// when it never does, every file is listed as failed with the refusal.
TEST_F(Daemon, ABusyServiceLeavesNoFileUnnamed) {
    struct Case {
        const char* name;
        int admitted, refusals;
        int failed;  // files listed with the refusal
    };
    for (const Case& c : {Case{"one taken", 1, 2, 0}, Case{"taken after a while", 0, 6, 0},
                          Case{"never taken", 0, 1 << 30, 20}}) {
        SCOPED_TRACE(c.name);
        BusyService service(c.admitted, c.refusals);
        StderrCapture err;
        DaemonRun r = run_daemon(args(3));
        const std::string errors = err.done();
        ASSERT_TRUE(r.result.is_ok()) << client::to_string(r.result.error());
        EXPECT_EQ(*r.result, c.failed ? 2 : 0) << errors;
        for (int i = 0; i < 20; ++i) {
            const std::string path = *sandbox_ / ("t/f" + std::to_string(i));
            if (c.failed)
                EXPECT_NE(errors.find("error     " + path + ": " + BusyService::busy_text() + "\n"), std::string::npos)
                    << i << "\n" << errors;
            else
                EXPECT_NE(r.out.find("limpio    " + path + "\n"), std::string::npos) << i << "\n" << r.out;
        }
        EXPECT_NE(r.out.find("errores: " + std::to_string(c.failed)), std::string::npos) << r.out;
        if (!c.failed) {
            EXPECT_EQ(errors, "");
        }
    }
}

// A file whose connection was lost is asked again once, on another
// connection: another worker's while one lives, else a new one of its own.
// Which of the two depends on how far the other workers got, so the result
// must not: every file is named once, and a file lost twice is a failure.
TEST_F(Daemon, LostConnectionRetriedOnAnotherConnection) {
    struct Case {
        const char* name;
        uint64_t workers;
        int hang_ups;
        bool lost_twice;
    };
    for (const Case& c : {Case{"no other worker", 1, 1, false}, Case{"other workers", 3, 1, false},
                          Case{"lost again", 1, 2, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<ScriptedReply> script;
        for (int i = 0; i < c.hang_ups; ++i) script.push_back(ScriptedReply::hang_up());
        script.push_back(ScriptedReply::reply(clean_reply()).for_cmd("scan_fd").repeated());
        FakeService fake({client::kSocketPath, std::move(script)});
        StderrCapture err;
        DaemonRun r = run_daemon(args(c.workers));
        const std::string errors = err.done();
        ASSERT_TRUE(r.result.is_ok());
        EXPECT_EQ(*r.result, c.lost_twice ? 2 : 0) << r.out << errors;
        // Every file printed once, as clean or as failed.
        int failed = 0;
        for (int i = 0; i < 20; ++i) {
            const std::string path = *sandbox_ / ("t/f" + std::to_string(i));
            const std::string clean = "limpio    " + path + "\n";
            const std::string error = "error     " + path + ": ";
            const auto first = r.out.find(clean);
            const auto failure = errors.find(error);
            EXPECT_NE(first == std::string::npos, failure == std::string::npos) << path << "\n" << r.out << errors;
            if (first != std::string::npos) {
                EXPECT_EQ(r.out.find(clean, first + 1), std::string::npos) << path;
            }
            if (failure != std::string::npos) {
                ++failed;
                EXPECT_EQ(errors.find(error, failure + 1), std::string::npos) << path;
            }
        }
        EXPECT_NE(r.out.find(c.lost_twice ? "0 archivos" : "20 archivos"), std::string::npos) << r.out;
        // Lost twice: the worker's connection is gone and so is every later
        // file's; none is dropped.
        EXPECT_EQ(failed, c.lost_twice ? 20 : 0) << errors;
        EXPECT_EQ(fake.requests().size(), c.lost_twice ? 2u : 21u);
    }
}

}  // namespace daemon_mode

// ------------------------------------------------------------------ real time

namespace blocked {

// Denies every open of one file on the test's own tmpfs and allows the
// rest, answering every permission event until stopped.
class DenyListener {
public:
    // `delay` holds every answer that long: a scan that has to take a while.
    DenyListener(const std::string& mount, std::string denied, std::chrono::milliseconds delay = {})
        : denied_(std::move(denied)), delay_(delay) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
        if (fd_ < 0) return;
        if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, mount.c_str()) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~DenyListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    void loop() {
        alignas(fanotify_event_metadata) char buf[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                if (m->fd < 0) continue;
                char link[64];
                std::snprintf(link, sizeof link, "/proc/self/fd/%d", m->fd);
                char target[4096] = {};
                const ssize_t t = ::readlink(link, target, sizeof target - 1);
                std::this_thread::sleep_for(delay_);
                const bool deny = t > 0 && denied_ == target;
                fanotify_response r{m->fd, static_cast<__u32>(deny ? FAN_DENY : FAN_ALLOW)};
                (void)!::write(fd_, &r, sizeof r);
                ::close(m->fd);
            }
        }
    }
    std::string denied_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(Spanish, OpenDeniedByRealtimeIsBlocked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for fanotify";
    service::testing::Sandbox sandbox;  // its root is a tmpfs of its own
    for (const char* sub : {"sig", "rules.d", "t"}) ::mkdir((sandbox / sub).c_str(), 0755);
    const std::string config = sandbox / "c.toml";
    testing::write_file(config, "[realtime]\nenabled = false\n[engine]\nsignatures_dir = \"" + sandbox / "sig" +
                                    "\"\nlocal_rules_dir = \"" + sandbox / "rules.d" + "\"\n[quarantine]\ndir = \"" +
                                    sandbox / "q" + "\"\n[logging]\nevents_file = \"" + sandbox / "e.jsonl" + "\"\n");
    testing::write_file(sandbox / "t/denied", "x");
    testing::write_file(sandbox / "t/fine", "y");
    DenyListener listener(sandbox.root(), sandbox / "t/denied");
    ASSERT_TRUE(listener.ok());
    const auto r = testing::run_program(
        {VORLANDMERE_ZIVIZE, "--sin-daemon", "--config", config, "analizar", "--solo-informar", sandbox / "t"}, {}, 60);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(before_summary(r.out),
              "BLOQUEADO " + sandbox / "t/denied" + ": la protección en tiempo real impidió el acceso (ya fue tratado)\n");
    EXPECT_NE(r.out.find("1 archivo, 1 B"), std::string::npos) << r.out;
}

// The progress line on a terminal: drawn during a scan longer than a
// second, erased before the summary; never with --json or into a file.
TEST_F(Spanish, ProgressLineOnlyOnATerminal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for fanotify";
    service::testing::Sandbox sandbox;
    for (const char* sub : {"sig", "rules.d", "t"}) ::mkdir((sandbox / sub).c_str(), 0755);
    const std::string config = sandbox / "c.toml";
    testing::write_file(config, "[engine]\nsignatures_dir = \"" + sandbox / "sig" + "\"\nlocal_rules_dir = \"" +
                                    sandbox / "rules.d" + "\"\nallow_unsigned_signatures = true\n[logging]\nevents_file = \"" +
                                    sandbox / "e.jsonl" + "\"\n");
    // Some signature, so that the engine has nothing to warn about.
    testing::write_file(sandbox / "sig/eicar.hdb", kEicarSha + "\tEICAR-Test-File\n");
    for (int i = 0; i < 3; ++i) testing::write_file(sandbox / ("t/f" + std::to_string(i)), "x");
    DenyListener slow(sandbox.root(), "", std::chrono::milliseconds(600));
    ASSERT_TRUE(slow.ok());

    // Standard error on a terminal, standard output into a file.
    auto run_on_pty = [&](bool json, bool err_to_file) {
        int master = -1;
        const std::string out_path = sandbox / "out";
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            if (err_to_file) ::dup2(::open((sandbox / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            std::vector<const char*> argv = {VORLANDMERE_ZIVIZE, "--sin-daemon", "--config", config.c_str(),
                                             "analizar", "--hilos", "1"};
            if (json) argv.push_back("--json");
            const std::string target = sandbox / "t";
            argv.push_back(target.c_str());
            argv.push_back(nullptr);
            ::execv(argv[0], const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        std::string tty;
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            tty.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        return std::pair{tty, testing::read_file(out_path)};
    };

    auto [tty, out] = run_on_pty(false, false);
    const auto drawn = tty.find("\r\x1b[K");
    ASSERT_NE(drawn, std::string::npos) << tty;
    EXPECT_NE(tty.find("archivo", drawn), std::string::npos) << tty;
    EXPECT_NE(tty.find(sandbox / "t"), std::string::npos) << tty;
    // Erased at the end: the terminal's last bytes are the erase sequence.
    EXPECT_EQ(tty.substr(tty.size() - 4), "\r\x1b[K") << tty;
    EXPECT_NE(out.find("3 archivos"), std::string::npos);

    std::tie(tty, out) = run_on_pty(true, false);
    EXPECT_EQ(tty.find("\x1b[K"), std::string::npos) << tty;
    std::tie(tty, out) = run_on_pty(false, true);
    EXPECT_EQ(tty, "");
    EXPECT_EQ(testing::read_file(sandbox / "err"), "");
}

}  // namespace blocked

}  // namespace
}  // namespace vorlandmere::zivize
