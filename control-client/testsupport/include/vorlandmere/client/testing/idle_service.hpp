// A service that closes its first connection unasked, as the real one does
// with a connection silent past its idle limit, for the tests of the
// clients' reconnection.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::client::testing {

// Closes its first connection after `idle` without a request, then answers
// every request on the next connection with a success.
class ClosesIdleConnections {
public:
    explicit ClosesIdleConnections(std::string path, std::chrono::milliseconds idle = std::chrono::milliseconds(0))
        : path_(std::move(path)), idle_(idle) {
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_.get(), 4) != 0)
            throw std::runtime_error("listen");
        thread_ = std::thread([this] { serve(); });
    }
    ~ClosesIdleConnections() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    const std::string& path() const { return path_; }
    bool first_closed() const { return first_closed_.load(); }
    int requests() const { return requests_.load(); }

private:
    void serve() {
        UniqueFd first(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::this_thread::sleep_for(idle_);
        first.reset();
        first_closed_ = true;
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return;
        for (;;) {
            auto got = transport::recv_packet(conn.get());
            if (got.is_err() || !got->has_value()) return;
            ++requests_;
            (void)transport::send_packet(conn.get(), R"({"ok":true,"data":"recargado"})");
        }
    }
    std::string path_;
    std::chrono::milliseconds idle_;
    UniqueFd listener_;
    std::thread thread_;
    std::atomic<bool> first_closed_{false};
    std::atomic<int> requests_{0};
};


}  // namespace vorlandmere::client::testing
