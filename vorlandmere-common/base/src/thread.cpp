/*
 * Runs functions on named threads and turns an exception that escapes one into a report. The full
 * name lives in thread-local storage, while the kernel gets a shortened copy. Reports go to a
 * process-wide hook guarded by a mutex, or to standard error when none is set.
 */
#include "vorlandmere/base/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere {

namespace {

std::mutex g_hook_mu;
PanicHook g_hook;

// A thread the suite did not name is "?"; the process's first thread is "main".
std::string& thread_name_slot() {
    // Evaluated once per thread, on first use. On Linux only the first thread's id equals the
    // process id.
    thread_local std::string name = ::syscall(SYS_gettid) == ::getpid() ? "main" : "?";
    return name;
}

}  // namespace

void set_panic_hook(PanicHook hook) {
    std::lock_guard lk(g_hook_mu);
    g_hook = std::move(hook);
}

void report_panic(std::string_view what) {
    PanicHook hook;
    {
        std::lock_guard lk(g_hook_mu);
        // The hook is copied so that it runs with the lock released and may itself replace the
        // hook without deadlock.
        hook = g_hook;
    }
    if (hook) {
        hook(current_thread_name(), what);
    } else {
        std::fprintf(stderr, "thread '%s' panicked: %.*s\n", current_thread_name().c_str(),
                     static_cast<int>(what.size()), what.data());
    }
}

const std::string& current_thread_name() { return thread_name_slot(); }

// Linux allows 16 bytes including the terminating null and rejects longer names, so 15 are kept,
// cut between code points.
std::string kernel_thread_name(std::string_view name) { return std::string(utf8::truncate_bytes(name, 15)); }

void set_current_thread_name(std::string_view name) {
    thread_name_slot() = std::string(name);
    pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
}

std::thread spawn_named(std::string name, std::function<void()> fn) {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
        set_current_thread_name(name);
        // An exception leaving a thread's function would call std::terminate and end the process.
        try {
            fn();
        } catch (const std::exception& e) {
            report_panic(e.what());
        } catch (...) {
            report_panic("unknown exception");
        }
    });
}

}  // namespace vorlandmere
