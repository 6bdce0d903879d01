/*
 * Turns log events into single escaped lines and has a background thread write them to standard
 * error. An event passes through secret masking, the newest live capture, the filter and one of
 * two layouts, and is then queued on a bounded channel. The logger is built completely, published
 * once through an atomic pointer and not freed, so emitting threads read it without a lock;
 * captures sit behind their own mutex, with an atomic count as a quick test. The writer thread is
 * detached, so a process that is about to end has to call flush_log first or it may lose queued
 * lines.
 */
#include "vorlandmere/log/log.hpp"

#include "vorlandmere/base/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/rfc3339.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::log {

namespace {

// A level, or "off" (a level of none); false when the word is neither.
bool parse_level_or_off(std::string_view word, std::optional<Level>& out) {
    // Both "off" and an unknown word leave `out` empty; only the return value tells them apart, so
    // callers must test it before using `out`.
    out.reset();
    if (utf8::ascii_lower(word) == "off") return true;
    out = parse_level(word);
    return out.has_value();
}

// ASCII only, and the empty string is refused. An empty target marks a bare level in Directive, so
// "=debug" must fail here rather than turn into a directive for all targets.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

Result<Filter::Directive, std::string> parse_directive(std::string_view part) {
    // The split is at the first '=', so "a=b=c" has the target "a" and the level "b=c", which is
    // then refused as a level.
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
        std::optional<Level> l;
        // The level is tried before the target because "info" would also pass as a target name. A
        // word such as "inof" is therefore no error: it becomes a target at trace level.
        if (parse_level_or_off(part, l)) return Filter::Directive{"", l};
        if (valid_target(part)) return Filter::Directive{std::string(part), Level::Trace};
        return err(std::string("invalid filter directive"));
    }
    std::string_view target = part.substr(0, eq), level = part.substr(eq + 1);
    if (!valid_target(target)) return err(std::string("invalid target, expected a module path"));
    std::optional<Level> l;
    if (!parse_level_or_off(level, l))
        return err(std::string("invalid level, expected one of error, warn, info, debug, trace, off"));
    return Filter::Directive{std::string(target), l};
}

// The non-empty, blank-trimmed parts between commas.
std::vector<std::string_view> directive_parts(std::string_view text) {
    // The parts are views into `text`, which must outlive them. " info ,, a=warn," gives "info"
    // and "a=warn".
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // `<=` admits the position just behind a trailing comma; substr accepts pos == size and yields
    // an empty part, which is skipped.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string_view p = utf8::trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                                         : comma - pos));
        if (!p.empty()) parts.push_back(p);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return parts;
}

// Filled in before it is published in g_logger and only read afterwards, which is why its plain
// members need no lock.
struct Logger {
    Filter filter;
    bool journal = false;
    bool priorities = false;  // standard error is the journal itself
    Layout layout = Layout::Standard;
    bool colour = false;
    // Owned by the process: init_logging allocates it and nothing deletes it.
    LineChannel* channel = nullptr;
};

// Null until init_logging has finished. The store there pairs with the acquire loads in the
// emitting functions, so a thread that sees the pointer also sees the finished Logger.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_init_mu;

// Guards g_captures only; the records of a capture have their own mutex in Capture::State.
std::mutex g_capture_mu;
std::vector<std::shared_ptr<Capture::State>> g_captures;
// Changed together with g_captures under the mutex, and read without it so that events take no
// lock while no capture is alive.
std::atomic<int> g_capture_count{0};

}  // namespace

// ------------------------------------------------------------------ filter

bool Filter::enabled(Level level, std::string_view target) const {
    // Both pointers refer into directives_, which does not change during the loop.
    const Directive* best = nullptr;
    const Directive* bare = nullptr;
    for (const Directive& d : directives_) {
        if (d.target.empty()) {
            bare = &d;  // the last bare level holds
        } else if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) {
            // Two prefixes of equal length that both match are the same text, so `>=` lets the
            // later of two repeated directives win. Prefixes are compared by characters and need
            // not end at "::".
            best = &d;
        }
    }
    // With "info,vorlandmere_core=debug", a Debug event (4) from vorlandmere_core::engine is
    // tested against 4 and passes, while one from another target is tested against Info (3) and is
    // refused. A matching prefix set to off gives no maximum and silences its targets even when a
    // bare level would admit them.
    std::optional<Level> max = best ? best->level : bare ? bare->level : std::optional<Level>(Level::Error);
    return max && level <= *max;
}

