/*
 * Sends the lines of the security event log to the console in signed batches. Each call to ship
 * reads from the saved position, packs as many events as the batch limit allows, posts them and
 * moves the position only after a 200. Events too large for a batch are trimmed to their most
 * severe detections or skipped. The failure count, the warning time and the batch limit live in
 * state_ and carry over from one call to the next; a 413 reply lowers the limit for the calls that
 * follow.
 */
#include "vorlandmere/console/shipping.hpp"

#include <algorithm>
#include <vector>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/console/log_targets.hpp"
#include "vorlandmere/console/wire.hpp"
#include "vorlandmere/cursor/cursor.hpp"
#include "vorlandmere/quarantine/event_log.hpp"

namespace vorlandmere::console {

namespace {

// The event as it stands in a batch; nothing when it cannot be written
// (the event log's stand-in for such an event is never sent).
std::optional<nlohmann::ordered_json> event_value(const records::SecurityEvent& event) {
    auto value = records::security_event_to_value(event);
    if (value.is_err()) return std::nullopt;
    return std::move(value).value();
}

// The length of the text once escaped as the contents of a JSON string.
uint64_t escaped_length(std::string_view text) {
    uint64_t n = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
            n += 2;
        else if (b < 0x20)
            n += 6;
        else
            n += 1;
    }
    return n;
}

// Measured as escaped text, with one byte more for the comma between events: {"a":1} has 7
// characters, its two quotes escape to two bytes each, so it counts 9 + 1 = 10.
uint64_t value_upload_size(const nlohmann::ordered_json& value) { return escaped_length(compact_json(value)) + 1; }

// Overwrites the detections of the copy, so after a series of trials it holds the last one tried,
// not necessarily one that fits.
uint64_t upload_size_with(records::SecurityEvent& copy, std::vector<records::Detection> detections) {
    copy.detections = std::move(detections);
    return event_upload_size(copy);
}

// Lines end at line feeds; a last piece without one (the cursor returns
// only complete lines) still counts.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(text);
            break;
        }
        out.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return out;
}

struct Trimmed {
    std::string path;
    std::size_t kept, omitted;
};

}  // namespace

uint64_t event_upload_size(const records::SecurityEvent& event) {
    const auto value = event_value(event);
    return value ? value_upload_size(*value) : kUnwritableSize;
}

// Stops at 0 instead of wrapping around when the limit does not exceed the allowance; every event
// is then too large.
uint64_t largest_event(uint64_t batch_limit) {
    return batch_limit > kEnvelopeAllowance ? batch_limit - kEnvelopeAllowance : 0;
}

// Expects an event that does not fit as it is. The result is empty when there are no detections,
// or when even the most severe one without its location is too large.
std::optional<TrimmedEvent> trim_event(const records::SecurityEvent& event, uint64_t largest) {
    const std::size_t n = event.detections.size();
    if (n == 0) return std::nullopt;
    std::vector<records::Detection> ordered = event.detections;
    // The stable sort keeps detections of equal severity in their logged order; a trimmed event
    // lists them most severe first.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const records::Detection& a, const records::Detection& b) { return a.severity > b.severity; });
    records::SecurityEvent copy = event;
    if (n >= 2) {
        // The largest count of leading detections that fits; all n do not.
        std::size_t low = 0, high = n;
        // low always fits (or is 0) and high never does. With 8 detections of which 3 fit, the
        // trials are 4 (no), 2 (yes) and 3 (yes), which ends with 3 kept and 5 omitted.
        while (high - low > 1) {
            const std::size_t middle = low + (high - low) / 2;
            const auto first = ordered.begin() + static_cast<std::ptrdiff_t>(middle);
            if (upload_size_with(copy, {ordered.begin(), first}) > largest)
                high = middle;
            else
                low = middle;
        }
        if (low >= 1) {
            // The last trial may have been one that was too large, so the winning count is put
            // back.
            copy.detections.assign(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(low));
            return TrimmedEvent{std::move(copy), low, n - low};
        }
    }
    // Reached with a single detection, or when not even the most severe one fits whole; its
    // location is given up to save room.
    records::Detection most = ordered.front();
    most.location.clear();
    if (upload_size_with(copy, {std::move(most)}) > largest) return std::nullopt;
    return TrimmedEvent{std::move(copy), 1, n - 1};
}

