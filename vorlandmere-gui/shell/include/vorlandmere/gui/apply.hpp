// The reply side of the window: sending requests with the busy counter,
// draining the worker's replies into the window state, and the repeating
// timer that does both. Runs on the UI thread only and never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/gui/state.hpp"
#include "vorlandmere/gui/trabajador.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::gui {

// Where a request goes; false when it could not be sent (the worker is
// gone). The window uses the request channel; tests record.
using RequestSink = std::function<bool(PeticionTrabajador)>;

// A sink over the request channel's sending end.
RequestSink channel_sink(Sender<PeticionTrabajador> tx);

// busy_count up or down by one, never below 0 (nor past the largest 32-bit
// value), with `busy` = busy_count > 0 in the same step.
void raise_busy(RootState& w);
void lower_busy(RootState& w);

// The window's one way out to the worker. Every request sent raises the busy
// counter and is remembered until the reply that ends it comes back; the
// worker serves requests one at a time and ends each with exactly one reply
// (a scan's progress replies end nothing), so replies end them in order.
class Requests {
public:
    explicit Requests(RequestSink sink) : sink_(std::move(sink)) {}

    // Sends; only a request that went out raises the counter. A failed send
    // is ignored by every caller: the window keeps what it shows.
    bool send(RootState& w, PeticionTrabajador p);
    // A reply that ends a request arrived: lowers the counter and forgets
    // the oldest request in flight.
    void reply_ended(RootState& w);

    // A status request is still waiting for its reply.
    bool status_outstanding() const;
    // The oldest request in flight, the one the next ending reply answers,
    // has this tag.
    bool oldest_is(std::size_t tag) const { return !in_flight_.empty() && in_flight_.front() == tag; }
    std::size_t in_flight() const { return in_flight_.size(); }

private:
    RequestSink sink_;
    std::deque<std::size_t> in_flight_;  // request tags, oldest first
};

// `n` in decimal with the language's group separator between groups of
// three digits, counted from the right ("1.234.567" in Spanish).
std::string grouped_digits(uint64_t n, i18n::Lang lang);

// A count as the window's 32-bit integers hold it: larger counts show as
// 2,147,483,647 rather than wrapping into negatives.
int32_t clamp_count(uint64_t n);

// The folder part of a path: the text before its last "/" ("/" for a file
// at the root), empty when it has none.
std::string_view folder_part(std::string_view path);

// One line of the command-and-control block list: its first word (split at
// Unicode white space, empty for a blank line) and the whole line.
C2Row c2_row(std::string line);

// One row of the events page from an event as the event log holds it. A
// missing key or a value of another type reads as the empty text; paths,
// names and the reason show control characters escaped, so no event can
// forge a line of the list.
EventRow event_row(const nlohmann::ordered_json& event, i18n::Lang lang);

// An RFC 3339 time as "DD/MM HH:MM:SS" in the local time of that moment
// (its own offset, daylight saving included); a text that does not parse,
// or whose local year leaves -9999..9999, as received.
std::string event_time_text(std::string_view time);

// Applies one reply whole to the window, in the given language, lowering the
// busy counter for every reply but a scan's progress and sending the
// refreshes a reply calls for. A firewall reply re-reads the configuration
// at `config_path` for the page's lists and, when it reads, gives its
// firewall section to the window's working copy `config_ventana` (if any).
void aplicar_respuesta(RootState& w, Requests& out, RespuestaTrabajador reply, i18n::Lang lang,
                       const std::string& config_path, config::Config* config_ventana = nullptr);

// Takes every waiting reply without blocking, in arrival order, and applies
// each whole before taking the next. An empty or closed channel ends it.
void aplicar_estado(RootState& w, Requests& out, Receiver<RespuestaTrabajador>& replies, i18n::Lang lang,
                    const std::string& config_path, config::Config* config_ventana = nullptr);

// The window without the service: the notice line and home say it is not
// running, and home shows none of the in-process engine's state as the
// machine's (`status_unknown`, counts shown as a dash).
void mostrar_sin_servicio(RootState& w, i18n::Lang lang);

// What the repeating timer keeps between ticks.
struct ReplyTimer {
    std::string config_path;
    i18n::Lang lang = i18n::Lang::Es;
    uint32_t ticks = 0;  // wraps
    config::Config* config_ventana = nullptr;  // the window's working copy

    // Refresh periods in ticks (of 150 ms): the firewall page while a
    // change awaits confirmation, and the status.
    static constexpr uint32_t kFirewallEvery = 7;
    static constexpr uint32_t kStatusEvery = 40;
};

// One tick: drain the replies, count the tick, then ask for the firewall
// state (firewall page, countdown running, every 7th tick) and the status
// (every 40th tick, unless one is still unanswered), in that order. The
// caller skips the tick once the window is gone.
void aplicar_respuestas(RootState& w, Requests& out, Receiver<RespuestaTrabajador>& replies, ReplyTimer& timer);

}  // namespace vorlandmere::gui
