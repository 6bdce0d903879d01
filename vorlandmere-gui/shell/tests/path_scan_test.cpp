// The window's path scan in local mode, with an engine whose hash list
// holds EICAR: counts, progress, what the walk leaves alone, and files that
// change between the walk and their scan. The files are scanned by several
// workers at once, so the hooks of these tests lock what they share.
#include "vorlandmere/gui/path_scan.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/client/backend.hpp"
#include "vorlandmere/client/tree_scan.hpp"
#include "vorlandmere/gui/worker.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::gui {
namespace {

using service::testing::ConfigOverrides;
using service::testing::Sandbox;
using service::testing::write_test_config;
using vorlandmere::testing::write_file;

const std::string kEicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

struct Outcome {
    std::vector<respuesta::Progreso> progress;
    std::vector<respuesta::AnalisisTerminado> done;
};

class PathScan : public ::testing::Test {
protected:
    void SetUp() override {
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root for the sandbox";
        sandbox_.emplace();
        const std::string config =
            write_test_config(root(), ConfigOverrides{{"engine", {"allow_unsigned_signatures = true"}}});
        write_file(root() + "/signatures/eicar.hdb", kEicarSha + "\tEICAR-Test-File\n");
        ASSERT_EQ(::chmod((root() + "/signatures/eicar.hdb").c_str(), 0644), 0);
        auto b = client::abrir_backend(true, config);
        ASSERT_TRUE(b.is_ok()) << client::to_string(b.error());
        backend_.emplace(std::move(b).value());
        tree_ = root() + "/arbol";
        ASSERT_EQ(::mkdir(tree_.c_str(), 0755), 0);
    }
    std::string root() const { return sandbox_->root(); }

    Outcome scan(const std::vector<std::string>& rutas, const PathScanHooks& hooks = {}) {
        auto [tx, rx] = make_unbounded_channel<RespuestaTrabajador>();
        analizar_arbol(*backend_, tx, rutas, false, hooks);
        tx.reset();
        Outcome out;
        while (auto r = rx.recv()) {
            if (auto* p = std::get_if<respuesta::Progreso>(&*r)) out.progress.push_back(std::move(*p));
            else if (auto* d = std::get_if<respuesta::AnalisisTerminado>(&*r)) out.done.push_back(std::move(*d));
            else ADD_FAILURE() << "unexpected reply " << r->index();
        }
        EXPECT_EQ(out.done.size(), 1u);
        if (out.done.empty()) out.done.emplace_back();
        return out;
    }
    void clean_files(const std::string& dir, int n) {
        for (int i = 0; i < n; ++i) write_file(dir + "/limpio" + std::to_string(i) + ".txt", "nada " + std::to_string(i));
    }