Result<Filter, std::string> Filter::parse_strict(std::string_view text) {
    Filter f;
    for (std::string_view part : directive_parts(text)) {
        // The directive copies its target into a string, so the filter does not depend on `text`
        // after parsing.
        auto d = parse_directive(part);
        if (d.is_err()) return err("`" + std::string(part) + "`: " + d.error());
        f.directives_.push_back(std::move(d).value());
    }
    return f;
}

Filter Filter::parse_lenient(std::string_view text, std::vector<std::string>& notices) {
    Filter f;
    for (std::string_view part : directive_parts(text)) {
        auto d = parse_directive(part);
        if (d.is_err()) {
            notices.push_back("ignoring `" + std::string(part) + "`: " + d.error());
            continue;
        }
        f.directives_.push_back(std::move(d).value());
    }
    return f;
}

Filter choose_filter(const char* env_value, std::string_view configured, std::vector<std::string>& notices) {
    // The variable is taken whole or not at all, and a bad one adds nothing to `notices`; those
    // come only from the configured level.
    if (env_value != nullptr && utf8::is_valid(env_value)) {
        auto f = Filter::parse_strict(env_value);
        // An empty variable says nothing: the configured level applies.
        if (f.is_ok() && !f->directives().empty()) return std::move(f).value();
    }
    return Filter::parse_lenient(configured, notices);
}

// ------------------------------------------------------------------ layout

std::string_view level_text(Level level) {
    // The words are padded to five characters so that messages line up. The text after the switch
    // covers a value cast from outside the enum.
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?????";
}

std::optional<Level> parse_level(std::string_view text) {
    const std::string l = utf8::ascii_lower(text);
    if (l == "error") return Level::Error;
    if (l == "warn") return Level::Warn;
    if (l == "info") return Level::Info;
    if (l == "debug") return Level::Debug;
    if (l == "trace") return Level::Trace;
    return std::nullopt;
}

namespace {
// Bytes from 0x80 up pass, which keeps UTF-8 text readable; C1 controls are caught separately in
// append_escaped. A backslash is not escaped either, and this is what makes a second escaping
// change nothing.
bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Takes an unsigned char so that the shift gives an index from 0 to 15; a negative char would
// index outside the table. 0x1B becomes "\x1B".
void append_hex(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The C1 controls (U+0080 to U+009F, two bytes in UTF-8) are control
        // characters too: NEL (U+0085) breaks a line for some readers and
        // CSI (U+009B) starts a terminal sequence. Both bytes are escaped.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                append_hex(out, c);
                append_hex(out, next);
                // Steps over the second byte, which has just been written; the loop's own
                // increment steps over the first.
                ++i;
                continue;
            }
        }
        if (!needs_escape(c)) {
            out += text[i];
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: append_hex(out, c);
        }
    }
}
}  // namespace

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

namespace {
// The code points of Unicode's general category Cf (format), as ranges.
constexpr std::pair<char32_t, char32_t> kFormatChars[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_format_char(char32_t c, bool keep_marks) {
    // Must come before the table: U+200E and U+200F lie inside the range 200B to 200F, and U+061C
    // has an entry of its own.
    if (keep_marks && (c == 0x200E || c == 0x200F || c == 0x61C)) return false;
    for (const auto& [lo, hi] : kFormatChars)
        if (c >= lo && c <= hi) return true;
    return false;
}
}  // namespace

std::string escape_terminal(std::string_view text, bool keep_marks) {
    // Controls go first, so the ASCII left over is printable and can be copied directly below. The
    // escapes added here are ASCII too and are not touched again.
    const std::string controls = escape_control(text);
    std::string out;
    out.reserve(controls.size());
    std::size_t i = 0;
    while (i < controls.size()) {
        const auto c = static_cast<unsigned char>(controls[i]);
        if (c < 0x80) {
            out += controls[i++];
            continue;
        }
        const utf8::Decoded d = utf8::decode_at(controls, i);
        // U+202E is E2 80 AE and becomes "\xE2\x80\xAE". Bytes that do not decode are copied
        // unchanged.
        if (d.valid && d.len > 1 && is_format_char(d.cp, keep_marks))
            for (std::size_t k = 0; k < d.len; ++k) append_hex(out, static_cast<unsigned char>(controls[i + k]));
        else
            out.append(controls, i, std::max<std::size_t>(d.len, 1));
        // A step of at least one byte keeps the loop moving even if the decoder reports a length
        // of zero.
        i += std::max<std::size_t>(d.len, 1);
    }
    return out;
}

std::string format_line(bool journal, int64_t unix_seconds, uint32_t nanos, Level level, std::string_view message,
                        const Fields& fields) {
    std::string line;
    line.reserve(48 + message.size());
    if (!journal) {
        // Division rounds towards zero, so a time before 1970 needs correcting: -1 gives day 0 and
        // second -1, which becomes day -1 and second 86399, that is 23:59:59 on 1969-12-31.
        int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
        if (secs < 0) {
            secs += 86400;
            --days;
        }
        int64_t y;
        unsigned m, d;
        civil_from_days(days, y, m, d);
        char buf[48];
        // Nanoseconds are cut, not rounded: 123456789 prints as 123456. The modulus keeps the
        // fraction at six digits whatever `nanos` holds.
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ ", static_cast<long long>(y), m, d,
                      static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
                      static_cast<unsigned>(secs % 60), static_cast<unsigned>(nanos / 1000 % 1000000));
        line += buf;
    }
    line += level_text(level);
    line += ' ';
    // Escaping is done per piece, so the only real newline in the result is the one added at the
    // end.
    append_escaped(line, message);
    for (const auto& [name, value] : fields) {
        line += ' ';
        append_escaped(line, name);
        line += '=';
        append_escaped(line, value);
    }
    line += '\n';
    return line;
}

