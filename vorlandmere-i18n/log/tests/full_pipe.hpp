// A pipe that nobody reads, for tests of writers that must not be held up by
// it: filling it, and reading back what reached it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace vorlandmere::testing {

// Writes filler bytes ('x') to the write end `wr` until the pipe holds no
// more, so that the next write to it blocks.
inline void fill_pipe(int wr) {
    const int flags = fcntl(wr, F_GETFL);
    fcntl(wr, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(wr, chunk.data(), chunk.size()) > 0) {
    }
    fcntl(wr, F_SETFL, flags);
}

// Everything readable from `fd` until it stays quiet for `quiet`.
inline std::string read_until_quiet(int fd, std::chrono::milliseconds quiet) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buf[65536];
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < quiet) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            quiet_since = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return out;
}

// What was read, without the filler in front of it.
inline std::string without_filler(std::string_view read) {
    const std::size_t start = read.find_first_not_of('x');
    return start == std::string_view::npos ? std::string() : std::string(read.substr(start));
}

}  // namespace vorlandmere::testing
