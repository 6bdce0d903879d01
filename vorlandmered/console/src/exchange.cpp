/*
 * Sends signed request bodies to the console and paces the waits in between. Callers extend what
 * base_url returns with a path that starts with a slash and post it through the agent from
 * console_agent. A reply with any status is a success here; transport trouble and text that is not
 * UTF-8 come back as an error string.
 */
#include "vorlandmere/console/exchange.hpp"

#include <algorithm>
#include <thread>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::console {

red::Agente console_agent(red::StopFlag stop) {
    red::AgentOptions options;
    options.same_host_redirects = true;
    return red::crear_agente(kConsolePlazos, std::nullopt, std::move(stop), options);
}

std::string base_url(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

Result<ConsoleReply, std::string> console_post(const red::Agente& agent, std::string_view url, std::string body) {
    red::PostOptions options;
    // Callers compare the status with 200 themselves, and the event shipper tells 413 apart, so
    // those replies must arrive as replies.
    options.every_status = true;
    options.body_limit = kReplyLimit;
    auto reply = agent.post(url, "application/json", std::move(body), options);
    if (reply.is_err()) {
        const red::NetError& e = reply.error();
        // The body was read but cannot be taken: the reader's own text.
        if (e.kind == red::ErrorKind::BodyTooLarge) return err(e.text);
        return err("POST " + red::url_para_mostrar(url) + ": " + e.text);
    }
    if (!utf8::is_valid(reply->body)) return err(i18n::t("svc.console.reply_not_utf8"));
    return ConsoleReply{reply->status, std::move(reply->body)};
}

bool wait_or_stop(const std::atomic<bool>& stop, std::chrono::milliseconds duration, const Waiter& waiter) {
    using namespace std::chrono;
    const auto deadline = waiter.clock.monotonic() + duration;
    for (auto now = waiter.clock.monotonic(); now < deadline; now = waiter.clock.monotonic()) {
        if (stop.load()) return true;
        // A wait of 250 ms sleeps 100, 100 and 50, so a stop is noticed within about one slice.
        // Rounding up keeps a remainder under 1 ms from becoming a zero sleep that spins.
        const auto slice = std::min<milliseconds>(ceil<milliseconds>(deadline - now), milliseconds(100));
        if (waiter.sleep) waiter.sleep(slice);
        else std::this_thread::sleep_for(slice);
    }
    return stop.load();
}

}  // namespace vorlandmere::console