namespace {
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
}  // namespace

std::string format_milter_line(bool colour, Level level, std::string_view target, std::string_view message,
                               const Fields& fields) {
    // The colour sequences are added raw while the texts around them go through append_escaped, so
    // an escape byte inside a message shows as "\x1B" and cannot alter the colours.
    std::string line;
    line.reserve(32 + target.size() + message.size());
    if (colour) line += level_colour(level);
    line += level_text(level);
    if (colour) line += kReset;
    line += ' ';
    if (colour) line += kDim;
    append_escaped(line, target);
    line += ": ";
    if (colour) line += kReset;
    append_escaped(line, message);
    for (const auto& [name, value] : fields) {
        if (colour) line += kDim;
        line += ' ';
        append_escaped(line, name);
        line += '=';
        if (colour) line += kReset;
        append_escaped(line, value);
    }
    line += '\n';
    return line;
}

bool milter_colour_from_env(const char* no_color, bool stderr_is_terminal) {
    // An empty NO_COLOR counts as unset. Both inputs are parameters, so the rule can be tested
    // without touching the environment or a terminal.
    return stderr_is_terminal && (no_color == nullptr || *no_color == '\0');
}

// ------------------------------------------------------------------ channel

namespace {
// Held by shared pointer in both the channel and its writer, so a detached writer can go on
// counting after the LineChannel is gone. With three lines handed over and the first being
// written, pending is 2 and unwritten is 3.
struct Counters {
    std::atomic<uint64_t> dropped{0};
    std::atomic<int64_t> pending{0};    // lines handed over and not yet taken by the writer
    std::atomic<int64_t> unwritten{0};  // lines handed over and not yet written
};
}  // namespace

struct LineChannel::State {
    Sender<std::string> tx;
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::thread writer;
};

LineChannel::LineChannel(int fd, std::size_t capacity, std::string thread_name) : st_(std::make_shared<State>()) {
    auto [tx, rx] = make_channel<std::string>(capacity);
    st_->tx = std::move(tx);
    auto receiver = std::make_shared<Receiver<std::string>>(std::move(rx));
    auto counters = st_->counters;
    try {
        // The thread captures the receiver, the counters and the descriptor but not State, which
        // would keep the sender alive and the channel open. The drop report goes out before the
        // line that uncovered it is counted as written, so a flush covers the report too.
        st_->writer = spawn_named(std::move(thread_name), [receiver, counters, fd] {
            while (auto line = receiver->recv()) {
                counters->pending.fetch_sub(1);
                // Drops are reported just before the first line after them.
                if (uint64_t n = counters->dropped.exchange(0); n > 0)
                    write_all(fd, " WARN registro: " +
                                      i18n::t_plural("svc.reg.dropped", static_cast<int64_t>(n)) + "\n");
                // A failed write (closed descriptor or other) loses the line only.
                write_all(fd, *line);
                // Counted as done only once written: a flush followed by an
                // immediate process end must not lose the last lines.
                counters->unwritten.fetch_sub(1);
            }
        });
    } catch (const std::exception&) {
        // Without a writer the receiver is gone: every line counts as dropped.
    }
}

