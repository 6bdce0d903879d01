// Drives the process-wide logging set-up for the tests: each mode is one
// situation (a flood on an unread pipe, a panic in a thread, an emergency
// exit with standard error full or closed).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/base/thread.hpp"
#include "../full_pipe.hpp"

using namespace vorlandmere;

namespace {

// Makes descriptor 2 a pipe that nobody reads and fills it; returns the
// read end.
int stderr_to_full_pipe() {
    int p[2];
    if (pipe(p) != 0) std::exit(90);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    testing::fill_pipe(STDERR_FILENO);
    return p[0];
}

// Reads what is in the pipe until it stays quiet for a moment.
std::string drain(int fd) { return testing::read_until_quiet(fd, std::chrono::milliseconds(300)); }

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string level = argc > 2 ? argv[2] : "info";
    if (mode == "lines" || mode == "milter") {
        // Filter and layout as the environment and the configured level say.
        log::init_logging(level, mode == "milter" ? log::Layout::Milter : log::Layout::Standard);
        log::error("vorlandmere_dova", "e-msg", {{"error", "boom"}});
        log::warn("vorlandmere_quarantine::respond", "w-msg");
        log::info("vorlandmere_dova", "i-msg", {{"ruta", "/a b"}, {"eliminados", "3"}});
        log::debug("vorlandmere_core::engine", "d-msg");
        log::trace("vorlandmere_core::engine", "t-msg");
        log::flush_log();
        return 0;
    }
    if (mode == "os-error") {
        // A system error as the C library words it, in a message and a field.
        log::init_logging(level);
        const std::string eperm = std::string(std::strerror(EPERM)) + " (os error 1)";
        log::warn("vorlandmere_dova", "no se pudo: " + eperm, {{"error", eperm}});
        log::flush_log();
        return 0;
    }
    if (mode == "flood") {
        // Standard error is a full pipe nobody reads: the writer blocks on its
        // first line; 4096 more wait in the channel and the rest is dropped.
        int rd = stderr_to_full_pipe();
        setenv("JOURNAL_STREAM", "1", 1);
        log::init_logging("info");
        log::info("t", "first");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer takes it and blocks
        for (int i = 0; i < 4096 + 5; ++i) log::info("t", "line " + std::to_string(i));
        auto t0 = std::chrono::steady_clock::now();
        log::flush_log();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::printf("flush_ms=%lld\n", static_cast<long long>(ms));
        std::string first = drain(rd);  // unblocks the writer, which drains the channel
        log::info("t", "after");
        log::flush_log();
        const std::string rest = testing::without_filler(first + drain(rd));
        std::fwrite(rest.data(), 1, rest.size(), stdout);
        return 0;
    }
    if (mode == "flush-before-init") {
        auto t0 = std::chrono::steady_clock::now();
        log::flush_log();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::printf("flush_ms=%lld\n", static_cast<long long>(ms));
        return 0;
    }
    if (mode == "panic") {
        log::init_logging("info");
        std::thread t = spawn_named("sensores-politica", [] { throw std::runtime_error("boom"); });
        t.join();
        std::thread plain([] { report_panic("lost"); });  // a thread nobody named
        plain.join();
        log::info("t", "still running");
        log::flush_log();
        return 0;
    }
    if (mode == "emergency") {
        std::string reason = i18n::t("svc.rt.thread_stalled", {{"thread", "rt-plazos"}, {"secs", "30"}});
        log::emergency_exit(reason);
    }
    if (mode == "emergency-full") {
        // Logging set up and its writer blocked on a full standard error.
        stderr_to_full_pipe();
        log::init_logging("info");
        for (int i = 0; i < 100; ++i) log::error("t", "blocked");
        log::emergency_exit("x");
    }
    if (mode == "emergency-closed") {
        close(STDERR_FILENO);
        log::emergency_exit("x");
    }
    if (mode == "second-init") {
        bool a = log::init_logging("info");
        bool b = log::init_logging("debug");
        log::debug("t", "hidden");
        log::info("t", "shown");
        log::flush_log();
        std::printf("%d %d\n", a, b);
        return 0;
    }
    return 99;
}
