// One HTTP exchange with the console, and the waits between them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/red/agent.hpp"

namespace vorlandmere::console {

// The console's HTTPS agent limits.
inline constexpr red::PlazosAgente kConsolePlazos{std::chrono::seconds(15), std::chrono::seconds(10),
                                                  std::chrono::seconds(300)};
// The largest reply body read.
inline constexpr std::size_t kReplyLimit = 4'194'304;

// The console's agent: the built-in roots, redirects only on the same host.
red::Agente console_agent(red::StopFlag stop);

// `console.url` without its trailing "/" characters.
std::string base_url(std::string_view url);

struct ConsoleReply {
    int status = 0;
    std::string text;  // the body, UTF-8
};

// POSTs the JSON body; every status is a reply. A body over the limit or
// not UTF-8 fails with the reader's text; a request that got no reply
// fails with "POST <url as shown>: <error>".
Result<ConsoleReply, std::string> console_post(const red::Agente& agent, std::string_view url, std::string body);

// How the console thread waits: the clock it reads and how it sleeps (tests
// give a clock that the sleep moves on).
struct Waiter {
    Clock clock = system_clock();
    std::function<void(std::chrono::milliseconds)> sleep;  // unset: the thread sleeps
};

// Waits for `duration` in slices of at most 100 ms unless `stop` is set;
// true when the client is to stop.
bool wait_or_stop(const std::atomic<bool>& stop, std::chrono::milliseconds duration, const Waiter& waiter = {});

}  // namespace vorlandmere::console