LineChannel::~LineChannel() {
    // The sender has to go before the join: the writer's loop ends only when the channel is
    // closed, and joining first would wait forever. After detach, or when no thread was started,
    // there is nothing to join.
    st_->tx.reset();
    if (st_->writer.joinable()) st_->writer.join();
}

void LineChannel::emit(std::string line) {
    Counters& c = *st_->counters;
    // Counted before the line is sent. Otherwise the writer could take and subtract it first, and
    // a flush could see zero while a line is still queued.
    c.pending.fetch_add(1);
    c.unwritten.fetch_add(1);
    // A true result means the line was not accepted, so both counts are taken back and it is
    // counted as a drop. The drop stays unreported until the writer takes a later line.
    if (st_->tx.try_send(std::move(line))) {
        c.pending.fetch_sub(1);
        c.unwritten.fetch_sub(1);
        c.dropped.fetch_add(1);
    }
}

namespace {
bool wait_zero(const std::atomic<int64_t>& count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The count is tested before the deadline, so a limit of zero still returns true for an
        // idle channel. Lines that other threads keep emitting also hold the count up and can use
        // up the whole limit.
        if (count.load() <= 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
}  // namespace

// A line whose write failed is counted down as well, so a closed descriptor does not hold a flush
// until its limit.
bool LineChannel::flush(std::chrono::milliseconds limit) { return wait_zero(st_->counters->unwritten, limit); }

bool LineChannel::taken(std::chrono::milliseconds limit) { return wait_zero(st_->counters->pending, limit); }

uint64_t LineChannel::unreported_drops() const { return st_->counters->dropped.load(); }

void LineChannel::detach() {
    if (st_->writer.joinable()) st_->writer.detach();
}

// ------------------------------------------------------------------ capture

struct Capture::State {
    mutable std::mutex mu;
    std::vector<Record> records;
};

Capture::Capture() : st_(std::make_shared<State>()) {
    std::lock_guard lk(g_capture_mu);
    g_captures.push_back(st_);
    g_capture_count.fetch_add(1);
}

Capture::~Capture() {
    std::lock_guard lk(g_capture_mu);
    // Removes by identity and not from the end, so captures may end in another order than they
    // began.
    std::erase(g_captures, st_);
    g_capture_count.fetch_sub(1);
}

std::vector<Capture::Record> Capture::records() const {
    // Returns a copy, so the caller can go through it while other threads keep recording.
    std::lock_guard lk(st_->mu);
    return st_->records;
}

std::string Capture::text(Level level) const {
    std::string out;
    for (const Record& r : records())
        if (r.level <= level) out += format_line(true, 0, 0, r.level, r.message, r.fields);
    return out;
}

// ------------------------------------------------------------------ facade

bool init_logging(std::string_view level, Layout layout) {
    // Makes the check and the later store one step, so of two threads calling at once exactly one
    // sets up logging.
    std::lock_guard lk(g_init_mu);
    if (g_logger.load() != nullptr) return false;
    std::vector<std::string> notices;
    Filter filter = choose_filter(std::getenv("VORLANDMERE_ANV_LOG"), level, notices);
    // Written directly, because neither the channel nor the logger exists yet.
    for (const std::string& n : notices) write_all(STDERR_FILENO, n + "\n");
    // The mere presence of the variable drops the time; priority prefixes also need standard error
    // to be that very stream. With the variable set and standard error sent to a file, lines carry
    // neither.
    const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    (void)journal_priority(Level::Error);  // settled now, not first on an emergency path
    auto* channel = new LineChannel(STDERR_FILENO, 4096);  // lives as long as the process
    channel->detach();
    // Load the catalog now, so a panic later needs nothing that could fail.
    (void)i18n::t("svc.reg.panic");
    // Installed before the logger is published; a panic in between finds g_logger null and is
    // written straight to standard error by emit_log_line.
    set_panic_hook(&panic_hook);
    const bool colour =
        layout == Layout::Milter && milter_colour_from_env(std::getenv("NO_COLOR"), ::isatty(STDERR_FILENO) == 1);
    // Comes last, since from this store on other threads use the logger and its channel.
    g_logger.store(new Logger{std::move(filter), journal, stderr_is_journal(), layout, colour, channel});
    return true;
}

bool enabled(Level level, std::string_view target) {
    // A capture records events whatever the filter says, so callers such as event_key must not
    // skip their work while one is alive. The filter is tested again in event before a line is
    // written.
    if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
    Logger* lg = g_logger.load(std::memory_order_acquire);
    return lg != nullptr && lg->filter.enabled(level, target);
}

void event_key(Level level, std::string_view target, std::string_view key, const Fields& fields) {
    if (!enabled(level, target)) return;
    event(level, target, i18n::t(key), fields);
}

void event(Level level, std::string_view target, std::string_view raw_message, const Fields& raw_fields) {
    // No secret leaves the process through the log, whoever wrote the text
    // (a peer's reply quoted in an error included).
    const std::string message = mask_secrets(raw_message);
    Fields fields = raw_fields;
    for (auto& [name, value] : fields) value = mask_secrets(value);
    if (g_capture_count.load(std::memory_order_relaxed) > 0) {
        std::shared_ptr<Capture::State> cap;
        {
            std::lock_guard lk(g_capture_mu);
            // The list is looked at again under the lock, since the last capture may have ended
            // after the count was read. The shared pointer keeps the state valid once the lock is
            // released, and the two mutexes are not held together.
            if (!g_captures.empty()) cap = g_captures.back();
        }
        if (cap) {
            std::lock_guard lk(cap->mu);
            cap->records.push_back({level, std::string(target), std::string(message), fields});
        }
    }
    Logger* lg = g_logger.load(std::memory_order_acquire);
    if (lg == nullptr || !lg->filter.enabled(level, target)) return;
    // A system error worded by the C library reads in the process language
    // in the written line, like every other word of it.
    const std::string shown = i18n::localize_os_errors(message);
    for (auto& [name, value] : fields) value = i18n::localize_os_errors(value);
    // The prefix has to be the first bytes of the line, because the journal recognises it only
    // there.
    std::string line(lg->priorities ? journal_priority(level) : std::string_view());
    if (lg->layout == Layout::Milter) {
        line += format_milter_line(lg->colour, level, target, shown, fields);
    } else {
        // The time is taken when the event is emitted, so a line that waits in the channel still
        // shows when it happened. The mail filter's layout has none.
        const DateTime now = utc_now();
        line += format_line(lg->journal, now.unix_seconds, now.nanos, level, shown, fields);
    }
    lg->channel->emit(std::move(line));
}

bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    // The extra %c detects trailing text: "8:1234" converts two items and is accepted, "8:1234x"
    // converts three and "8" one, and both are refused.
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st {};
    // The variable is inherited by child processes whose standard error may lead elsewhere, so the
    // descriptor itself is compared.
    return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string_view journal_priority(Level level) {
    // Decided at the first call and kept for the life of the process; redirecting standard error
    // later does not change the answer.
    static const bool journal = stderr_is_journal();
    if (!journal) return {};
    switch (level) {
        case Level::Error: return "<3>";
        case Level::Warn: return "<4>";
        case Level::Info: return "<6>";
        case Level::Debug:
        case Level::Trace: return "<7>";
    }
    return {};
}

void emit_log_line(std::string line) {
    // Lines arriving here have not been through event, so they are masked at this point. The
    // caller supplies the newline.
    line = mask_secrets(line);
    Logger* lg = g_logger.load(std::memory_order_acquire);
    if (lg == nullptr) {
        write_all(STDERR_FILENO, line);
        return;
    }
    lg->channel->emit(std::move(line));
}

void flush_log() {
    Logger* lg = g_logger.load(std::memory_order_acquire);
    // Before setup lines are written directly, so nothing can be waiting.
    if (lg == nullptr) return;
    (void)lg->channel->flush(std::chrono::seconds(2));
}

void panic_hook(std::string_view thread, std::string_view what) {
    std::string name(thread);
    if (name.empty()) name = "?";
    std::string text = i18n::t("svc.reg.panic", {{"thread", name}, {"info", std::string(what)}});
    // The filter is not consulted, so a panic is reported even when logging is set to off.
    emit_log_line(std::string(journal_priority(Level::Error)) + "ERROR " + text + "\n");
}

void emergency_exit(std::string_view reason) {
    std::string line = std::string(journal_priority(Level::Error)) + "ERROR " +
                       i18n::t("svc.reg.emergency_exit", {{"reason", std::string(reason)}}) + "\n";
    // On a full pipe a non-blocking write fails at once instead of waiting for a reader. If the
    // flags cannot be read, the write is still tried.
    int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    if (flags != -1) (void)::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    // One write whose result does not matter: nothing may hold up the exit.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(70);
}

}  // namespace vorlandmere::log
