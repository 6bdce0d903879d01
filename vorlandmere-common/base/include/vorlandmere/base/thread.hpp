// Named threads. The kernel keeps at most 15 bytes of a thread's name; the
// full name stays available to logs. Whatever escapes a thread's function is
// caught and handed to the panic hook, so one failing thread does not end
// the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vorlandmere {

// Receives the full thread name and a description of what escaped.
using PanicHook = std::function<void(std::string_view thread, std::string_view what)>;

// Replaces the process-wide hook; the default writes one line to stderr.
void set_panic_hook(PanicHook hook);
// Calls the current hook (for code that catches on its own).
void report_panic(std::string_view what);

// The calling thread's full name: "main" for the process's first thread and
// "?" for any other thread until it is named.
const std::string& current_thread_name();
// Names the calling thread (kernel name cut to 15 bytes at a character boundary).
void set_current_thread_name(std::string_view name);
// The name the kernel gets for `name`.
std::string kernel_thread_name(std::string_view name);

// Starts a thread with a name; exceptions escaping `fn` go to the panic hook.
std::thread spawn_named(std::string name, std::function<void()> fn);

}  // namespace vorlandmere
