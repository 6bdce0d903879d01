#include "vorlandmere/testing/testsupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vorlandmere::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vl-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

RunResult run_program(const std::vector<std::string>& argv, std::string_view input, int timeout_secs) {
    int in[2], out[2], errp[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(errp, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(errp[1]);
    RunResult r;
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(errp[0]);
        r.status = 127;
        r.err = "spawn failed";
        return r;
    }
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        int io = -1, oo = -1, eo = -1;
        if (in[1] >= 0) { fds[n] = {in[1], POLLOUT, 0}; io = n++; }
        if (out_open) { fds[n] = {out[0], POLLIN, 0}; oo = n++; }
        if (err_open) { fds[n] = {errp[0], POLLIN, 0}; eo = n++; }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        int p = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
        if (p < 0 && errno != EINTR) break;
        char buf[65536];
        if (io >= 0 && (fds[io].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w < 0 && errno != EAGAIN) written = input.size();
            if (written >= input.size()) { close(in[1]); in[1] = -1; }
        }
        if (oo >= 0 && (fds[oo].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, static_cast<std::size_t>(k)); else out_open = false;
        }
        if (eo >= 0 && (fds[eo].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(errp[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, static_cast<std::size_t>(k)); else err_open = false;
        }
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(errp[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

const char* python3() {
#ifdef VORLANDMERE_PYTHON3
    return VORLANDMERE_PYTHON3;
#else
    return "/usr/bin/python3";
#endif
}

RunResult run_python(std::string_view script, std::string_view input, const std::vector<std::string>& args) {
    std::vector<std::string> argv{python3(), "-c", std::string(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input);
}

void write_file(const std::string& path, std::string_view contents) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace vorlandmere::testing
