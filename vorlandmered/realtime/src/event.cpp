/*
 * Clamps the clock arithmetic on deadlines at the ends of the range and carries a real-time event
 * from construction to its single answer. An event may be reached from several threads, so
 * answer_once lets one caller through an atomic flag, and the destructor goes the same way before
 * it closes the descriptor. The scan start is kept apart under its own mutex.
 */
#include "vorlandmere/realtime/event.hpp"

#include <unistd.h>

#include <limits>
#include <utility>

namespace vorlandmere::realtime {

namespace {

using Rep = Instant::duration::rep;
constexpr Rep kMax = std::numeric_limits<Rep>::max();
constexpr Rep kMin = std::numeric_limits<Rep>::min();

Rep ticks(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Instant::duration>(d).count(); }

}  // namespace

Instant saturating_add(Instant at, std::chrono::nanoseconds d) {
    Rep out = 0;
    // The sign of `d` tells which end was passed: a huge positive wait stops at kMax instead of
    // wrapping round into the past.
    if (__builtin_add_overflow(at.time_since_epoch().count(), ticks(d), &out)) out = ticks(d) > 0 ? kMax : kMin;
    return Instant(Instant::duration(out));
}

Instant saturating_sub(Instant at, std::chrono::nanoseconds d) {
    Rep out = 0;
    if (__builtin_sub_overflow(at.time_since_epoch().count(), ticks(d), &out)) out = ticks(d) > 0 ? kMin : kMax;
    return Instant(Instant::duration(out));
}

std::chrono::nanoseconds saturating_between(Instant from, Instant to) {
    Rep out = 0;
    // With `from` at kMin and `to` at 1 the difference does not fit, and `to > from` picks kMax.
    if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &out))
        out = to > from ? kMax : kMin;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Instant::duration(out));
}

const char* kind_name(RealtimeEventKind kind) {
    switch (kind) {
        case RealtimeEventKind::Exec: return "Exec";
        case RealtimeEventKind::Open: return "Open";
        case RealtimeEventKind::Write: return "Write";
    }
    return "Open";
}

RealtimeEvent::RealtimeEvent(std::shared_ptr<const FanotifyGroup> g, Fields f)
    : path(std::move(f.path)),
      exe(std::move(f.exe)),
      deadline(f.deadline),
      received_at(f.received_at),
      group(std::move(g)),
      metadata(f.metadata),
      fd(f.fd),
      pid(f.pid),
      kind(f.kind),
      key_kind(f.key_kind) {}

RealtimeEvent::~RealtimeEvent() {
    // Nobody decided: the process waiting on the event must not hang.
    answer_once(*this, true);
    // Closed after the answer, because the response names the event by this descriptor number.
    if (fd >= 0) ::close(fd);
}

bool RealtimeEvent::set_scan_started(Instant at) {
    std::lock_guard lk(started_mu_);
    if (scan_started_at_) return false;
    scan_started_at_ = at;
    return true;
}

std::optional<Instant> RealtimeEvent::scan_started_at() const {
    std::lock_guard lk(started_mu_);
    return scan_started_at_;
}

bool answer_once(RealtimeEvent& event, bool allow) {
    if (!event.is_permission()) return false;
    // The exchange returns the old value, so of two simultaneous callers one sees false and
    // writes. The flag is set before the write, so a failed write is not repeated.
    if (event.answered.exchange(true)) return false;
    if (event.group) write_fanotify_response(*event.group, event.fd, allow);
    return true;
}

}  // namespace vorlandmere::realtime