void EventShipper::ship(const ConsoleSession& session, const std::string& console_dir, const config::Config& config) {
    const std::string& events_file = config.logging.events_file;
    const std::string offset_file = console_dir + "/" + std::string(kEventsOffsetFile);

    auto first = cursor::cursor_read(offset_file, events_file, cursor::kLinesPerRead);
    if (first.is_err()) return failed(to_string(first.error()), false);
    if (first->text.empty()) return succeeded();

    const uint64_t largest = largest_event(state_.batch_limit);
    // The pieces are views into first->text, which has to stay unchanged until the loop and the
    // comparison below are done.
    const std::vector<std::string_view> lines = split_lines(first->text);
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    uint64_t running = kEnvelopeAllowance;
    // Counts raw lines, including blank, unreadable and skipped ones, because it is later passed
    // to cursor_read as a number of lines.
    std::size_t consumed = 0;
    uint64_t unreadable = 0;
    std::vector<Trimmed> trimmed;
    std::vector<std::string> skipped;
    for (const std::string_view raw : lines) {
        const std::string_view line = utf8::trim(raw);
        if (line.empty()) {
            ++consumed;
            continue;
        }
        auto read = records::security_event_from_json(line);
        if (read.is_err()) {
            ++unreadable;
            ++consumed;
            continue;
        }
        const records::SecurityEvent event = std::move(read).value();
        std::optional<Trimmed> trim;
        std::optional<nlohmann::ordered_json> value = event_value(event);
        uint64_t size = value ? value_upload_size(*value) : kUnwritableSize;
        // An event that cannot be written comes here too, by way of kUnwritableSize.
        if (size > largest) {
            auto smaller = trim_event(event, largest);
            if (!smaller) {
                skipped.push_back(event.path);
                ++consumed;
                continue;
            }
            trim = Trimmed{event.path, smaller->kept, smaller->omitted};
            // Has a value, since trim_event returns only events whose size was measured as
            // fitting.
            value = event_value(smaller->event);
            size = value_upload_size(*value);
        }
        // Only events that were written reach here, no larger than the
        // largest single event: the sum cannot overflow.
        if (running + size > state_.batch_limit) break;
        running += size;
        events.push_back(std::move(*value));
        ++consumed;
        if (trim) trimmed.push_back(std::move(*trim));
    }

    cursor::EventsCursor position = first->cursor;
    // The cursor of the first read lies behind all its lines. When the batch filled up early,
    // reading just the consumed lines again gives the position right behind them.
    if (consumed < lines.size()) {
        if (between_reads) between_reads();
        auto again = cursor::cursor_read(offset_file, events_file, consumed);
        if (again.is_err()) return failed(to_string(again.error()), false);
        // The file was rotated or replaced in between: what was read may
        // not be what the position behind it names.
        if (!first->text.starts_with(again->text) || split_lines(again->text).size() != consumed)
            return succeeded();
        position = again->cursor;
    }

    // With only blank, unreadable or skipped lines there is nothing to post, but the position
    // still moves past them.
    if (!events.empty()) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["events"] = std::move(events);
        payload["ts"] = std::max<int64_t>(0, clock_.wall().unix_seconds);
        std::string body = sign_console_request(session.agent_id, compact_json(payload), session.key);
        auto reply = console_post(session.agent, session.base + "/api/v1/events", std::move(body));
        if (reply.is_err()) return failed(reply.error(), false);
        if (reply->status != 200)
            return failed(
                i18n::t("svc.console.http_status", {{"code", std::to_string(reply->status)}, {"text", reply->text}}),
                reply->status == 413);
    }

    // Saved only after the console took the batch: a failed post leaves the lines for the next
    // call. The log entries wait until here too, so a retry does not repeat them.
    cursor::cursor_save(offset_file, position);
    quarantine::log_unreadable_events(unreadable, events_file);
    for (const Trimmed& t : trimmed)
        log_text(log::Level::Warn, "svc.console.event_trimmed",
                 {{"kept", std::to_string(t.kept)}, {"omitted", std::to_string(t.omitted)}}, {{"ruta", t.path}});
    for (const std::string& path : skipped) log_key(log::Level::Warn, "svc.console.event_skipped", {{"ruta", path}});
    succeeded();
}

void EventShipper::succeeded() {
    if (state_.failing) log_key(log::Level::Info, "svc.console.ship_recovered");
    // Reset one by one because batch_limit must survive: a limit lowered by a 413 stays low after
    // a success.
    state_.failures = 0;
    state_.failing = false;
    state_.next_warning.reset();
}

void EventShipper::failed(const std::string& error, bool too_large) {
    log_key(log::Level::Debug, "svc.console.ship_failed", {{"error", error}});
    if (state_.failures < UINT32_MAX) ++state_.failures;
    const auto now = clock_.monotonic();
    // Warns from the third failure in a row, then at most once per kShipWarnEvery. failing is set
    // only here, so a recovery is logged only after a warning.
    if (state_.failures >= 3 && (!state_.next_warning || now >= *state_.next_warning)) {
        state_.next_warning = now + kShipWarnEvery;
        state_.failing = true;
        log_text(log::Level::Warn, "svc.console.ship_failing", {{"n", std::to_string(state_.failures)}},
                 {{"error", error}});
    }
    if (too_large) {
        // If the floor were 1000, a limit of 5000 would become 2500 and one of 2001 would go
        // straight to 1000. The minimum below keeps a limit already under the floor from being
        // raised.
        const uint64_t halved = state_.batch_limit < 2 * kBatchLimitFloor + 2 ? kBatchLimitFloor : state_.batch_limit / 2;
        const uint64_t smaller = std::min(halved, state_.batch_limit);
        if (smaller < state_.batch_limit)
            log_text(log::Level::Warn, "svc.console.batch_smaller", {{"bytes", std::to_string(smaller)}}, {});
        state_.batch_limit = smaller;
    }
}

}  // namespace vorlandmere::console