    std::optional<Sandbox> sandbox_;
    std::optional<client::Backend> backend_;
    std::string tree_;
};

void expect_zeros(const respuesta::AnalisisTerminado& d) {
    EXPECT_TRUE(d.amenazas.empty());
    EXPECT_EQ(d.analizados, 0u);
    EXPECT_EQ(d.con_amenaza, 0u);
    EXPECT_EQ(d.denegados, 0u);
    EXPECT_EQ(d.sin_permiso, 0u);
    EXPECT_EQ(d.fallidos, 0u);
}

TEST_F(PathScan, SixtyFourFilesWithOneThreatGiveOneProgress) {
    ASSERT_EQ(::mkdir((tree_ + "/sub").c_str(), 0755), 0);
    write_file(tree_ + "/sub/eicar.com", kEicar);
    clean_files(tree_, 40);
    clean_files(tree_ + "/sub", 23);
    const Outcome o = scan({tree_});
    const auto& d = o.done[0];
    EXPECT_EQ(d.analizados, 64u);
    EXPECT_EQ(d.con_amenaza, 1u);
    ASSERT_EQ(d.amenazas.size(), 1u);
    EXPECT_EQ(d.amenazas[0].ruta, tree_ + "/sub/eicar.com");
    EXPECT_FALSE(d.amenazas[0].resultado.report.detections.empty());
    ASSERT_EQ(o.progress.size(), 1u);
    EXPECT_EQ(o.progress[0].analizados, 64u);
    EXPECT_EQ(d.fallidos + d.denegados + d.sin_permiso, 0u);
}

TEST_F(PathScan, FailedFilesDoNotAdvanceProgress) {
    clean_files(tree_, 100);
    // Forty files become links after the walk saw them: the no-follow open
    // refuses each.
    std::mutex mu;
    int swapped = 0;
    PathScanHooks hooks;
    hooks.antes_de_abrir = [&](const std::string& file) {
        std::lock_guard lk(mu);
        if (swapped == 40) return;
        ++swapped;
        EXPECT_EQ(::unlink(file.c_str()), 0);
        EXPECT_EQ(::symlink("/etc/hostname", file.c_str()), 0);
    };
    const Outcome o = scan({tree_}, hooks);
    EXPECT_EQ(o.done[0].analizados, 60u);
    EXPECT_EQ(o.done[0].fallidos, 40u);
    EXPECT_TRUE(o.progress.empty());
}

TEST_F(PathScan, ChosenPathsThatGiveNothing) {
    write_file(tree_ + "/f.txt", "x");
    ASSERT_EQ(::symlink((tree_ + "/f.txt").c_str(), (root() + "/enlace-fichero").c_str()), 0);
    ASSERT_EQ(::symlink(tree_.c_str(), (root() + "/enlace-carpeta").c_str()), 0);
    const std::string proc_here = root() + "/proc-aqui";
    ASSERT_EQ(::mkdir(proc_here.c_str(), 0755), 0);
    ASSERT_EQ(::mount("proc", proc_here.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {root() + "/enlace-fichero"},
        {root() + "/enlace-carpeta"},
        {root() + "/no-existe"},
        {"/proc"},
        {"/proc/"},
        {"/proc/self/status"},
        {proc_here},
    };
    for (const auto& rutas : cases) {
        const Outcome o = scan(rutas);
        SCOPED_TRACE(rutas.empty() ? std::string("(none)") : rutas[0]);
        expect_zeros(o.done[0]);
        EXPECT_TRUE(o.progress.empty());
    }
    ::umount2(proc_here.c_str(), MNT_DETACH);
}

TEST_F(PathScan, WalkSkipsPseudoFileSystemsLinksAndPipesInsideTheTree) {
    write_file(tree_ + "/a.txt", "a");
    write_file(tree_ + "/eicar.com", kEicar);
    ASSERT_EQ(::mkfifo((tree_ + "/tubo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(tree_.c_str(), (tree_ + "/bucle").c_str()), 0);
    ASSERT_EQ(::symlink((tree_ + "/eicar.com").c_str(), (tree_ + "/a-eicar").c_str()), 0);
    ASSERT_EQ(::mkdir((tree_ + "/proc").c_str(), 0755), 0);
    ASSERT_EQ(::mount("proc", (tree_ + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0);
    // Also a file the walk saw, swapped for a pipe nobody writes to before
    // it is opened: neither waited on nor scanned.
    write_file(tree_ + "/cambiado.txt", "c");
    PathScanHooks hooks;
    hooks.antes_de_abrir = [&](const std::string& file) {
        if (file != tree_ + "/cambiado.txt") return;
        EXPECT_EQ(::unlink(file.c_str()), 0);
        EXPECT_EQ(::mkfifo(file.c_str(), 0644), 0);
    };
    const Outcome o = scan({tree_}, hooks);
    const auto& d = o.done[0];
    EXPECT_EQ(d.analizados, 2u);
    EXPECT_EQ(d.con_amenaza, 1u);
    EXPECT_EQ(d.fallidos, 1u);
    ::umount2((tree_ + "/proc").c_str(), MNT_DETACH);
}

// Every file of every chosen path is scanned once per path, in whatever
// order the workers take them: a path chosen twice is scanned twice.
TEST_F(PathScan, EveryFileOfEachChosenPathOnce) {
    for (const char* dir : {"/a", "/b"}) ASSERT_EQ(::mkdir((tree_ + dir).c_str(), 0755), 0);
    std::mutex mu;
    std::multiset<std::string> seen;
    clean_files(tree_ + "/a", 2);
    clean_files(tree_ + "/b", 2);
    write_file(tree_ + "/top.txt", "t");
    PathScanHooks hooks;
    hooks.antes_de_abrir = [&](const std::string& file) {
        std::lock_guard lk(mu);
        seen.insert(file);
    };
    const Outcome o = scan({tree_, tree_ + "/top.txt"}, hooks);
    const std::multiset<std::string> want = {tree_ + "/a/limpio0.txt", tree_ + "/a/limpio1.txt",
                                             tree_ + "/b/limpio0.txt", tree_ + "/b/limpio1.txt",
                                             tree_ + "/top.txt",       tree_ + "/top.txt"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(o.done[0].analizados, 6u);
}

// Asked to stop, the scan lists and scans no further file (a worker already
// past the test finishes its own) and still sends its totals.
TEST_F(PathScan, StopsSoonAndSendsTheTotals) {
    clean_files(tree_, 200);
    std::atomic<int> opened = 0;
    PathScanHooks hooks;
    hooks.antes_de_abrir = [&](const std::string&) { ++opened; };
    hooks.parar = [&] { return opened >= 3; };
    const Outcome o = scan({tree_, tree_}, hooks);
    EXPECT_GE(o.done[0].analizados, 3u);
    EXPECT_LE(o.done[0].analizados, 3u + client::kMaxDaemonWorkers);
}

TEST_F(PathScan, UnreadableFileCountsAsDeniedForAnOrdinaryUser) {
    write_file(tree_ + "/legible.txt", "ok");
    write_file(tree_ + "/cerrado.txt", "no");
    ASSERT_EQ(::chmod((tree_ + "/legible.txt").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((tree_ + "/cerrado.txt").c_str(), 0), 0);
    Outcome o;
    // A thread of its own that has become uid 65534: the raw system calls
    // change that thread's credentials only.
    std::thread t([&] {
        ASSERT_EQ(::syscall(SYS_setgroups, 0, nullptr), 0);
        ASSERT_EQ(::syscall(SYS_setresgid, 65534, 65534, 65534), 0);
        ASSERT_EQ(::syscall(SYS_setresuid, 65534, 65534, 65534), 0);
        o = scan({tree_});
    });
    t.join();
    ASSERT_EQ(o.done.size(), 1u);
    EXPECT_EQ(o.done[0].analizados, 1u);
    EXPECT_EQ(o.done[0].denegados, 1u);
    EXPECT_EQ(o.done[0].fallidos, 0u);
}

}  // namespace
}  // namespace vorlandmere::gui

namespace vorlandmere::gui {
namespace {

// A file larger than the engine scans is analysed only in part: listed as
// such (never silently as clean), apart from the files with threats.
TEST_F(PathScan, AFileScannedOnlyInPartIsListedApart) {
    const std::string config = write_test_config(
        root(), ConfigOverrides{{"engine", {"allow_unsigned_signatures = true", "max_scan_size_mb = 1"}}});
    auto b = client::abrir_backend(true, config);
    ASSERT_TRUE(b.is_ok()) << client::to_string(b.error());
    backend_.emplace(std::move(b).value());
    write_file(tree_ + "/eicar.com", kEicar);
    write_file(tree_ + "/limpio.txt", "nada");
    write_file(tree_ + "/grande.bin", "");
    ASSERT_EQ(::truncate((tree_ + "/grande.bin").c_str(), 2 << 20), 0);
    const Outcome o = scan({tree_});
    const auto& d = o.done[0];
    EXPECT_EQ(d.analizados, 3u);
    ASSERT_EQ(d.amenazas.size(), 1u);
    EXPECT_EQ(d.amenazas[0].ruta, tree_ + "/eicar.com");
    ASSERT_EQ(d.parciales.size(), 1u);
    EXPECT_EQ(d.parciales[0].ruta, tree_ + "/grande.bin");
    EXPECT_FALSE(d.parciales[0].resultado.report.incomplete.empty());
}

// The window's stop switch, carried by the scan request: thrown, the scan
// lists and scans nothing further and its totals say it was stopped.
TEST_F(PathScan, TheRequestsStopSwitchEndsTheScanMarkedStopped) {
    clean_files(tree_, 20);
    for (const bool thrown : {false, true}) {
        SCOPED_TRACE(thrown);
        auto [tx, rx] = make_unbounded_channel<RespuestaTrabajador>();
        auto stop = std::make_shared<std::atomic<bool>>(thrown);
        EXPECT_FALSE(despachar_peticion(*backend_, "", tx, peticion::Analizar{{tree_}, false, stop}));
        tx.reset();
        std::optional<respuesta::AnalisisTerminado> done;
        while (auto r = rx.recv())
            if (auto* d = std::get_if<respuesta::AnalisisTerminado>(&*r)) done = std::move(*d);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->detenido, thrown);
        EXPECT_EQ(done->analizados, thrown ? 0u : 20u);
    }
}

}  // namespace
}  // namespace vorlandmere::gui
