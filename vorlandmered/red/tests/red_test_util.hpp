// Small helpers of the transport's tests: timing, a free port, setting the
// stop flag from another thread, and environment variables set for a scope.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorlandmere/red/agent.hpp"

namespace vorlandmere::red {

struct Stopwatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
};

// A loopback port nothing listens on (bound, then released).
inline int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

template <class R>
struct Stopped {
    R result;
    std::chrono::milliseconds after_stop;  // from setting the flag to the return
};

// Runs `call`, setting `stop` after `delay` from another thread.
template <class F>
auto stop_after(const StopFlag& stop, std::chrono::milliseconds delay, F call) -> Stopped<decltype(call())> {
    std::chrono::steady_clock::time_point set_at{};
    std::thread setter([&] {
        std::this_thread::sleep_for(delay);
        set_at = std::chrono::steady_clock::now();
        stop->store(true);
    });
    auto r = call();
    auto end = std::chrono::steady_clock::now();
    setter.join();
    return {std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(end - set_at)};
}

class ScopedEnv {
public:
    explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
        for (auto& [k, v] : vars) {
            const char* old = std::getenv(k.c_str());
            saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }
    ~ScopedEnv() {
        for (auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vorlandmere::red
