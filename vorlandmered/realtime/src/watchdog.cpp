/*
 * Backs up the realtime workers with two loops. deadline_watchdog gathers weak references to
 * events and gives the configured time-out answer to those still unanswered at their deadline;
 * answer_once settles the race with the workers. thread_watchdog compares two heartbeat times with
 * the clock and, when one is too old, hands the reason to a hook or to the emergency exit.
 */
#include "vorlandmere/realtime/watchdog.hpp"

#include <thread>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/realtime/worker.hpp"

namespace vorlandmere::realtime {

// Stops at the first unanswered event not yet due, so a later entry with an earlier deadline would
// wait behind it. Locking the weak reference keeps the event alive while it is answered and
// logged.
void DeadlineList::walk(bool allow, Instant now, const BusySlots& busy) {
    while (!pending_.empty()) {
        auto event = pending_.front().lock();
        if (!event || event->answered.load()) {
            pending_.pop_front();
            continue;
        }
        if (event->deadline > now) return;
        pending_.pop_front();
        if (answer_once(*event, allow)) log_limit_event(*event, allow, i18n::t("svc.rt.deadline"), busy, now);
    }
}

void deadline_watchdog(const DeadlineKeeper& k, Receiver<WeakEventRef>& channel) {
    DeadlineList list;
    for (;;) {
        if (k.heartbeat) k.heartbeat->store(heartbeat_millis(k.timing.now()));
        auto got = channel.recv_timeout(kDeadlineCycle);
        if (got.value) {
            list.push(std::move(*got.value));
            while (auto more = channel.try_recv().value) list.push(std::move(*more));
        } else if (got.error == RecvError::Closed) {
            return;
        }
        // A stop waits for the list to empty, so events already collected still get their answer.
        if (k.stop && k.stop->load() && list.empty()) return;
        const bool allow = k.state->current_config()->realtime.timeout_action != config::LimitAction::Deny;
        list.walk(allow, k.timing.now(), *k.busy);
    }
}

std::optional<Stall> StallJudge::check(uint64_t now_ms, uint64_t lector, uint64_t plazos) {
    const uint64_t since = now_ms > previous_ ? now_ms - previous_ : 0;
    previous_ = now_ms;
    // After a long gap between two checks old heartbeats prove nothing, since this thread was not
    // running either. previous_ has already moved on, so the next check can judge again.
    if (since >= kWatchdogGapMs) return std::nullopt;
    const auto age = [&](uint64_t beat) { return now_ms > beat ? now_ms - beat : 0; };
    if (age(lector) > kStallMs) return Stall{"rt-lector", age(lector) / 1000};
    if (age(plazos) > kStallMs) return Stall{"rt-plazos", age(plazos) / 1000};
    return std::nullopt;
}

std::string stall_reason(const Stall& stall) {
    return i18n::t("svc.rt.thread_stalled", {{"thread", stall.thread}, {"secs", std::to_string(stall.secs)}});
}

void thread_watchdog(const Supervisor& s) {
    StallJudge judge(s.millis());
    for (;;) {
        if (s.sleep)
            s.sleep(kWatchdogCycle);
        else
            std::this_thread::sleep_for(kWatchdogCycle);
        if (s.stop && s.stop->load()) return;
        auto stall = judge.check(s.millis(), s.lector->load(), s.plazos->load());
        if (!stall) continue;
        const std::string reason = stall_reason(*stall);
        if (s.on_stall) {
            s.on_stall(reason);
            return;
        }
        log::emergency_exit(reason);
    }
}

}  // namespace vorlandmere::realtime
