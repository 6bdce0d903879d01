// A scripted stand-in for the service's control socket, for the tests of
// every client (library, command line, window, tray): a small Python server
// that answers each request from a script, records the request bytes and the
// identity of each descriptor received, counts connections, can close one
// and can run as another user. Programs' tests may also run the script
// itself (fake_service_program()).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::client::testing {

struct ScriptedReply {
    std::string bytes;               // the reply packet as sent
    std::optional<std::string> cmd;  // answers only requests of this `cmd`; any when absent
    std::string pass_file;           // opened by the fake (as its user) and sent beside the reply; none when empty
    bool close = false;              // close the connection instead of replying
    bool repeat = false;             // answers every matching request, never used up
    bool hold = false;               // never reply, keep the connection open

    static ScriptedReply reply(std::string bytes) { return ScriptedReply{std::move(bytes), {}, {}, false, false}; }
    static ScriptedReply hang_up() { return ScriptedReply{{}, {}, {}, true, false}; }
    // A request the service is still working on, for as long as the client stays.
    static ScriptedReply held() { return ScriptedReply{{}, {}, {}, false, false, true}; }
    ScriptedReply&& for_cmd(std::string c) && { cmd = std::move(c); return std::move(*this); }
    ScriptedReply&& repeated() && { repeat = true; return std::move(*this); }
    ScriptedReply&& passing(std::string path) && { pass_file = std::move(path); return std::move(*this); }
};

struct FdIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FdIdentity&) const = default;
};

struct RecordedRequest {
    int conn = 0;                   // connections counted from 1 in accepting order
    std::string bytes;              // the packet as received
    std::optional<FdIdentity> fd;   // the first descriptor that came with it
};

struct FakeServiceOptions {
    std::string path;                   // where to listen; an old socket there is replaced
    std::vector<ScriptedReply> script;  // the first unused matching entry answers a request
    uid_t uid = 0;                      // not 0: listen as that user (group 65534)
};

// The script the fake runs: fake_service.py <socket> <script.json> <log> [uid].
std::string fake_service_program();

class FakeService {
public:
    // Starts the fake and waits until it listens; throws when it does not.
    explicit FakeService(FakeServiceOptions options);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    const std::string& path() const { return options_.path; }
    pid_t pid() const { return pid_; }

    std::vector<RecordedRequest> requests() const;
    int connections() const;         // accepted so far
    int closed_connections() const;  // ended by the client
    // Polls the record until `n` connections were closed by clients.
    bool wait_closed(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    std::vector<std::string> log_lines() const;

    FakeServiceOptions options_;
    vorlandmere::testing::TempDir dir_;
    std::string log_;
    pid_t pid_ = -1;
};

// A reply envelope for the script: {"ok":true,"data":<data_json>}.
std::string ok_reply(const std::string& data_json);
// {"ok":false,"error":<text>}.
std::string error_reply(const std::string& text);

// This process's open descriptors, each as "<number> <target>", to show
// that a call left none behind (the listing's own is left out).
std::set<std::string> open_descriptors();

}  // namespace vorlandmere::client::testing
