/*
 * Runs a scripted service as a child process and reads back what that child logged. The
 * constructor writes the script and an empty log, spawns the child and returns once it has printed
 * "ready", so a client can connect straight after. From then on the two processes share the log
 * file: each query method reads and parses it again from the start, so a later call can see more
 * than an earlier one. The destructor kills the child and reaps it.
 */
#include "vorlandmere/client/testing/fake_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "vorlandmere/testing/testsupport.hpp"

extern char** environ;

namespace vorlandmere::client::testing {

namespace {

// The loop variable is unsigned so that a byte of 0x80 or above cannot give a negative index: 0xe9
// gives digits[14] and digits[9], "e9".
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes whole pairs, so an odd last digit is dropped: "1f0" gives the single byte 0x1f. std::stoi
// throws when a pair does not begin with a number.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

std::string fake_service_program() { return VORLANDMERE_FAKE_SERVICE_PY; }

// data_json is pasted in unchanged, so it must already be valid JSON; a string needs its own
// quotes. error_reply takes plain text instead and lets dump() quote and escape it.
std::string ok_reply(const std::string& data_json) { return "{\"ok\":true,\"data\":" + data_json + "}"; }

std::string error_reply(const std::string& text) {
    return "{\"ok\":false,\"error\":" + nlohmann::json(text).dump() + "}";
}

// Each entry joins number and target, as in "3 /dev/null", so comparing two snapshots also shows a
// number that was reused for another file.
std::set<std::string> open_descriptors() {
    std::set<std::string> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        // The listing itself holds a descriptor open, which would otherwise turn up in every
        // snapshot.
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        // readlink writes no terminator; the zeroed array and the byte held back from its size
        // supply one.
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        out.insert(std::string(e->d_name) + " " + target);
    }
    ::closedir(d);
    return out;
}

FakeService::FakeService(FakeServiceOptions options) : options_(std::move(options)), log_(dir_ / "log.jsonl") {
    nlohmann::json script = nlohmann::json::array();
    for (const ScriptedReply& r : options_.script) {
        // Replies travel as hex because dump() throws on a string that is not valid UTF-8, and a
        // reply may hold arbitrary bytes.
        nlohmann::json e{{"reply_hex", hex(r.bytes)}};
        if (r.cmd) e["cmd"] = *r.cmd;
        if (!r.pass_file.empty()) e["pass"] = r.pass_file;
        if (r.close) e["close"] = true;
        if (r.repeat) e["repeat"] = true;
        if (r.hold) e["hold"] = true;
        script.push_back(std::move(e));
    }
    const std::string script_path = dir_ / "script.json";
    vorlandmere::testing::write_file(script_path, script.dump());
    vorlandmere::testing::write_file(log_, "");

    std::vector<std::string> argv{vorlandmere::testing::python3(), fake_service_program(), options_.path, script_path, log_};
    if (options_.uid != 0) argv.push_back(std::to_string(options_.uid));
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy on descriptor 1 loses the close-on-exec flag, so it is the one that survives into
    // the child. The parent closes its own write end after the spawn; otherwise a child that died
    // early would never produce end of file on out[0].
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // These pointers reach into the strings of argv, which must not change until the spawn is
    // done.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start the fake service");
    }
    // "ready" once it listens; give the interpreter 10 s.
    const std::string line = vorlandmere::testing::read_first_line(out[0], 10000);
    ::close(out[0]);
    // A constructor that throws gets no destructor call, so the child has to be killed and reaped
    // here.
    if (line != "ready\n") {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the fake service did not start");
    }
}

FakeService::~FakeService() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> FakeService::log_lines() const {
    std::vector<std::string> lines;
    const std::string text = vorlandmere::testing::read_file(log_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;  // a line still being written has no line feed yet
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::vector<RecordedRequest> out;
    for (const std::string& line : log_lines()) {
        const auto j = nlohmann::json::parse(line);
        if (j.at("event") != "request") continue;
        RecordedRequest r;
        r.conn = j.at("conn").get<int>();
        r.bytes = unhex(j.at("hex").get<std::string>());
        // A null "fd" leaves r.fd unset; otherwise the array holds the device number, then the
        // inode number.
        if (!j.at("fd").is_null())
            r.fd = FdIdentity{static_cast<dev_t>(j.at("fd")[0].get<uint64_t>()), static_cast<ino_t>(j.at("fd")[1].get<uint64_t>())};
        out.push_back(std::move(r));
    }
    return out;
}

int FakeService::connections() const {
    int n = 0;
    for (const std::string& line : log_lines())
        if (nlohmann::json::parse(line).at("event") == "connect") ++n;
    return n;
}

int FakeService::closed_connections() const {
    int n = 0;
    for (const std::string& line : log_lines())
        if (nlohmann::json::parse(line).at("event") == "closed") ++n;
    return n;
}

// Counts closings since the service started, not since this call. The count is checked before the
// deadline, so even a zero limit gets one look at the log.
bool FakeService::wait_closed(int n, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (closed_connections() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace vorlandmere::client::testing
