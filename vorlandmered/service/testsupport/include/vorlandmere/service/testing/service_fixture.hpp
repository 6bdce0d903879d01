// What every test that starts the service uses: the one test configuration
// (real-time protection, sensors, updates, firewall, console and telemetry
// off; every folder of the service in the test's own tmpfs), a sandbox that
// puts the test process in mount and network namespaces of its own with
// tmpfs over the service's fixed run, state and log folders, the service as
// a child process, and a receiver for the service manager's notifications.
//
// A module's tests switch on only their own module, isolated, through the
// configuration overrides.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::service::testing {

// Section name to "key = value" lines; a line replaces the writer's own line
// for the same key, others are added to the section.
using ConfigOverrides = std::map<std::string, std::vector<std::string>>;

// The configuration text with every folder under `root`: signatures,
// rules.d, quarantine, events.jsonl.
std::string test_config_text(const std::string& root, const ConfigOverrides& overrides = {});
// Writes it to <root>/vorlandmere-anv.toml, makes <root>/signatures and
// <root>/rules.d, and returns the file's path.
std::string write_test_config(const std::string& root, const ConfigOverrides& overrides = {});

bool running_as_root();

// A temporary folder on a tmpfs of its own (mode 0755), seen from a mount
// namespace that only this test process and its children share: /run,
// /var/lib and /var/log are empty tmpfs there, so the service's fixed
// folders never touch the machine's. The process also gets a network
// namespace of its own with only the loopback device, up: whatever the
// service does to its firewall table (even with the firewall off it deletes
// one) stays away from the machine's rule set, and local fakes on 127.0.0.1
// still answer. Needs root, and is made before any thread starts.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return tmp_.path(); }
    std::string operator/(std::string_view name) const { return tmp_ / name; }

private:
    vorlandmere::testing::TempDir tmp_;
};

struct ServiceOptions {
    std::vector<std::string> args;  // after the program name
    // "NAME=value" added to the child's environment, which otherwise holds
    // only PATH, VORLANDMERE_ANV_LANG=es and JOURNAL_STREAM (no times in
    // log lines).
    std::vector<std::string> env;
    uid_t uid = 0;  // not 0: run as that user, with group 65534
    std::optional<std::pair<rlim_t, rlim_t>> nofile;  // soft, hard
    // The service in a new pid namespace with its own /proc, and in a mount
    // namespace other than its process 1's (as under a unit that isolates
    // files); the process here is then a forwarder of stop signals.
    bool new_pid_namespace = false;
};

// The program as a child process; standard output and error go to files in
// `out_dir`.
class ServiceProcess {
public:
    ServiceProcess(const std::string& program, const ServiceOptions& options, const std::string& out_dir);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // The exit status (128 + signal when killed by one); -1 when it did not
    // end within the time, after killing it.
    int wait(int timeout_secs = 30);
    bool running() const;
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    int status_ = -2;
    std::string out_path_, err_path_;
};

// A datagram socket bound at a NOTIFY_SOCKET value: "@name" (abstract) or
// a path.
class NotifyReceiver {
public:
    explicit NotifyReceiver(std::string address);
    ~NotifyReceiver();
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;

    bool bound() const { return fd_ >= 0; }
    const std::string& address() const { return address_; }
    // One datagram, or none within the time. Requests for more time
    // ("EXTEND_TIMEOUT_USEC=") change no state and are passed over unless
    // `extensions` asks for them.
    std::optional<std::string> receive(int timeout_ms, bool extensions = false);

private:
    std::string address_;
    int fd_ = -1;
};

using vorlandmere::testing::wait_until;

// Lines of `text` that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle);

}  // namespace vorlandmere::service::testing
